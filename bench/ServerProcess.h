#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace tavro::bench {

// A `tavro-mcp` child process in server mode with pipes on its standard input and output (its
// standard error goes to /dev/null), started with the current environment. Ending it closes its
// input, which is how a client lets a server go; a server that has not exited after a few
// seconds is killed, by its own process id.
//
// Not thread-safe.
class ServerProcess {
 public:
  // Starts the binary. Throws std::runtime_error when it cannot be started.
  explicit ServerProcess(const std::filesystem::path& binary);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Writes one message and a line feed. Throws std::runtime_error when the pipe is closed.
  void send(const std::string& line);
  // The next line the server writes, without its line feed; nothing when the server closes its
  // output or `timeout` passes first.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout);

  struct Exit {
    int status;           // as waitpid reports it
    long peakRSSKiB;      // the child's maximum resident set size
  };
  // Closes the server's input and waits for it to exit.
  Exit finish();

 private:
  pid_t pid_ = -1;
  int input_ = -1;   // the server's standard input (we write)
  int output_ = -1;  // the server's standard output (we read)
  std::string buffered_;
  std::optional<Exit> exit_;
};

}  // namespace tavro::bench
