/*
 * Wires the MCP server for standard input and output with an activity log from the environment,
 * the version string and the tool catalogue as the tools/list source. It then runs the server and
 * ends the process from inside, with status 1 through the startup report when run throws and
 * status 0 otherwise.
 */
#include "TavroMCP/ServerMode.h"

#include <exception>
#include <map>
#include <string>

#include "TavroMCP/MCPActivityLog.h"
#include "TavroMCP/StartupReport.h"
#include "TavroMCP/TavroMCPServer.h"
#include "TavroMCP/ToolTable.h"
#include "TavroMCP/VersionString.h"
#include "platform/TimeFormat.h"

namespace tavro::server {

void runServerMode() {
  const MCPActivityLog activityLog = MCPActivityLog::fromProcessEnvironment();

  TavroMCPServer::Configuration configuration;
  configuration.version = versionString();
  // Captures the log by value, so the recorder holds its own copy; each record is stamped with the
  // current time in milliseconds when it is made.
  configuration.recordActivity = [activityLog](const std::string& event,
                                               const std::map<std::string, std::string>& fields) {
    activityLog.record(event, fields, platform::nowMilliseconds());
  };
  configuration.listTools = [] { return toolCatalogue(); };

  // Never destroyed: the process ends from inside this function while worker threads may still
  // be using it.
  TavroMCPServer server(std::move(configuration));
  try {
    server.run();
  } catch (...) {
    reportStartupError(std::current_exception());
  }
  TavroMCPServer::exitProcess(0);
}

}  // namespace tavro::server
