#include "TavroMCP/ServerMode.h"

#include <exception>
#include <map>
#include <string>

#include "TavroMCP/MCPActivityLog.h"
#include "TavroMCP/StartupReport.h"
#include "TavroMCP/TavroMCPServer.h"
#include "TavroMCP/ToolDispatch.h"
#include "TavroMCP/ToolTable.h"
#include "TavroMCP/VersionString.h"
#include "platform/TimeFormat.h"

namespace tavro::server {

void runServerMode() {
  const MCPActivityLog activityLog = MCPActivityLog::fromProcessEnvironment();

  TavroMCPServer::Configuration configuration;
  configuration.version = versionString();
  configuration.recordActivity = [activityLog](const std::string& event,
                                               const std::map<std::string, std::string>& fields) {
    activityLog.record(event, fields, platform::nowMilliseconds());
  };

  configuration.listTools = [] { return toolCatalogue(); };
  configuration.callTool = [](const std::string& toolName, const platform::Json& arguments, TavroMCPServer& server,
                              std::function<bool()> isCancelled) {
    ToolDispatchContext context{.databaseURL = server.databaseURL(),
                                .connectedClient = server.connectedClient(),
                                .version = server.version()};
    context.recordActivity = [&server](const std::string& event, const std::map<std::string, std::string>& fields) {
      server.recordActivity(event, fields);
    };
    context.isCancelled = std::move(isCancelled);
    return callTool(toolName, arguments, context);
  };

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
