#pragma once

// Test helper: the client end of a server speaking newline-delimited JSON over pipes.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace tavro::test {

class PipeClient {
 public:
  PipeClient() {
    // A server end closed early must fail writes, not kill the test binary.
    std::signal(SIGPIPE, SIG_IGN);
    makePipe(serverInput_, clientOutput_);
    makePipe(clientInput_, serverOutput_);
    makePipe(clientDiagnostics_, serverDiagnostics_);
  }
  ~PipeClient() {
    for (int* fd : {&serverInput_, &clientOutput_, &clientInput_, &serverOutput_, &clientDiagnostics_,
                    &serverDiagnostics_}) {
      closeFD(*fd);
    }
  }
  PipeClient(const PipeClient&) = delete;
  PipeClient& operator=(const PipeClient&) = delete;

  // The descriptors handed to the server.
  int serverInput() const { return serverInput_; }
  int serverOutput() const { return serverOutput_; }
  int serverDiagnostics() const { return serverDiagnostics_; }

  // Writes `bytes` completely to the server's input.
  void sendRaw(const std::string& bytes) {
    std::size_t offset = 0;
    while (offset < bytes.size()) {
      const ssize_t written = ::write(clientOutput_, bytes.data() + offset, bytes.size() - offset);
      if (written < 0) throw std::runtime_error("write to server failed");
      offset += static_cast<std::size_t>(written);
    }
  }
  void send(const std::string& line) { sendRaw(line + "\n"); }

  // End of input for the server.
  void closeInput() { closeFD(clientOutput_); }
  // Closes the server's ends held by the test, so reads see end of file once the server is gone.
  void closeServerEnds() {
    closeFD(serverInput_);
    closeFD(serverOutput_);
    closeFD(serverDiagnostics_);
  }

  // The next line the server wrote, without its line feed; nothing at end of file or when none
  // arrives within a generous guard against hanging forever.
  std::optional<std::string> readLine() { return readLineFrom(clientInput_, outputBuffer_); }
  std::optional<std::string> readDiagnosticLine() { return readLineFrom(clientDiagnostics_, diagnosticBuffer_); }

  // Everything left on the output / diagnostics until end of file (call closeServerEnds first).
  std::string drainOutput() { return drain(clientInput_, outputBuffer_); }
  std::string drainDiagnostics() { return drain(clientDiagnostics_, diagnosticBuffer_); }

 private:
  // Only a guard against a hung server, never a deadline: under a loaded sanitizer build the
  // server needs tens of seconds for a 50 MB line.
  static constexpr int kGuardMilliseconds = 300000;

  static void makePipe(int& readEnd, int& writeEnd) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    readEnd = fds[0];
    writeEnd = fds[1];
  }
  static void closeFD(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  // Reads once; false at end of file, error or when the guard expires.
  static bool fill(int fd, std::string& buffer) {
    pollfd waiting{fd, POLLIN, 0};
    if (::poll(&waiting, 1, kGuardMilliseconds) <= 0) return false;
    char chunk[65536];
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(got));
    return true;
  }
  static std::optional<std::string> readLineFrom(int fd, std::string& buffer) {
    std::size_t searched = 0;
    for (;;) {
      const std::size_t end = buffer.find('\n', searched);
      if (end != std::string::npos) {
        std::string line = buffer.substr(0, end);
        buffer.erase(0, end + 1);
        return line;
      }
      searched = buffer.size();
      if (!fill(fd, buffer)) return std::nullopt;
    }
  }
  static std::string drain(int fd, std::string& buffer) {
    while (fill(fd, buffer)) {
    }
    return std::exchange(buffer, {});
  }

  int serverInput_ = -1, clientOutput_ = -1;
  int clientInput_ = -1, serverOutput_ = -1;
  int clientDiagnostics_ = -1, serverDiagnostics_ = -1;
  std::string outputBuffer_;
  std::string diagnosticBuffer_;
};

}  // namespace tavro::test
