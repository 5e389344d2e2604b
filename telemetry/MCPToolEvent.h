#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "memory/ConversationStoreError.h"
#include "memory/MemoryModel.h"
#include "telemetry/TelemetryEvent.h"
#include "telemetry/TelemetryVocabulary.h"

namespace tavro::telemetry::TelemetryProjection {

// The one event the MCP server records, "mcp_tool_invoked", at the end of every call of one of
// the fourteen tools, timed `at`. Its properties:
//   "tool"   the tool's label, always;
//   "result" "ok" when `succeeded`, else "error", always;
//   "error_kind"   the kind's label, for a failed call given a kind;
//   "error_reason" the reason's code, for a failed call of kind invalidArguments given a reason;
//   "client"       the client kind's label, when given;
//   "mcp_server_version" the version text as given (the spool's schema check keeps it only when
//                  it has the form of a version string);
//   "n_returned"   the count (a negative count as 0), when given;
//   with a timing: "conversation_age_sec" (a double: `at` minus the start in whole seconds,
//   halves away from zero) when that span is not negative, "conversation_duration_sec" (end minus
//   start, negative as 0, rounded alike) when the status is not interrupted and an end exists,
//   and "conversation_status".
// Error kinds and reasons passed with `succeeded` true are ignored. Pure; never fails.
TelemetryEvent mcpToolInvoked(MCPTool tool, bool succeeded, std::optional<MCPErrorKind> errorKind,
                              std::optional<memory::InvalidArgumentReason> errorReason,
                              std::optional<MCPClient> client, std::optional<std::string> mcpServerVersion,
                              std::optional<std::int64_t> returnedCount,
                              std::optional<memory::ConversationTiming> conversation, memory::TimePoint at);

}  // namespace tavro::telemetry::TelemetryProjection
