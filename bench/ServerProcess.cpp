/*
 * Runs a child process with pipes on its standard input and output and its standard error sent to
 * /dev/null, and exchanges line-feed-terminated messages with it. send() writes whole lines.
 * readLine() buffers whatever the pipe delivers and hands out one line at a time. finish() closes
 * the child's input, waits up to kExitGrace, then kills it, and caches the exit status and peak
 * memory. The destructor calls finish() unless it already ran, so the child is always reaped.
 */
#include "bench/ServerProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace tavro::bench {

namespace {

// How long finish() waits after closing the input before it sends SIGKILL.
constexpr std::chrono::seconds kExitGrace{5};

// Resets the descriptor to -1, so a second call does nothing.
void closeQuietly(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

ServerProcess::ServerProcess(const std::filesystem::path& binary) {
  int toServer[2];
  int fromServer[2];
  // O_CLOEXEC keeps the parent's pipe ends out of the child. The dup2 copies on stdin and stdout
  // do not carry the flag, so they survive exec.
  if (::pipe2(toServer, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (::pipe2(fromServer, O_CLOEXEC) != 0) {
    ::close(toServer[0]);
    ::close(toServer[1]);
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, toServer[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fromServer[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const std::string path = binary.string();
  char* const argv[] = {const_cast<char*>(path.c_str()), nullptr};
  // posix_spawn returns its error number instead of setting errno, which is why strerror takes
  // `failed`.
  const int failed = ::posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(toServer[0]);
  ::close(fromServer[1]);
  input_ = toServer[1];
  output_ = fromServer[0];
  if (failed != 0) {
    pid_ = -1;
    closeQuietly(input_);
    closeQuietly(output_);
    throw std::runtime_error("cannot start " + path + ": " + std::strerror(failed));
  }
  // A server that dies early must not kill the benchmark with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
}

ServerProcess::~ServerProcess() {
  if (pid_ > 0 && !exit_) finish();
  closeQuietly(output_);
}

void ServerProcess::send(const std::string& line) {
  const std::string message = line + "\n";
  std::size_t written = 0;
  while (written < message.size()) {
    const ssize_t n = ::write(input_, message.data() + written, message.size() - written);
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes written, or any error other than EINTR, is treated as a closed pipe. Because
    // SIGPIPE is ignored, writing to a dead server fails with EPIPE instead of killing this
    // process.
    if (n <= 0) throw std::runtime_error("the server closed its input");
    written += static_cast<std::size_t>(n);
  }
}

// The deadline is fixed once, so retries after EINTR do not extend it. Lines already buffered are
// returned before any poll. A trailing piece without a line feed is never returned at end-of-file.
std::optional<std::string> ServerProcess::readLine(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (const std::size_t end = buffered_.find('\n'); end != std::string::npos) {
      std::string line = buffered_.substr(0, end);
      buffered_.erase(0, end + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd wanted{.fd = output_, .events = POLLIN, .revents = 0};
    const int ready = ::poll(&wanted, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char chunk[65536];
    const ssize_t n = ::read(output_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buffered_.append(chunk, static_cast<std::size_t>(n));
  }
}

// Later calls return the cached result.
ServerProcess::Exit ServerProcess::finish() {
  if (exit_) return *exit_;
  closeQuietly(input_);
  int status = 0;
  rusage usage{};
  const auto deadline = std::chrono::steady_clock::now() + kExitGrace;
  while (true) {
    const pid_t done = ::wait4(pid_, &status, WNOHANG, &usage);
    if (done == pid_) break;
    // Any wait4 error other than EINTR ends the loop, keeping status and usage as they stand.
    if (done < 0 && errno != EINTR) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::wait4(pid_, &status, 0, &usage);
      break;
    }
    // Drain its output so that a server blocked on a full pipe can finish.
    char chunk[65536];
    pollfd wanted{.fd = output_, .events = POLLIN, .revents = 0};
    // The 1 ms poll timeout sets the pace of the loop. At end-of-file, poll returns at once and
    // read returns 0, so the sleep keeps the loop from spinning.
    if (::poll(&wanted, 1, 1) > 0 && ::read(output_, chunk, sizeof chunk) <= 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // On Linux, ru_maxrss is reported in kilobytes.
  exit_ = Exit{status, usage.ru_maxrss};
  return *exit_;
}

}  // namespace tavro::bench
