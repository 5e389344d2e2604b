#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tavro::test {

// One long-lived tavro-mcp server (the binary named by TAVRO_MCP_BINARY, no arguments, the test's
// current environment) on pipes, for tests that speak to it line by line and may kill it at any
// moment. Its standard error is appended to a file, so a server that fails can be examined
// afterwards without anyone having to drain a pipe while it runs.
//
// Not thread-safe: use one object from one thread.
class ServerProcess {
 public:
  // Starts the server. Throws std::runtime_error when TAVRO_MCP_BINARY is not set and
  // std::system_error when a pipe, the error file or the spawn fails.
  explicit ServerProcess(const std::filesystem::path& errorFile);
  // Kills a server still running (SIGKILL) and reaps it. Never throws.
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The read end of the server's standard output, to poll; -1 once its end was seen.
  int outputFD() const { return output_; }

  // Writes `line` and a line feed. Returns false when the server's input is closed (it has ended).
  bool send(const std::string& line);
  // Reads what the output holds without waiting (call it when poll reports the descriptor) and
  // returns the complete lines in order, without their line feeds. At end of output it closes the
  // descriptor, after which outputFD() is -1.
  std::vector<std::string> readLines();
  // End of input for the server, which then finishes and exits by itself.
  void closeInput();
  // Sends SIGKILL (a no-op once the server was reaped). The server stays a zombie until wait()
  // reaps it, so its pid cannot be reused meanwhile.
  void kill();
  // Waits at most `timeout` for the server to end and reaps it. Returns its exit status, or 128
  // + the signal number; nothing when it is still running at the deadline.
  std::optional<int> wait(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::optional<int> status_;
  std::string pending_;  // output after the last complete line
};

}  // namespace tavro::test
