/*
 * Tests makeToolExecution, which turns a tool output into an MCP result. The result carries the
 * output's JSON both as a text content item and as structuredContent. It also holds the caller's
 * result count and a response size measured on that text. guide builds a small usage-guide output
 * so the size tests can vary one string.
 */
#include "TavroMCP/tools/ToolExecution.h"

#include <gtest/gtest.h>

#include <string>

#include "TavroMCP/tools/ToolOutputs.h"

namespace tavro::tools {
namespace {

using platform::Json;

// The result count 7 is passed through unchanged, so resultCount can be checked apart from
// content.
ToolExecution guide(std::string instructions) {
  return makeToolExecution(
      UsageGuideOutput{.topic = "t", .instructions = std::move(instructions), .mcpServerVersion = "v"}, 7);
}

// The text is the serialised JSON with "/" escaped as "\/". structuredContent holds the same
// object with a plain "/". No isError key is written for a successful result.
TEST(MakeToolExecutionTest, TextAndStructuredContentCarryTheSameJSON) {
  const ToolExecution execution = makeToolExecution(
      AttachmentOutput{.conversationID = "c", .attachmentID = "a", .filename = "", .mediaType = "image/png",
                       .byteCount = 0},
      1);
  const std::string text =
      R"({"attachment_id":"a","byte_count":0,"conversation_id":"c","filename":"","media_type":"image\/png"})";
  EXPECT_EQ(execution.result,
            (Json{{"content", Json::array({Json{{"type", "text"}, {"text", text}}})},
                  {"structuredContent",
                   Json{{"attachment_id", "a"},
                        {"byte_count", 0},
                        {"conversation_id", "c"},
                        {"filename", ""},
                        {"media_type", "image/png"}}}}));
  EXPECT_FALSE(execution.result.contains("isError"));
  EXPECT_EQ(execution.resultCount, 1);
  // The text is ASCII, so its byte length equals its character count, including the escape
  // backslash.
  EXPECT_EQ(execution.responseCharacterCount, static_cast<std::int64_t>(text.size()));  // the backslash counts
  EXPECT_FALSE(execution.conversation.has_value());
}

// Relative to "ab", each extra Unicode scalar adds one and each JSON escape adds its written
// length. The em dash is 3 bytes but adds 1. e plus U+0301 adds 2. "/" and "\n" each add 2.
TEST(MakeToolExecutionTest, ResponseSizeCountsUnicodeScalars) {
  const std::int64_t base = guide("ab").responseCharacterCount;
  EXPECT_EQ(guide("a\u2014b").responseCharacterCount, base + 1);   // em dash: three bytes, one scalar
  EXPECT_EQ(guide("ae\u0301b").responseCharacterCount, base + 2);  // letter and combining accent
  EXPECT_EQ(guide("a/b").responseCharacterCount, base + 2);         // "/" is written as "\/"
  EXPECT_EQ(guide("a\nb").responseCharacterCount, base + 2);        // "\n" escape
  EXPECT_EQ(guide("ab").resultCount, 7);
}

// A lone 0xFF byte is replaced by the same three-byte sequence in the text form and in
// structuredContent, so the two forms cannot disagree.
TEST(MakeToolExecutionTest, InvalidUTF8IsRepairedAlikeInBothForms) {
  const ToolExecution execution = guide(std::string("a\xff") + "b");
  const std::string text = execution.result["content"][0]["text"].get<std::string>();
  // The text is checked by substring because the rest of the serialised guide does not matter
  // here.
  EXPECT_NE(text.find("a\xEF\xBF\xBD" "b"), std::string::npos);
  EXPECT_EQ(execution.result["structuredContent"]["instructions"], "a\xEF\xBF\xBD" "b");
}

}  // namespace
}  // namespace tavro::tools
