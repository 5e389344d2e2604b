// tavro-mcp: the conversation-memory MCP server. main only wires; the command line, health check
// and server mode live in the tavro_server library.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "TavroMCP/CommandLine.h"

namespace {

// A client may launch us with standard output or standard error closed. The next file we open
// (the database key, the activity log) would then take that number, and a protocol line or a
// diagnostic would be written into the file. Park /dev/null there first. A closed standard input
// is left alone: the transport then fails to start, which is reported as such.
void keepOutputDescriptorsOccupied() {
  for (int fd : {1, 2}) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = open("/dev/null", O_RDWR);
    if (opened < 0) std::_Exit(1);
    if (opened != fd) {
      if (dup2(opened, fd) < 0) std::_Exit(1);
      close(opened);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  keepOutputDescriptorsOccupied();
  const std::vector<std::string> arguments(argc > 1 ? argv + 1 : argv, argc > 1 ? argv + argc : argv);
  return tavro::server::runCommandLine(arguments);
}
