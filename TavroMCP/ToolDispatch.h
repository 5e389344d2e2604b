#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>

#include "TavroMCP/ConnectedClient.h"
#include "TavroMCP/ToolTable.h"
#include "TavroMCP/tools/ToolExecution.h"
#include "platform/Json.h"

namespace tavro::memory {
class ConversationStore;
}
namespace tavro::telemetry {
class TelemetrySpool;
}

namespace tavro::server {

// Everything one tool call is dispatched with. The referenced objects outlive the call.
struct ToolDispatchContext {
  // The database the store is opened on; none means the store's default file.
  std::optional<std::filesystem::path> databaseURL = {};
  ConnectedClient& connectedClient;
  // The process's version string.
  const std::string& version;
  // Receives the activity-log records (event and fields, without `event`/`ts`). Must not throw;
  // empty: no records.
  std::function<void(const std::string& event, const std::map<std::string, std::string>& fields)> recordActivity = {};
  // True once the client has cancelled the request; asked while the store's statements run, so
  // it must be cheap and thread-safe. Empty: never cancelled.
  std::function<bool()> isCancelled = {};
  // The tools, in dispatch order; the program's own table unless a test gives others.
  std::span<const ToolDeclaration> tools = toolTable();
  // Where the tool-call events go; null: the process's shared spool.
  const telemetry::TelemetrySpool* spool = nullptr;
  // Ends the process after a call found a schema this server cannot read; runs on a thread of its
  // own and is not waited for. Empty: retireAfterIncompatibleSchema.
  std::function<void()> retire = {};
};

// Runs one tools/call: finds the tool by exact name, opens a store for the call (read-only or
// read-write as the tool needs, none for the usage guide) before any argument is read, runs the
// handler (writing tools get the connected client's name, read after the open), and reports the
// outcome in the system log, the activity log and the usage telemetry. Returns the handler's
// result, or for any failure (an unknown name included) the tool error result; never throws.
// A failure caused by a schema this server cannot read also starts the retirement. Thread-safe:
// calls run at the same time, each with its own store.
//
// Cancellation: once the store is open and the handler runs, the store's statements stop as soon
// as `isCancelled` answers true (a write stopped before its COMMIT is rolled back whole); the
// open itself always runs to its end, and so does everything after a write has committed (its
// read-back included). A call that fails after the client cancelled it, with no write committed,
// is reported as cancelled: "mcp_tool_cancelled" in the system log (info) and the activity log
// (`tool`, `took_ms`, `client`) and no telemetry event; it returns the tool error result, which
// the server drops with the rest of the request. A cancelled call that still succeeded, or whose
// write committed before it failed, is reported as any success or failure (its reply is dropped
// all the same).
platform::Json callTool(const std::string& toolName, const platform::Json& arguments,
                        const ToolDispatchContext& context) noexcept;

// Fills `execution.conversation` with the timing of the conversation named by a string
// `conversation_id` argument, when telemetry is on; a failed look-up is logged and ignored.
// Never throws.
tools::ToolExecution attachConversationTiming(tools::ToolExecution execution, memory::ConversationStore& store,
                                              const platform::Json& arguments) noexcept;

// Waits one second on the monotonic clock, logs the retirement and ends the process with status
// 70, so that the client starts a fresh server. Never returns.
[[noreturn]] void retireAfterIncompatibleSchema();

}  // namespace tavro::server
