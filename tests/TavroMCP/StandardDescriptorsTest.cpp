#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/TempHome.h"

namespace tavro::server {
namespace {

// Launched with standard error closed, the server must not hand descriptor 2 to one of its own
// files: a diagnostic line would then land in that file.
TEST(StandardDescriptorsTest, AClosedStandardErrorIsParkedOnDevNull) {
  test::TempHome home;
  const char* binary = std::getenv("TAVRO_MCP_BINARY");
  ASSERT_NE(binary, nullptr);
  signal(SIGPIPE, SIG_IGN);

  int toChild[2], fromChild[2];
  ASSERT_EQ(pipe(toChild), 0);
  ASSERT_EQ(pipe(fromChild), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(toChild[0], 0);
    dup2(fromChild[1], 1);
    close(2);
    for (int fd : {toChild[0], toChild[1], fromChild[0], fromChild[1]}) close(fd);
    execl(binary, binary, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(toChild[0]);
  close(fromChild[1]);

  const std::string ping = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n";
  ASSERT_EQ(write(toChild[1], ping.data(), ping.size()), static_cast<ssize_t>(ping.size()));
  // Once the ping is answered the process is past its start-up.
  std::string reply;
  char buffer[256];
  while (reply.find('\n') == std::string::npos) {
    pollfd pfd{fromChild[0], POLLIN, 0};
    ASSERT_GT(poll(&pfd, 1, 300'000), 0) << "the server never answered";
    const ssize_t n = read(fromChild[0], buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  std::error_code error;
  const auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/2", error);
  close(toChild[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  close(fromChild[0]);

  ASSERT_FALSE(error) << error.message();
  EXPECT_EQ(target, "/dev/null");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace tavro::server
