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
  ~TemporaryFile() { ::unlink(path_.c_str()); }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace

std::filesystem::path FileDatabaseKeyStore::defaultKeyFile() {
  return platform::stateDirectory() / "Tavro" / "keychain" / "norvane.conversation-database" / "sqlcipher-key";
}

std::filesystem::path FileDatabaseKeyStore::keyFile() const { return keyFile_ ? *keyFile_ : defaultKeyFile(); }

std::optional<std::string> FileDatabaseKeyStore::loadKey() {
  std::filesystem::path path = keyFile();
  platform::FileDescriptor fd;
  try {
    // O_NONBLOCK: a FIFO at this path must reach the regular-file check instead of hanging open(2).
    fd = platform::openFile(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  } catch (const FileSystemError& error) {
    // Only a missing file means "no key": any other failure must not lead to a second key.
    if (error.errorNumber() == ENOENT) return std::nullopt;
    throw;
  }
  platform::requireRegularFileOwnedByUser(fd.get(), path);
  return platform::readAll(fd.get(), path);
}

void FileDatabaseKeyStore::storeKey(const std::string& key) {
  std::filesystem::path path = keyFile();
  std::filesystem::path folder = path.parent_path();
  platform::createDirectories(folder, 0700);

  TemporaryFile temporary(folder / ("." + path.filename().string() + "." + platform::randomHex(8) + ".tmp"));
  {
    platform::FileDescriptor fd =
        platform::openFile(temporary.path(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (::fchmod(fd.get(), 0600) != 0) throw FileSystemError("fchmod", temporary.path(), errno);
    platform::writeAll(fd.get(), key, temporary.path());
    if (::fsync(fd.get()) != 0) throw FileSystemError("fsync", temporary.path(), errno);
  }
  // link() never replaces an existing name, so two processes racing here end with one key.
  if (::link(temporary.path().c_str(), path.c_str()) != 0) {
    int error = errno;
    if (error == EEXIST) throw DatabaseKeyStoreError::duplicateItem();
    throw FileSystemError("link", path, error);
  }
  platform::fsyncFolder(folder);
}

}  // namespace tavro::memory
