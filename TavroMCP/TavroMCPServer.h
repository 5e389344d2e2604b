#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "TavroMCP/ConnectedClient.h"
#include "platform/Json.h"

namespace tavro::mcp {
class Server;
class Transport;
}

namespace tavro::server {

class TavroMCPServer;

// Returns the `tools` array of tools/list, in catalogue order. Must not throw.
using ToolListHandler = std::function<platform::Json()>;

// Answers one tools/call: gets the tool name, the arguments (an empty object when the request
// has none), the server object (database location, connected client, activity records) and the
// request's cancellation flag; returns the MCP call-tool result object. Tool failures are error
// results, never exceptions; an exception that escapes anyway becomes a JSON-RPC internal error.
// Runs on a worker thread, several at once.
using ToolCallHandler = std::function<platform::Json(const std::string& toolName, const platform::Json& arguments,
                                                     TavroMCPServer& server, std::function<bool()> isCancelled)>;

// Receives the server's activity-log records (event name and fields, without `event`/`ts`);
// main wires it to MCPActivityLog. Must not throw.
using ActivityRecorder =
    std::function<void(const std::string& event, const std::map<std::string, std::string>& fields)>;

// The program's MCP server: identity, the tools/list and tools/call handlers, the initialize
// hook that records the connected client, and the start/stop events in the system log and the
// activity log.
class TavroMCPServer {
 public:
  struct Configuration {
    std::string version;                               // the process's version string
    std::optional<std::filesystem::path> databaseURL;  // none in server mode: the store's default
    ActivityRecorder recordActivity;                   // empty: no activity records
    ToolListHandler listTools;                         // empty: an empty catalogue
    ToolCallHandler callTool;                          // empty: every tool name is unknown
    // The descriptors the transport uses; tests point them at pipes.
    int inputFD = 0;
    int outputFD = 1;
    int diagnosticsFD = 2;
  };

  // Builds the MCP server with name "tavro-memory", title "Tavro Conversation Memory", the
  // instructions and a tools-only capability, and registers both tool handlers. Starts nothing.
  explicit TavroMCPServer(Configuration configuration);
  ~TavroMCPServer();
  TavroMCPServer(const TavroMCPServer&) = delete;
  TavroMCPServer& operator=(const TavroMCPServer&) = delete;

  // Ignores SIGPIPE (a closed output pipe then fails a write instead of killing the process),
  // starts the message loop on a CompatibilityStdioTransport, logs "mcp_server_started", blocks
  // until the input ends or can no longer be read, lets the requests already read finish and
  // sends their replies (for at most kEndOfInputGrace in all), logs "mcp_server_stopped" and
  // returns. Calls still running after the grace are abandoned: the caller should then end the
  // process with exitProcess(0) rather than destroy this object. Throws the transport's failure when the
  // server cannot be started (after logging "mcp_server_start_failed"). Call at most once.
  void run();

  // How long requests read before the end of input may still run to get their replies out.
  static constexpr std::chrono::milliseconds kEndOfInputGrace{2000};

  // Hands one activity-log record (event and fields, without `event`/`ts`) to the recorder of
  // the configuration. Never throws.
  void recordActivity(const std::string& event, const std::map<std::string, std::string>& fields) noexcept;

  const std::optional<std::filesystem::path>& databaseURL() const { return configuration_.databaseURL; }
  ConnectedClient& connectedClient() { return connectedClient_; }
  const std::string& version() const { return configuration_.version; }

  // Removes the `experimental` member of the client capabilities from an initialize request
  // (clients send arbitrary objects there, which the handshake has no use for). Any other
  // message, and an initialize without that member, is left as it is. Never throws.
  static void dropExperimentalCapabilities(platform::Json& message) noexcept;

  // The server's instructions text sent in the initialize result.
  static const std::string& instructions();

  // Flushes standard output's buffer and ends the process with `status` at once, without running
  // destructors or atexit handlers, so worker threads still inside tool calls can neither crash
  // the exit nor change its status.
  [[noreturn]] static void exitProcess(int status);

 private:
  Configuration configuration_;
  ConnectedClient connectedClient_;
  std::unique_ptr<mcp::Transport> transport_;  // made by run; outlives server_, which uses it
  std::unique_ptr<mcp::Server> server_;
};

}  // namespace tavro::server
