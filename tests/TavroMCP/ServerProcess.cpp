#include "tests/TavroMCP/ServerProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <thread>

extern char** environ;

namespace tavro::test {

namespace {

void check(int result, const char* what) {
  if (result != 0) throw std::system_error(result > 0 ? result : errno, std::generic_category(), what);
}

void closeFD(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Closes both ends unless released: the spawn's failure paths must not leak descriptors.
struct Pipe {
  int readEnd = -1;
  int writeEnd = -1;
  Pipe() {
    // Close-on-exec, so that no other server inherits this one's ends: a sibling holding the
    // write end of our output would hide this server's death from us.
    int fds[2];
    check(pipe2(fds, O_CLOEXEC), "pipe2");
    readEnd = fds[0];
    writeEnd = fds[1];
  }
  ~Pipe() {
    closeFD(readEnd);
    closeFD(writeEnd);
  }
};

}  // namespace

ServerProcess::ServerProcess(const std::filesystem::path& errorFile) {
  const char* binary = std::getenv("TAVRO_MCP_BINARY");
  if (binary == nullptr || *binary == '\0') throw std::runtime_error("TAVRO_MCP_BINARY is not set");
  // Writing to a server that was just killed must fail with EPIPE, not end the test.
  signal(SIGPIPE, SIG_IGN);

  Pipe in, out;
  posix_spawn_file_actions_t actions;
  check(posix_spawn_file_actions_init(&actions), "posix_spawn_file_actions_init");
  posix_spawn_file_actions_adddup2(&actions, in.readEnd, 0);
  posix_spawn_file_actions_adddup2(&actions, out.writeEnd, 1);
  posix_spawn_file_actions_addopen(&actions, 2, errorFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  char* argv[] = {const_cast<char*>(binary), nullptr};
  const int spawned = posix_spawn(&pid_, binary, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  check(spawned, "posix_spawn");

  std::swap(input_, in.writeEnd);
  std::swap(output_, out.readEnd);
  // Reads happen after poll and must never block a loop that watches several servers.
  fcntl(output_, F_SETFL, fcntl(output_, F_GETFL) | O_NONBLOCK);
}

ServerProcess::~ServerProcess() {
  closeFD(input_);
  closeFD(output_);
  if (!status_) {
    kill();
    try {
      wait(std::chrono::seconds(10));
    } catch (...) {
    }
  }
}

bool ServerProcess::send(const std::string& line) {
  if (input_ < 0) return false;
  const std::string bytes = line + "\n";
  // The callers keep at most a few short requests in flight, far below the pipe's capacity, so
  // this blocking write cannot wait on a server that stopped reading.
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(input_, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    written += static_cast<std::size_t>(n);
  }
  return true;
}

std::vector<std::string> ServerProcess::readLines() {
  std::vector<std::string> lines;
  while (output_ >= 0) {
    char buffer[65536];
    const ssize_t n = ::read(output_, buffer, sizeof buffer);
    if (n > 0) {
      pending_.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    closeFD(output_);  // end of output, or an error that ends it as well
  }
  std::size_t start = 0;
  for (std::size_t end; (end = pending_.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(pending_.substr(start, end - start));
  }
  pending_.erase(0, start);
  return lines;
}

void ServerProcess::closeInput() { closeFD(input_); }

void ServerProcess::kill() {
  if (!status_ && pid_ > 0) ::kill(pid_, SIGKILL);
}

std::optional<int> ServerProcess::wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t reaped = waitpid(pid_, &status, WNOHANG);
    if (reaped == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
    if (reaped < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "waitpid");
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace tavro::test
