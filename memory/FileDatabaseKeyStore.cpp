#include "memory/FileDatabaseKeyStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/Random.h"

namespace tavro::memory {

namespace {

using platform::FileSystemError;

// Removes the temporary file on every path out of storeKey.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::filesystem::path path) : path_(std::move(path)) {}
  ~TemporaryFile() {
    try {
      platform::removeFile(AT_FDCWD, path_);
    } catch (...) {
      // A stray temporary file is harmless; the key is what matters.
    }
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets `mode` on the folder unless it has it already (a folder on a read-only file system that is
// already right is fine).
void restrictFolder(const std::filesystem::path& folder, mode_t mode) {
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) throw FileSystemError("stat", folder, errno);
  if ((info.st_mode & 07777) != mode && ::chmod(folder.c_str(), mode) != 0) {
    throw FileSystemError("chmod", folder, errno);
  }
}

}  // namespace

std::filesystem::path FileDatabaseKeyStore::defaultKeyFile() {
  return platform::stateDirectory() / "Tavro" / "keychain" / "norvane.conversation-database" / "sqlcipher-key";
}

std::filesystem::path FileDatabaseKeyStore::keyFile() const { return keyFile_ ? *keyFile_ : defaultKeyFile(); }

void FileDatabaseKeyStore::restrictKeyFolders(const std::filesystem::path& path) const {
  // A key file is only as private as its folders: a copy, a restore or an older version may have
  // left them open to other users.
  restrictFolder(path.parent_path(), 0700);
  // At the default location the folder above ("keychain") holds only keys too; above that (the
  // state folder's Tavro/) lie other files that are not the key store's to restrict.
  if (!keyFile_) restrictFolder(path.parent_path().parent_path(), 0700);
}

std::optional<std::string> FileDatabaseKeyStore::loadKey() {
  std::filesystem::path path = keyFile();
  platform::FileDescriptor fd;
  try {
    fd = platform::openOwnedRegularFile(AT_FDCWD, path, O_RDONLY);
  } catch (const FileSystemError& error) {
    // Only a missing file means "no key": any other failure must not lead to a second key.
    if (error.errorNumber() == ENOENT) return std::nullopt;
    throw;
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) throw FileSystemError("fstat", path, errno);
  // The key protects every conversation: a file left readable by others is restricted before use.
  if ((info.st_mode & 07777) != 0600 && ::fchmod(fd.get(), 0600) != 0) throw FileSystemError("fchmod", path, errno);
  restrictKeyFolders(path);
  return platform::readAll(fd.get(), path);
}

void FileDatabaseKeyStore::storeKey(const std::string& key) {
  std::filesystem::path path = keyFile();
  std::filesystem::path folder = path.parent_path();
  platform::createDirectories(folder, 0700);
  // Folders that were there already keep their mode through createDirectories.
  restrictKeyFolders(path);

  TemporaryFile temporary(folder / ("." + path.filename().string() + "." + platform::randomHex(8) + ".tmp"));
  {
    platform::FileDescriptor fd =
        platform::openFile(temporary.path(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (::fchmod(fd.get(), 0600) != 0) throw FileSystemError("fchmod", temporary.path(), errno);
    platform::writeAll(fd.get(), key, temporary.path());
    if (::fsync(fd.get()) != 0) throw FileSystemError("fsync", temporary.path(), errno);
  }
  // A hard link never replaces an existing name, so two processes racing here end with one key.
  try {
    platform::createHardLink(temporary.path(), path);
  } catch (const FileSystemError& error) {
    if (error.errorNumber() == EEXIST) throw DatabaseKeyStoreError::duplicateItem();
    throw;
  }
  platform::fsyncFolder(folder);
}

}  // namespace tavro::memory
