// tavro-mcp: the conversation-memory MCP server. main only wires; the command line, health check
// and server mode live in the tavro_server library.
#include <string>
#include <vector>

#include "TavroMCP/CommandLine.h"

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argc > 1 ? argv + 1 : argv, argc > 1 ? argv + argc : argv);
  return tavro::server::runCommandLine(arguments);
}
