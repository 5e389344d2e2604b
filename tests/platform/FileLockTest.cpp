#include "platform/FileLock.h"

#include "tests/support/TempHome.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

namespace tavro::platform {
namespace {

using std::chrono::milliseconds;

constexpr LockBackoff kBackoff{.firstNap = milliseconds(1), .longestNap = milliseconds(5)};

class FileLockTest : public ::testing::Test {
 protected:
  FileDescriptor openLockFile() const { return openFile(path_, O_RDWR | O_CREAT, 0600); }

  test::TempHome home_;
  std::filesystem::path path_ = home_.root() / "file.lock";
};

TEST_F(FileLockTest, AnotherOpenWaitsForTheHolderAndGivesUpAtTheDeadline) {
  std::optional<FileLock> held = FileLock::acquireWithin(openLockFile(), milliseconds(0), kBackoff, path_);
  ASSERT_TRUE(held);
  // The same process through a second open counts as another holder.
  EXPECT_FALSE(FileLock::acquireWithin(openLockFile(), milliseconds(20), kBackoff, path_));

  // A waiter gets the lock once the holder lets go during its wait.
  std::thread holder([&] {
    std::this_thread::sleep_for(milliseconds(30));
    held.reset();
  });
  std::optional<FileLock> waiter = FileLock::acquireWithin(openLockFile(), milliseconds(10000), kBackoff, path_);
  holder.join();
  ASSERT_TRUE(waiter);

  // Moving a lock over another releases the one it replaces.
  std::optional<FileLock> other;
  std::thread blocked([&] { other.emplace(FileLock::acquire(openLockFile(), path_)); });
  *waiter = FileLock::acquire(openFile(home_.root() / "second.lock", O_RDWR | O_CREAT, 0600), path_);
  blocked.join();
  EXPECT_TRUE(other);
}

// A copy of the descriptor, as a fork leaves in a child, must not keep the lock once it is released.
TEST_F(FileLockTest, ReleaseUnlocksEvenWhileACopyOfTheDescriptorStaysOpen) {
  std::optional<FileLock> held = FileLock::acquireWithin(openLockFile(), milliseconds(0), kBackoff, path_);
  ASSERT_TRUE(held);
  FileDescriptor copy(::dup(held->fd()));
  held.reset();
  EXPECT_TRUE(FileLock::acquireWithin(openLockFile(), milliseconds(0), kBackoff, path_));
}

TEST_F(FileLockTest, AFailureOtherThanATakenLockIsThrownNotWaitedOut) {
  EXPECT_THROW(FileLock::acquireWithin(FileDescriptor(), milliseconds(10000), kBackoff, path_), FileSystemError);
  EXPECT_THROW(FileLock::acquire(FileDescriptor(), path_), FileSystemError);
}

}  // namespace
}  // namespace tavro::platform
