/*
 * Exercises the platform file helpers on real files in a per-test temporary home. It covers
 * directory creation with exact modes, atomic file replacement, and opens that refuse symlinks,
 * FIFOs, folders or extra hard links. It also covers no-replace renames, removal, bounded and
 * whole reads and writes, and the move-only FileDescriptor. Failure cases check the errno that
 * FileSystemError carries. Ownership checks are skipped unless the test runs as root, the only
 * user able to give an entry another owner.
 */
#include "platform/Files.h"

#include "tests/support/FileMode.h"
#include "tests/support/TempHome.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace tavro::platform {
namespace {

namespace fs = std::filesystem;

using test::modeOf;

// Reads the whole file as bytes, and a missing file yields an empty string because the stream just
// fails.
std::string contentOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// directory_iterator skips "." and "..", so the count shows whether anything, such as a stray
// temporary file, was left beside the real entries.
int entryCount(const fs::path& folder) {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++count;
  return count;
}

// Sets the umask for one test and restores it.
class ScopedUmask {
 public:
  // umask returns the mask it replaces, which is kept for the destructor. The mask is process-wide
  // and would otherwise carry into later tests.
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }

 private:
  mode_t previous_;
};

class FilesTest : public ::testing::Test {
 protected:
  test::TempHome home_;
  fs::path dir_ = home_.root() / "work";
  // Each test gets its own work folder inside its own TempHome.
  void SetUp() override { fs::create_directories(dir_); }
};

// Under umask 077, a plain mkdir with 0750 would give 0700, so a result of 0750 shows the mode is
// set explicitly. The pre-existing folder keeps its 0755.
TEST_F(FilesTest, CreateDirectoriesGivesNewFoldersTheExactModeAndLeavesExistingOnes) {
  ScopedUmask mask(077);
  fs::create_directory(dir_ / "existing");
  fs::permissions(dir_ / "existing", fs::perms(0755));

  createDirectories(dir_ / "existing" / "a" / "b", 0750);
  EXPECT_EQ(modeOf(dir_ / "existing"), 0755u);
  EXPECT_EQ(modeOf(dir_ / "existing" / "a"), 0750u);
  EXPECT_EQ(modeOf(dir_ / "existing" / "a" / "b"), 0750u);

  createDirectories(dir_ / "existing" / "a" / "b", 0700);  // already there: nothing changes
  EXPECT_EQ(modeOf(dir_ / "existing" / "a" / "b"), 0750u);

  createDirectories(dir_ / "other" / "write-only", 0300);  // a mode that cannot be read
  EXPECT_EQ(modeOf(dir_ / "other" / "write-only"), 0300u);
}

// A file at the target itself throws, and a file standing as a parent gives ENOTDIR.
TEST_F(FilesTest, CreateDirectoriesFailsWhenAFileStandsInTheWay) {
  std::ofstream(dir_ / "file") << "x";
  EXPECT_THROW(createDirectories(dir_ / "file", 0700), FileSystemError);
  try {
    createDirectories(dir_ / "file" / "below", 0700);
    FAIL() << "expected FileSystemError";
  } catch (const FileSystemError& error) {
    EXPECT_EQ(error.errorNumber(), ENOTDIR);
  }
}

TEST_F(FilesTest, CreateDirectoriesFollowsASymlinkedParent) {
  fs::create_directory(dir_ / "real");
  fs::create_directory_symlink(dir_ / "real", dir_ / "link");
  createDirectories(dir_ / "link" / "child", 0700);
  EXPECT_TRUE(fs::is_directory(dir_ / "real" / "child"));
}

// The second write is large and lowers the mode to 0600. A single entry in the folder shows no
// temporary file was left beside it.
TEST_F(FilesTest, AtomicWriteReplacesContentWithTheModeAndLeavesNoTemporaryFile) {
  ScopedUmask mask(077);
  const fs::path file = dir_ / "settings.json";
  atomicWriteFile(file, "first", 0644);
  EXPECT_EQ(contentOf(file), "first");
  EXPECT_EQ(modeOf(file), 0644u);

  atomicWriteFile(file, std::string(200000, 'x'), 0600);
  EXPECT_EQ(contentOf(file), std::string(200000, 'x'));
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(entryCount(dir_), 1);
}

