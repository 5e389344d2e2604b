/*
 * Calls getUsageGuide directly with a null store and a fixed server version, checking both what it
 * returns and what it refuses. A successful call gives structured content holding the topic, the
 * server version and the preamble joined to the topic text, mirrored as JSON text in a single
 * content item. One test places an unreadable file where the database lives and checks that it is
 * left untouched. Refusals arrive as a ConversationStoreError with the invalidArguments case, a
 * reason and an exact message.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <fstream>
#include <string>
#include <vector>

#include "TavroMCP/tools/ToolHandlers.h"
#include "TavroMCP/tools/UsageGuideTexts.h"
#include "memory/ConversationStoreError.h"
#include "platform/Json.h"
#include "platform/UnicodeText.h"
#include "tests/support/TempHome.h"

namespace tavro::tools {
namespace {

using memory::ConversationStoreError;
using memory::InvalidArgumentReason;
using platform::Json;

const std::string kServerVersion = "0.1.0 (7)";

ToolExecution guide(const Json& arguments) {
  return getUsageGuide(ToolCall{.arguments = arguments, .store = nullptr, .clientName = std::nullopt,
                                .serverVersion = kServerVersion, .isCancelled = {}});
}

TEST(UsageGuideToolTest, ReturnsThePreambleAndTheTopicTextWithTheServerVersion) {
  // Each length is the 637-scalar preamble plus the topic text, e.g. 637 + 2214 = 2851, so the two
  // are joined with nothing in between.
  const std::vector<std::pair<std::string, std::size_t>> topics = {
      {"conversations", 2851}, {"annotations", 3033}, {"word_boosting", 2398}};
  for (const auto& [topic, length] : topics) {
    SCOPED_TRACE(topic);
    const ToolExecution execution = guide({{"topic", topic}});
    const Json& result = execution.result;
    const Json& body = result.at("structuredContent");
    EXPECT_EQ(body.size(), 3u);
    EXPECT_EQ(body.at("topic"), topic);
    EXPECT_EQ(body.at("mcp_server_version"), kServerVersion);
    const std::string instructions = body.at("instructions").get<std::string>();
    EXPECT_EQ(platform::scalarCount(instructions), length);
    EXPECT_TRUE(instructions.starts_with(usageGuidePreamble()));
    // Exactly one blank line between the preamble and the topic's first paragraph.
    EXPECT_NE(instructions[usageGuidePreamble().size()], '\n');

    EXPECT_EQ(execution.resultCount, 1);
    EXPECT_FALSE(result.contains("isError"));
    ASSERT_EQ(result.at("content").size(), 1u);
    const std::string text = result.at("content").at(0).at("text").get<std::string>();
    // The text item is the structured body serialized, so parsing it back must give the same JSON.
    EXPECT_EQ(platform::parseJSON(text), body);
    // The reported character count is measured in scalars of that text, not in bytes.
    EXPECT_EQ(execution.responseCharacterCount, static_cast<std::int64_t>(platform::scalarCount(text)));
  }
}

TEST(UsageGuideToolTest, AnswersWithoutTouchingAnUnreadableDatabase) {
  test::TempHome home;
  const auto database = home.databasePath();
  std::filesystem::create_directories(database.parent_path());
  // The file holds 14 bytes of text, which the size check below relies on.
  std::ofstream(database) << "not a database";
  EXPECT_EQ(guide({{"topic", "annotations"}}).result.at("structuredContent").at("topic"), "annotations");
  EXPECT_EQ(std::filesystem::file_size(database), 14u);
  // A single entry in the directory means no side file was created next to the database.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(database.parent_path()), {}), 1);
  EXPECT_FALSE(std::filesystem::exists(home.stateHome() / "Tavro")) << "no database key was fetched";
}

struct RefusalCase {
  Json arguments;
  InvalidArgumentReason reason;
  const char* message;
};

TEST(UsageGuideToolTest, RefusesMissingMistypedAndUnknownTopicsAndUnknownKeys) {
  using enum InvalidArgumentReason;
  // Topic matching is exact and case-sensitive, so "Conversations", "word-boosting" and the empty
  // string are all out of range. A null topic counts as the wrong type rather than missing, and an
  // unknown key is refused even next to a valid topic.
  const std::vector<RefusalCase> cases = {
      {Json::object(), missingField, "topic is required."},
      {{{"topic", 1}}, wrongType, "topic must be a string."},
      {{{"topic", nullptr}}, wrongType, "topic must be a string."},
      {{{"topic", Json::array({"conversations"})}}, wrongType, "topic must be a string."},
      {{{"topic", "Conversations"}}, outOfRange, "topic must be one of conversations, annotations, word_boosting."},
      {{{"topic", ""}}, outOfRange, "topic must be one of conversations, annotations, word_boosting."},
      {{{"topic", "word-boosting"}}, outOfRange, "topic must be one of conversations, annotations, word_boosting."},
      {{{"topic", "conversations"}, {"verbose", true}}, unknownField,
       "Unknown field verbose. This tool accepts: topic."},
      {{{"Topic", "conversations"}}, unknownField, "Unknown field Topic. This tool accepts: topic."},
  };
  for (const RefusalCase& c : cases) {
    try {
      guide(c.arguments);
      // Reaching this line means the handler returned instead of throwing.
      ADD_FAILURE() << "accepted " << c.arguments.dump();
    } catch (const ConversationStoreError& error) {
      EXPECT_EQ(error.errorCase(), ConversationStoreError::Case::invalidArguments) << c.arguments.dump();
      EXPECT_EQ(error.reason(), c.reason) << c.arguments.dump();
      EXPECT_EQ(error.message(), c.message) << c.arguments.dump();
    }
  }
}

}  // namespace
}  // namespace tavro::tools
