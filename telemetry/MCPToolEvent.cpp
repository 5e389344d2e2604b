/*
 * Builds the single "mcp_tool_invoked" event from the outcome of one tool call. Each optional
 * property is added only when its input is present, and conversation spans in milliseconds are
 * sent as rounded seconds.
 */
#include "telemetry/MCPToolEvent.h"

#include <algorithm>
#include <cmath>

namespace tavro::telemetry::TelemetryProjection {

namespace {

TelemetryValue labelOf(std::string_view text) { return TelemetryValue::label(std::string(text)); }

// Whole seconds, halves away from zero, as a double.
double roundedSeconds(double milliseconds) { return std::round(milliseconds / 1000.0); }

}  // namespace

TelemetryEvent mcpToolInvoked(MCPTool tool, bool succeeded, std::optional<MCPErrorKind> errorKind,
                              std::optional<memory::InvalidArgumentReason> errorReason,
                              std::optional<MCPClient> client, std::optional<std::string> mcpServerVersion,
                              std::optional<std::int64_t> returnedCount,
                              std::optional<memory::ConversationTiming> conversation, memory::TimePoint at) {
  TelemetryProperties properties;
  properties.emplace("tool", labelOf(rawValue(tool)));
  properties.emplace("result", labelOf(succeeded ? "ok" : "error"));
  // An error kind given with a successful call is dropped here. A reason is kept only beneath an
  // invalidArguments kind.
  if (!succeeded && errorKind) {
    properties.emplace("error_kind", labelOf(rawValue(*errorKind)));
    if (*errorKind == MCPErrorKind::invalidArguments && errorReason) {
      properties.emplace("error_reason", labelOf(memory::rawValue(*errorReason)));
    }
  }
  if (client) properties.emplace("client", labelOf(rawValue(*client)));
  if (mcpServerVersion) properties.emplace("mcp_server_version", TelemetryValue::label(std::move(*mcpServerVersion)));
  // Negative counts are clamped rather than dropped: -3 is sent as 0.
  if (returnedCount) properties.emplace("n_returned", TelemetryValue::integer(std::max<std::int64_t>(*returnedCount, 0)));
  if (conversation) {
    // A span of 90500 ms is sent as 91.0. A start later than `at` gives a negative span and leaves
    // the age out.
    const double age = at - conversation->startedAt;
    if (age >= 0) properties.emplace("conversation_age_sec", TelemetryValue::number(roundedSeconds(age)));
    // Interrupted conversations get no duration even when an end is recorded.
    if (conversation->status != memory::ConversationStatus::interrupted && conversation->endedAt) {
      double duration = *conversation->endedAt - conversation->startedAt;
      // `!(x >= 0)` also catches NaN.
      if (!(duration >= 0)) duration = 0;
      properties.emplace("conversation_duration_sec", TelemetryValue::number(roundedSeconds(duration)));
    }
    properties.emplace("conversation_status", labelOf(rawValue(conversationStatus(conversation->status))));
  }
  return TelemetryEvent{std::string(EventName::mcpToolInvoked), at, std::move(properties)};
}

}  // namespace tavro::telemetry::TelemetryProjection
