/*
 * Spawns the binary named by TAVRO_MCP_BINARY with its standard streams on pipes, with stdout
 * optionally on a file. One poll loop then writes the input and drains both outputs to end of
 * file, after which the child is reaped. Pipe owns the descriptors, so every exit path, including
 * a throw, closes them.
 */
#include "tests/TavroMCP/BinaryRun.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

extern char** environ;

namespace tavro::test {

namespace {

// posix_spawn and its helpers return an error number directly, while pipe2 returns -1 and sets
// errno. A positive result is therefore used as is, and -1 falls back to errno.
void check(int result, const char* what) {
  if (result != 0) {
    throw std::system_error(result > 0 ? result : errno, std::generic_category(), what);
  }
}

// O_CLOEXEC keeps the parent's pipe ends out of the child. Only the copies dup2 places on 0, 1 and
// 2 survive the spawn, because such a copy does not carry the flag.
struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { check(pipe2(fds, O_CLOEXEC), "pipe2"); }
  ~Pipe() {
    closeEnd(0);
    closeEnd(1);
  }
  void closeEnd(int end) {
    if (fds[end] >= 0) {
      close(fds[end]);
      fds[end] = -1;
    }
  }
};

BinaryRun spawnAndWait(const std::vector<std::string>& arguments, const std::string& input,
                       const std::string* standardOutput, int keepInputOpenSeconds) {
  const char* binary = std::getenv("TAVRO_MCP_BINARY");
  if (binary == nullptr || *binary == '\0') {
    throw std::runtime_error("TAVRO_MCP_BINARY is not set");
  }
  // A closed stdin pipe must not kill the test when the child exits before reading it all.
  signal(SIGPIPE, SIG_IGN);

  Pipe in, out, err;
  posix_spawn_file_actions_t actions;
  check(posix_spawn_file_actions_init(&actions), "posix_spawn_file_actions_init");
  posix_spawn_file_actions_adddup2(&actions, in.fds[0], 0);
  if (standardOutput != nullptr) {
    posix_spawn_file_actions_addopen(&actions, 1, standardOutput->c_str(), O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&actions, out.fds[1], 1);
  }
  posix_spawn_file_actions_adddup2(&actions, err.fds[1], 2);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(binary));
  for (const auto& argument : arguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, binary, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  check(spawned, "posix_spawn");
  // Dropping the child's ends lets the child's exit show up as end of file on out and err. When
  // stdout goes to a file, its pipe is unused and is closed at once.
  in.closeEnd(0);
  out.closeEnd(1);
  err.closeEnd(1);
  if (standardOutput != nullptr) out.closeEnd(0);

  BinaryRun run;
  std::size_t written = 0;
  const auto closeInputAt = std::chrono::steady_clock::now() + std::chrono::seconds(keepInputOpenSeconds);
  const auto inputDone = [&] { return written == input.size(); };
  if (input.empty() && keepInputOpenSeconds <= 0) {
    in.closeEnd(1);
  }
  while (out.fds[0] >= 0 || err.fds[0] >= 0) {
    // closeInputAt is measured from just after the spawn, so with keepInputOpenSeconds 5 stdin
    // closes about five seconds after the spawn, once all input has been written.
    if (in.fds[1] >= 0 && inputDone() && std::chrono::steady_clock::now() >= closeInputAt) in.closeEnd(1);
    // poll ignores a descriptor of -1, so stdin drops out once it is fully written, and a closed
    // output end drops out the same way.
    pollfd fds[3] = {{out.fds[0], POLLIN, 0}, {err.fds[0], POLLIN, 0}, {inputDone() ? -1 : in.fds[1], POLLOUT, 0}};
    // While stdin waits for its close time, poll wakes every 100 ms to check the clock; otherwise
    // it blocks until a descriptor is ready.
    if (poll(fds, 3, in.fds[1] >= 0 && inputDone() ? 100 : -1) < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "poll");
    }
    if (fds[2].revents & (POLLOUT | POLLERR | POLLHUP)) {
      const ssize_t n = write(in.fds[1], input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      // A failed write, such as EPIPE after the child exits (SIGPIPE is ignored), counts all input
      // as sent and closes stdin.
      if (n < 0) {
        written = input.size();
        in.closeEnd(1);
      } else if (inputDone() && keepInputOpenSeconds <= 0) {
        in.closeEnd(1);
      }
    }
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      Pipe& pipe = i == 0 ? out : err;
      std::string& sink = i == 0 ? run.out : run.err;
      char buffer[65536];
      const ssize_t n = read(pipe.fds[0], buffer, sizeof buffer);
      if (n > 0) {
        sink.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        pipe.closeEnd(0);
      }
    }
  }
  in.closeEnd(1);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "waitpid");
  }
  // A child killed by a signal reports 128 plus the signal number; for example, SIGKILL gives 137.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

}  // namespace

BinaryRun runBinary(const std::vector<std::string>& arguments, const std::string& input, int keepInputOpenSeconds) {
  return spawnAndWait(arguments, input, nullptr, keepInputOpenSeconds);
}

BinaryRun runBinaryWritingTo(const std::vector<std::string>& arguments, const std::string& standardOutput) {
  return spawnAndWait(arguments, "", &standardOutput, 0);
}

}  // namespace tavro::test
