/*
 * Turns a failed tool call into the tool error object and the MCP call-tool result. The
 * `exception_ptr` overloads rethrow the pointer to recover the exception's dynamic type and then
 * defer to the `std::exception` overloads. `toolErrorOutput` casts to the store error and lets
 * `fromStoreError` choose the code, the message and the retry hint for each case; any other error
 * becomes the internal error. `errorResult` wraps that object in the envelope and places it both
 * as text content and as structured content. Each step catches its own failures, so the `noexcept`
 * functions always return something, down to an empty Json.
 */
#include "TavroMCP/ToolErrorOutput.h"

#include "TavroMCP/VersionString.h"
#include "memory/ConversationStoreError.h"
#include "platform/UnicodeText.h"

namespace tavro::server {

namespace {

using memory::ConversationStoreError;

// Used in place of the store's own description for an unreadable schema, so the client gets a
// sentence telling it to relaunch the server.
constexpr const char* kSchemaIncompatibleMessage =
    "The connected Tavro MCP server cannot read this conversation database. Restart or reconnect "
    "ChatGPT, Codex, Claude Code, or OpenCode so it can launch the updated MCP server.";
constexpr const char* kSchemaIncompatibleRecovery =
    "Restart or reconnect ChatGPT, Codex, Claude Code, or OpenCode, then retry.";
// Recovery text for the agent-notes upgrade, where reconnecting alone is not enough
// (`reconnectSufficient` is false).
constexpr const char* kUpgradeRecovery = "Open or restart the updated Tavro app, then retry.";
constexpr const char* kInternalMessage = "Tavro conversation memory failed.";

// Leaves every optional field unset, so `toJSON` writes only `code`, `message` and `retryable`
// unless a caller sets more.
ToolErrorOutput basic(std::string code, std::string message, bool retryable) {
  ToolErrorOutput output;
  output.code = std::move(code);
  output.message = std::move(message);
  output.retryable = retryable;
  return output;
}

ToolErrorOutput internalError() { return basic("internal_error", kInternalMessage, false); }

// The two schema-age cases and `unavailable` share one code and are not retryable; stale anchors,
// stale cursors and a busy database are retryable; an unreadable schema is marked retryable
// because a reconnect can cure it.
ToolErrorOutput fromStoreError(const ConversationStoreError& error) {
  using Case = ConversationStoreError::Case;
  const std::string& description = error.errorDescription();
  switch (error.errorCase()) {
    case Case::invalidArguments:
      return basic("invalid_arguments", description, false);
    case Case::schemaTooNew:
    case Case::schemaTooOld:
    case Case::unavailable:
      return basic("memory_unavailable", description, false);
    case Case::schemaIncompatible: {
      ToolErrorOutput output = basic("schema_incompatible", kSchemaIncompatibleMessage, true);
      output.mcpServerVersion = versionString();
      // Without compatibility facts the three schema versions stay unset and are left out, while
      // the server version and the reconnect and recovery fields are still written.
      if (const auto compatibility = error.compatibility()) {
        output.databaseSchemaVersion = compatibility->databaseSchemaVersion;
        output.minimumReaderSchemaVersion = compatibility->minimumReaderSchemaVersion;
        output.supportedReaderSchemaVersion = compatibility->supportedReaderSchemaVersion;
      }
      output.reconnectSufficient = true;
      output.recoveryAction = kSchemaIncompatibleRecovery;
      return output;
    }
    case Case::conversationNotFound:
      return basic("conversation_not_found", description, false);
    case Case::anchorStale:
      return basic("anchor_stale", description, true);
    case Case::cursorStale:
      return basic("cursor_stale", description, true);
    case Case::databaseBusy:
      return basic("database_busy", description, true);
    case Case::agentNotesUpgradeRequired: {
      ToolErrorOutput output = basic("memory_upgrade_required", description, false);
      output.reconnectSufficient = false;
      output.recoveryAction = kUpgradeRecovery;
      return output;
    }
  }
  // Reached only for a case value that none of the labels above matches.
  return internalError();
}

platform::Json fallbackResult() {
  return platform::Json{
      {"content", platform::Json::array({{{"type", "text"}, {"text", std::string(kInternalErrorResultText)}}})},
      {"isError", true}};
}

}  // namespace

// Each optional key is written only when set, so an unset field is absent rather than null.
platform::Json ToolErrorOutput::toJSON() const {
  platform::Json object = platform::Json::object();
  object["code"] = code;
  object["message"] = message;
  object["retryable"] = retryable;
  if (mcpServerVersion) object["mcp_server_version"] = *mcpServerVersion;
  if (databaseSchemaVersion) object["database_schema_version"] = *databaseSchemaVersion;
  if (minimumReaderSchemaVersion) object["minimum_reader_schema_version"] = *minimumReaderSchemaVersion;
  if (supportedReaderSchemaVersion) object["supported_reader_schema_version"] = *supportedReaderSchemaVersion;
  if (reconnectSufficient) object["reconnect_sufficient"] = *reconnectSufficient;
  if (recoveryAction) object["recovery_action"] = *recoveryAction;
  return object;
}

platform::Json ErrorOutput::toJSON() const { return platform::Json{{"error", error.toJSON()}}; }

ToolErrorOutput toolErrorOutput(const std::exception& error) noexcept {
  try {
    // The try also covers the string copies in `fromStoreError`; if one of them throws, the result
    // falls back to the internal error.
    if (const auto* storeError = dynamic_cast<const ConversationStoreError*>(&error)) {
      return fromStoreError(*storeError);
    }
  } catch (...) {
  }
  return internalError();
}

ToolErrorOutput toolErrorOutput(const std::exception_ptr& error) noexcept {
  if (!error) {
    return internalError();
  }
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& caught) {
    return toolErrorOutput(caught);
  } catch (...) {
    return internalError();
  }
}

platform::Json errorResult(const std::exception& error) noexcept {
  try {
    const platform::Json envelope = ErrorOutput{toolErrorOutput(error)}.toJSON();
    // The text is passed through `repairedUTF8` after encoding, so the string content is valid
    // UTF-8 even if a description held bad bytes.
    const std::string text = platform::repairedUTF8(platform::writeJSONEscapingSlashes(envelope));
    return platform::Json{
        {"content", platform::Json::array({{{"type", "text"}, {"text", text}}})},
        {"isError", true},
        {"structuredContent", envelope}};
  } catch (...) {
    // The fixed fallback has its own try; if building even that throws, an empty Json is returned
    // so the function stays `noexcept`.
    try {
      return fallbackResult();
    } catch (...) {
      return platform::Json();
    }
  }
}

platform::Json errorResult(const std::exception_ptr& error) noexcept {
  if (error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& caught) {
      return errorResult(caught);
    } catch (...) {
    }
  }
  // Not a std::exception: maps to the internal error like any other foreign failure.
  return errorResult(std::runtime_error(""));
}

}  // namespace tavro::server