// The link's name ends up as a regular file holding the new text, while the file the link pointed
// to keeps its content.
TEST_F(FilesTest, AtomicWriteReplacesASymlinkInsteadOfWritingThroughIt) {
  const fs::path target = dir_ / "target";
  std::ofstream(target) << "untouched";
  fs::create_symlink(target, dir_ / "link");
  atomicWriteFile(dir_ / "link", "new", 0600);
  EXPECT_EQ(contentOf(target), "untouched");
  EXPECT_FALSE(fs::is_symlink(dir_ / "link"));
  EXPECT_EQ(contentOf(dir_ / "link"), "new");
}

TEST_F(FilesTest, FailedAtomicWriteKeepsTheOldContentAndRemovesItsTemporaryFile) {
  // A folder at the destination makes the rename fail after the temporary file was written.
  fs::create_directory(dir_ / "occupied");
  std::ofstream(dir_ / "occupied" / "keep") << "old";
  EXPECT_THROW(atomicWriteFile(dir_ / "occupied", "new", 0600), FileSystemError);
  EXPECT_EQ(contentOf(dir_ / "occupied" / "keep"), "old");
  // One entry left means the temporary file written beside the destination was removed after the
  // failed rename.
  EXPECT_EQ(entryCount(dir_), 1);

  // A missing parent folder also throws rather than creating it.
  EXPECT_THROW(atomicWriteFile(dir_ / "missing" / "file", "new", 0600), FileSystemError);
}

// O_NOFOLLOW on a symlink fails with ELOOP, and the error carries the path that was opened. A
// successful open has FD_CLOEXEC set although the flags never asked for it.
TEST_F(FilesTest, OpenFileRefusesSymlinksWithNoFollowAndClosesOnExec) {
  std::ofstream(dir_ / "target") << "x";
  fs::create_symlink(dir_ / "target", dir_ / "link");
  try {
    openFile(dir_ / "link", O_RDONLY | O_NOFOLLOW);
    FAIL() << "expected FileSystemError";
  } catch (const FileSystemError& error) {
    EXPECT_EQ(error.errorNumber(), ELOOP);
    EXPECT_EQ(error.path(), dir_ / "link");
  }
  FileDescriptor fd = openFile(dir_ / "target", O_RDONLY | O_NOFOLLOW);
  EXPECT_TRUE(fcntl(fd.get(), F_GETFD) & FD_CLOEXEC);
}

// What stands at the target when a move begins (another opener's new file) must survive it.
TEST_F(FilesTest, RenameWithoutReplacingNeverOverwritesTheTarget) {
  std::ofstream(dir_ / "from") << "moved";
  std::ofstream(dir_ / "taken") << "kept";
  try {
    // A taken target fails with EEXIST and both files keep their content. createHardLink likewise
    // refuses an existing name and reports the new name as the error's path.
    renameWithoutReplacing(dir_ / "from", dir_ / "taken");
    FAIL() << "expected FileSystemError";
  } catch (const FileSystemError& error) {
    EXPECT_EQ(error.errorNumber(), EEXIST);
  }
  EXPECT_EQ(contentOf(dir_ / "taken"), "kept");
  EXPECT_EQ(contentOf(dir_ / "from"), "moved");

  renameWithoutReplacing(dir_ / "from", dir_ / "free");
  EXPECT_EQ(contentOf(dir_ / "free"), "moved");
  EXPECT_FALSE(pathExists(dir_ / "from"));

  try {
    createHardLink(dir_ / "free", dir_ / "taken");
    FAIL() << "expected FileSystemError";
  } catch (const FileSystemError& error) {
    EXPECT_EQ(error.errorNumber(), EEXIST);
    EXPECT_EQ(error.path(), dir_ / "taken");
  }
}

// removeFile unlinks the symlink, not its target, and returns false once the name is gone. It
// accepts a name relative to a folder descriptor and throws on a folder instead of removing it.
TEST_F(FilesTest, RemoveFileRemovesTheNameItselfAndReportsWhatWasThere) {
  std::ofstream(dir_ / "target") << "kept";
  fs::create_symlink(dir_ / "target", dir_ / "link");
  fs::create_directory(dir_ / "folder");
  std::ofstream(dir_ / "folder" / "inside") << "x";

  EXPECT_TRUE(removeFile(AT_FDCWD, dir_ / "link"));
  EXPECT_EQ(contentOf(dir_ / "target"), "kept");
  EXPECT_FALSE(removeFile(AT_FDCWD, dir_ / "link"));
  FileDescriptor folder = openFile(dir_ / "folder", O_RDONLY | O_DIRECTORY);
  EXPECT_TRUE(removeFile(folder.get(), "inside"));
  EXPECT_FALSE(pathExists(dir_ / "folder" / "inside"));
  EXPECT_THROW(removeFile(AT_FDCWD, dir_ / "folder"), FileSystemError);
  EXPECT_TRUE(pathExists(dir_ / "folder"));
}

