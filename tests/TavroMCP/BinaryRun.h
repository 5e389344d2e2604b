#pragma once

#include <string>
#include <vector>

namespace tavro::test {

// What one run of the built tavro-mcp binary did.
struct BinaryRun {
  int status = -1;  // the exit status, or 128 + the signal number
  std::string out;
  std::string err;
};

// Runs the binary named by TAVRO_MCP_BINARY with `arguments` and the test's current environment
// (so a TempHome applies), feeds it `input` and then end of input, and waits for it to end.
// With `keepInputOpenSeconds` above 0 the end of input comes only that long after the input was
// written, so the binary must end by itself to be seen ending sooner.
BinaryRun runBinary(const std::vector<std::string>& arguments, const std::string& input = "",
                    int keepInputOpenSeconds = 0);

// The same with standard output opened on the file at `standardOutput` (such as /dev/full) instead
// of captured: `out` stays empty.
BinaryRun runBinaryWritingTo(const std::vector<std::string>& arguments, const std::string& standardOutput);

}  // namespace tavro::test
