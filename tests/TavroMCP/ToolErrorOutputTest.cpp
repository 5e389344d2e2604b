/*
 * Checks how errorResult and toolErrorOutput turn an exception_ptr into a tool error. For every
 * case the text content must equal the exact JSON envelope, with sorted keys, no blanks and "/"
 * escaped. The structured content must be that same envelope parsed, and toolErrorOutput must give
 * the same code. Foreign exceptions, values that are not exceptions and an empty exception_ptr all
 * fall back to kInternalErrorResultText.
 */
#include "TavroMCP/ToolErrorOutput.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <exception>
#include <stdexcept>
#include <string>

#include "TavroMCP/VersionString.h"
#include "memory/ConversationStoreError.h"
#include "platform/Files.h"

namespace tavro::server {
namespace {

using memory::ConversationStoreError;
using memory::InvalidArgumentReason;

// Writes each "/" of the version as "\/", e.g. "a/b" becomes "a\/b", so the version matches the
// escaped text content.
std::string escapedVersion() {
  std::string out;
  for (char c : versionString()) {
    out += c == '/' ? std::string("\\/") : std::string(1, c);
  }
  return out;
}

// Every error the dispatch or the start-up report can meet, with the exact text content of its
// error result (keys sorted, no blanks, "/" escaped).
TEST(ToolErrorOutputTest, MapsEveryErrorToItsCodeMessageAndHints) {
  // Only the schema-incompatible and upgrade-required cases carry recovery hints; every other case
  // has just code, message and retryable.
  const struct {
    const char* name;
    std::exception_ptr error;
    std::string text;
  } cases[] = {
      {"invalid arguments keep only their message",
       std::make_exception_ptr(ConversationStoreError::invalidArguments(
           InvalidArgumentReason::unknownField, "Unknown argument a/b.")),
       R"({"error":{"code":"invalid_arguments","message":"Unknown argument a\/b.","retryable":false}})"},
      {"schema too new",
       std::make_exception_ptr(ConversationStoreError::schemaTooNew(11)),
       R"({"error":{"code":"memory_unavailable","message":"This Tavro MCP server cannot read the installed conversation database.","retryable":false}})"},
      {"schema too old",
       std::make_exception_ptr(ConversationStoreError::schemaTooOld(-3)),
       R"({"error":{"code":"memory_unavailable","message":"Conversation memory is at schema version -3, which this version of Tavro no longer supports.","retryable":false}})"},
      {"schema incompatible",
       std::make_exception_ptr(ConversationStoreError::schemaIncompatible({12, 11, 10})),
       R"({"error":{"code":"schema_incompatible","database_schema_version":12,"mcp_server_version":")" +
           escapedVersion() +
           R"(","message":"The connected Tavro MCP server cannot read this conversation database. Restart or reconnect ChatGPT, Codex, Claude Code, or OpenCode so it can launch the updated MCP server.","minimum_reader_schema_version":11,"reconnect_sufficient":true,"recovery_action":"Restart or reconnect ChatGPT, Codex, Claude Code, or OpenCode, then retry.","retryable":true,"supported_reader_schema_version":10}})"},
      {"unavailable",
       std::make_exception_ptr(ConversationStoreError::unavailable("Conversation memory is damaged.")),
       R"({"error":{"code":"memory_unavailable","message":"Conversation memory is damaged.","retryable":false}})"},
      {"conversation not found",
       std::make_exception_ptr(ConversationStoreError::conversationNotFound()),
       R"({"error":{"code":"conversation_not_found","message":"The conversation was not found.","retryable":false}})"},
      {"anchor stale",
       std::make_exception_ptr(ConversationStoreError::anchorStale()),
       R"({"error":{"code":"anchor_stale","message":"The conversation changed after search. Search again.","retryable":true}})"},
      {"cursor stale",
       std::make_exception_ptr(ConversationStoreError::cursorStale()),
       R"({"error":{"code":"cursor_stale","message":"The conversation changed during retrieval. Restart from the first page.","retryable":true}})"},
      {"database busy",
       std::make_exception_ptr(ConversationStoreError::databaseBusy()),
       R"({"error":{"code":"database_busy","message":"Conversation memory is busy. Try again.","retryable":true}})"},
      {"agent-notes upgrade writes reconnect_sufficient false",
       std::make_exception_ptr(ConversationStoreError::agentNotesUpgradeRequired()),
       R"({"error":{"code":"memory_upgrade_required","message":"Conversation memory needs an upgrade. Open or restart the updated Tavro app, then retry.","reconnect_sufficient":false,"recovery_action":"Open or restart the updated Tavro app, then retry.","retryable":false}})"},
      {"a foreign error's own text never reaches the client",
       std::make_exception_ptr(std::runtime_error("secret /home/user/key")),
       std::string(kInternalErrorResultText)},
      {"a file-system failure passed through the store",
       std::make_exception_ptr(platform::FileSystemError("open", "/x", EACCES)),
       std::string(kInternalErrorResultText)},
      {"something that is not a std::exception", std::make_exception_ptr(42),
       std::string(kInternalErrorResultText)},
      {"no error at all", std::exception_ptr(), std::string(kInternalErrorResultText)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // errorResult must put exactly one text item in content and set isError.
    const platform::Json result = errorResult(c.error);
    ASSERT_EQ(result["content"].size(), 1u);
    EXPECT_EQ(result["content"][0]["type"], "text");
    EXPECT_EQ(result["content"][0]["text"], c.text);
    EXPECT_EQ(result["isError"], true);
    // The structured content is the same envelope, with "/" as it is.
    EXPECT_EQ(result["structuredContent"], platform::parseJSON(c.text).value());
    EXPECT_EQ(toolErrorOutput(c.error).code, result["structuredContent"]["error"]["code"]);
  }
}

// Pins the fallback text to 99 characters and requires writing the ErrorOutput of an unrelated
// std::logic_error to give exactly that text, so the constant and the serializer agree.
TEST(ToolErrorOutputTest, FallbackTextIsTheNinetyNineCharacterInternalError) {
  EXPECT_EQ(kInternalErrorResultText.size(), 99u);
  EXPECT_EQ(platform::writeJSON(ErrorOutput{toolErrorOutput(std::logic_error("x"))}.toJSON()),
            kInternalErrorResultText);
}

}  // namespace
}  // namespace tavro::server