// Reads continue from the descriptor's offset: 4 of 10 bytes, then the remaining 6 though 100 were
// asked, then empty at the end.
TEST_F(FilesTest, ReadAtMostStopsAtTheCountOrTheEnd) {
  std::ofstream(dir_ / "file") << "0123456789";
  FileDescriptor fd = openFile(dir_ / "file", O_RDONLY);
  EXPECT_EQ(readAtMost(fd.get(), 4, dir_ / "file"), "0123");
  EXPECT_EQ(readAtMost(fd.get(), 100, dir_ / "file"), "456789");
  EXPECT_EQ(readAtMost(fd.get(), 100, dir_ / "file"), "");
}

// A dangling symlink counts as present because the entry itself is checked, not its target.
// ENOTDIR counts as absent, like ENOENT, while other errors such as ENAMETOOLONG for a
// 5000-character name are thrown.
TEST_F(FilesTest, PathExistsSeesTheEntryItselfAndTreatsAMissingParentAsAbsent) {
  std::ofstream(dir_ / "file") << "x";
  fs::create_symlink(dir_ / "gone", dir_ / "dangling");
  EXPECT_TRUE(pathExists(dir_ / "file"));
  EXPECT_TRUE(pathExists(dir_ / "dangling"));
  EXPECT_FALSE(pathExists(dir_ / "missing"));
  EXPECT_FALSE(pathExists(dir_ / "file" / "below"));  // ENOTDIR
  try {
    pathExists(fs::path(std::string(5000, 'a')));
    ADD_FAILURE() << "no error for an over-long name";
  } catch (const FileSystemError& error) {
    EXPECT_EQ(error.errorNumber(), ENAMETOOLONG);
  }
}

// A folder is refused with EINVAL. Only root can give a file to another user, so the rest is
// skipped otherwise.
TEST_F(FilesTest, RegularFileAndOwnerChecks) {
  std::ofstream(dir_ / "file") << "x";
  FileDescriptor file = openFile(dir_ / "file", O_RDONLY);
  EXPECT_NO_THROW(requireRegularFileOwnedByUser(file.get(), dir_ / "file"));

  FileDescriptor folder = openFile(dir_, O_RDONLY | O_DIRECTORY);
  try {
    requireRegularFileOwnedByUser(folder.get(), dir_);
    FAIL() << "expected FileSystemError";
  } catch (const FileSystemError& error) {
    EXPECT_EQ(error.errorNumber(), EINVAL);
  }

  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file another owner";
  ASSERT_EQ(::chown((dir_ / "file").c_str(), 65534, 65534), 0);
  try {
    requireRegularFileOwnedByUser(file.get(), dir_ / "file");
    FAIL() << "expected FileSystemError";
  } catch (const FileSystemError& error) {
    EXPECT_EQ(error.errorNumber(), EACCES);
  }
}

