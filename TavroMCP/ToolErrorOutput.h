#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/Json.h"

namespace tavro::server {

// The tool error object every failed tool call answers with: a stable code, a sentence, a retry
// hint and, for the failures the user or client must act on, the facts and the action. Unset
// optional fields are left out of the JSON (never written as null). A plain value.
struct ToolErrorOutput {
  std::string code;
  std::string message;
  bool retryable = false;
  std::optional<std::string> mcpServerVersion;
  std::optional<std::int64_t> databaseSchemaVersion;
  std::optional<std::int64_t> minimumReaderSchemaVersion;
  std::optional<std::int64_t> supportedReaderSchemaVersion;
  std::optional<bool> reconnectSufficient;
  std::optional<std::string> recoveryAction;

  // The JSON object with snake_case keys, only set optional fields present.
  platform::Json toJSON() const;

  bool operator==(const ToolErrorOutput&) const = default;
};

// The envelope: an object whose only key `error` holds the tool error object.
struct ErrorOutput {
  ToolErrorOutput error;

  platform::Json toJSON() const;
};

// Maps any error to its tool error object: each memory::ConversationStoreError case to its own
// code, message and retry hint (an unreadable schema also to the server version, the three schema
// versions and the reconnect and recovery fields; the agent-notes upgrade to its reconnect and
// recovery fields); every other error, whatever its text, to "internal_error" with
// "Tavro conversation memory failed.". A null pointer counts as another error. Never throws;
// thread-safe.
ToolErrorOutput toolErrorOutput(const std::exception_ptr& error) noexcept;
ToolErrorOutput toolErrorOutput(const std::exception& error) noexcept;

// The MCP call-tool result of a failed call, as its JSON value:
// {"content":[{"text":<envelope, sorted keys, "/" escaped>,"type":"text"}],"isError":true,
//  "structuredContent":<envelope>}. When the envelope cannot be encoded, the content is the
// fixed internal-error text and there is no structured content. Never throws; thread-safe.
platform::Json errorResult(const std::exception_ptr& error) noexcept;
platform::Json errorResult(const std::exception& error) noexcept;

// The fallback text of errorResult.
inline constexpr std::string_view kInternalErrorResultText =
    R"({"error":{"code":"internal_error","message":"Tavro conversation memory failed.","retryable":false}})";

}  // namespace tavro::server
