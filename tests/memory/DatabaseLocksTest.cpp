#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>

#include "memory/ConversationStore.h"
#include "tests/support/TempHome.h"

namespace tavro::memory {
namespace {

// The range of a database file in which SQLite's connections hold their shared locks. In WAL mode
// every open connection keeps one there, which is how a closing connection knows whether it is
// the last and may checkpoint and delete the WAL.
constexpr off_t kSharedFirst = 0x40000002;
constexpr off_t kSharedSize = 510;

// Whether another process sees a lock in the shared range of `path`. Asked from a child, since a
// process never sees its own POSIX locks.
bool sharedLockSeenFromAnotherProcess(const std::filesystem::path& path) {
  const pid_t child = fork();
  if (child == 0) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = kSharedFirst;
    probe.l_len = kSharedSize;
    const bool locked = fd >= 0 && ::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
    ::_exit(locked ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Opening a store reads the start of the database file; doing so through a descriptor of our own
// and closing it would silently drop the locks the other connections of this process hold. Then
// another process closing its last connection would take itself for the last user, checkpoint and
// delete the WAL under our open connections.
TEST(DatabaseLocksTest, OpeningAndClosingStoresKeepsTheLocksOfOtherOpenConnections) {
  test::TempHome home;
  ConversationStore::open(std::nullopt, /*readOnly=*/false);
  auto holder = ConversationStore::open(std::nullopt, /*readOnly=*/true);
  holder->connection().query("SELECT count(*) FROM conversations");
  ASSERT_TRUE(sharedLockSeenFromAnotherProcess(home.databasePath()));

  ConversationStore::open(std::nullopt, /*readOnly=*/true);
  ConversationStore::open(std::nullopt, /*readOnly=*/false);
  EXPECT_TRUE(sharedLockSeenFromAnotherProcess(home.databasePath()));
}

}  // namespace
}  // namespace tavro::memory