// What another party may plant at a path we append to: none of it may redirect or stall us.
TEST_F(FilesTest, OpenOwnedRegularFileRefusesWhatCouldRedirectOrStallTheCaller) {
  std::ofstream(dir_ / "target") << "kept";
  fs::create_symlink(dir_ / "target", dir_ / "link");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir_ / "folder");
  std::ofstream(dir_ / "linked") << "x";
  fs::create_hard_link(dir_ / "linked", dir_ / "second-name");

  // The FIFO cases differ by access mode. Write-only without a reader fails in open itself, while
  // read-write opens and is refused afterwards as not a regular file. Two names are refused only
  // when exactly one link is required.
  const struct {
    const char* name;
    int flags;
    HardLinks links;
    int errorNumber;
  } cases[] = {
      {"link", O_WRONLY | O_APPEND | O_CREAT, HardLinks::any, ELOOP},
      {"fifo", O_WRONLY | O_APPEND | O_CREAT, HardLinks::any, ENXIO},  // no reader: fails at once
      {"fifo", O_RDWR | O_APPEND | O_CREAT, HardLinks::any, EINVAL},   // opens, then refused
      {"folder", O_RDONLY, HardLinks::any, EINVAL},
      {"linked", O_RDWR | O_APPEND, HardLinks::exactlyOne, EMLINK},
  };
  for (const auto& c : cases) {
    try {
      openOwnedRegularFile(AT_FDCWD, dir_ / c.name, c.flags, 0600, c.links);
      ADD_FAILURE() << c.name << ": expected FileSystemError";
    } catch (const FileSystemError& error) {
      EXPECT_EQ(error.errorNumber(), c.errorNumber) << c.name;
    }
  }
  // The symlink case must not have written through to its target.
  EXPECT_EQ(contentOf(dir_ / "target"), "kept");
  // With the default link policy, the same two-name file opens.
  EXPECT_NO_THROW(openOwnedRegularFile(AT_FDCWD, dir_ / "linked", O_RDWR | O_APPEND));

  // A name relative to a folder descriptor, created with the given mode.
  FileDescriptor folder = openFile(dir_ / "folder", O_RDONLY | O_DIRECTORY);
  {
    ScopedUmask mask(0);
    // Umask 0 lets the mode argument reach the file unchanged, so the 0600 checked below comes
    // from this call.
    FileDescriptor created = openOwnedRegularFile(folder.get(), "new", O_RDWR | O_CREAT, 0600);
    EXPECT_GE(::fcntl(created.get(), F_GETFD) & FD_CLOEXEC, 1);
  }
  EXPECT_EQ(modeOf(dir_ / "folder" / "new"), 0600u);

  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file another owner";
  ASSERT_EQ(::chown((dir_ / "target").c_str(), 65534, 65534), 0);
  try {
    openOwnedRegularFile(AT_FDCWD, dir_ / "target", O_WRONLY | O_APPEND);
    FAIL() << "expected FileSystemError";
  } catch (const FileSystemError& error) {
    EXPECT_EQ(error.errorNumber(), EACCES);
  }
}

// A folder whose entries we create and remove: a link or a file planted in its place is refused.
TEST_F(FilesTest, OpenOwnedFolderRefusesAnythingButTheUsersOwnFolder) {
  fs::create_directory(dir_ / "folder");
  fs::create_directory_symlink(dir_ / "folder", dir_ / "link");
  std::ofstream(dir_ / "file") << "x";
  // A symlink to a folder, a regular file and a missing name all throw. Only a real folder of the
  // user opens, with close-on-exec.
  for (const char* name : {"link", "file", "missing"}) {
    EXPECT_THROW(openOwnedFolder(dir_ / name), FileSystemError) << name;
  }
  FileDescriptor folder = openOwnedFolder(dir_ / "folder");
  EXPECT_GE(::fcntl(folder.get(), F_GETFD) & FD_CLOEXEC, 1);

  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder another owner";
  ASSERT_EQ(::chown((dir_ / "folder").c_str(), 65534, 65534), 0);
  try {
    openOwnedFolder(dir_ / "folder");
    FAIL() << "expected FileSystemError";
  } catch (const FileSystemError& error) {
    EXPECT_EQ(error.errorNumber(), EACCES);
  }
}

TEST_F(FilesTest, WriteAllAndReadAllMoveWholeContentsThroughAPipe) {
  // A pipe holds less than the payload and hands it over in pieces, which naive loops lose.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  FileDescriptor readEnd(fds[0]);
  FileDescriptor writeEnd(fds[1]);
  std::string payload;
  // 300000 bytes exceeds what a pipe buffers, so writeAll blocks until the reader drains it, which
  // is why it runs on its own thread.
  for (int i = 0; i < 300000; ++i) payload += static_cast<char>('a' + i % 26);
  std::thread writer([&] {
    writeAll(writeEnd.get(), payload, "pipe");
    // Closing the write end gives readAll its end of file, and without it the read would never
    // return.
    writeEnd.reset();
  });
  const std::string received = readAll(readEnd.get(), "pipe");
  writer.join();
  EXPECT_EQ(received, payload);
}

// Moving leaves the source invalid and hands over the same number, and move-assigning into third
// keeps the descriptor open. Leaving the scope closes it once, after which fcntl reports EBADF.
TEST_F(FilesTest, FileDescriptorClosesExactlyOnceAcrossMoves) {
  std::ofstream(dir_ / "file") << "x";
  int raw = -1;
  {
    FileDescriptor first = openFile(dir_ / "file", O_RDONLY);
    raw = first.get();
    FileDescriptor second = std::move(first);
    EXPECT_FALSE(first.valid());  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(second.get(), raw);
    FileDescriptor third;
    third = std::move(second);
    EXPECT_NE(::fcntl(raw, F_GETFD), -1);
  }
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
}  // namespace tavro::platform
