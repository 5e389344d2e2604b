/*
 * Wraps POSIX file calls so that a failure becomes a FileSystemError carrying the operation, the
 * path and errno, while the open, read, write and fsync loops retry EINTR. FileDescriptor owns
 * what openFile and openOwnedRegularFile return and closes it when it goes out of scope, so a
 * throw between opening and checking leaks nothing. The openers that check type and owner do so
 * with fstat on the descriptor already open, so the verdict is about the file actually opened.
 * atomicWriteFile chains openFile, writeAll, fsyncOrThrow, rename and fsyncFolder to replace a
 * file whole.
 */
#include "platform/Files.h"

#include "platform/Random.h"

#include <fcntl.h>
#include <poll.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace tavro::platform {

namespace {

// Builds the what() text as "operation path: strerror", leaving out the path and its space when
// the path is empty, as homeDirectory passes; e.g. "open /tmp/x: No such file or directory".
std::string describe(const std::string& operation, const std::filesystem::path& path, int errorNumber) {
  std::string text = operation;
  if (!path.empty()) text += " " + path.string();
  text += ": ";
  text += std::strerror(errorNumber);
  return text;
}

void fsyncOrThrow(int fd, const std::filesystem::path& path) {
  // Only EINTR is retried; any other errno, EINVAL included, throws, whereas fsyncFolder accepts
  // EINVAL.
  while (::fsync(fd) != 0) {
    if (errno != EINTR) throw FileSystemError("fsync", path, errno);
  }
}

void ensureFolder(const std::filesystem::path& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) == 0) {
    // mkdir's mode is narrowed by the umask; set the exact one on what we just made. (Not through
    // a descriptor: a mode without read permission, such as 0300, could not be opened.)
    if (::chmod(path.c_str(), mode) != 0) throw FileSystemError("chmod", path, errno);
    return;
  }
  // Saved before stat overwrites errno. When stat also fails, an EEXIST from mkdir is replaced by
  // stat's errno (a dangling symbolic link gives EEXIST from mkdir but ENOENT from stat); any
  // other mkdir errno is kept.
  const int mkdirError = errno;
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
    // stat follows symbolic links, so a link to a folder is accepted as that folder and left as it
    // is.
    if (S_ISDIR(info.st_mode)) return;
    throw FileSystemError("mkdir", path, ENOTDIR);
  }
  throw FileSystemError("mkdir", path, mkdirError == EEXIST ? errno : mkdirError);
}

struct stat statusOf(int fd, const std::filesystem::path& pathForErrors) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) throw FileSystemError("fstat", pathForErrors, errno);
  return info;
}

void requireOwnedByUser(const struct stat& info, const std::filesystem::path& pathForErrors) {
  if (info.st_uid != ::geteuid()) throw FileSystemError("not owned by the user", pathForErrors, EACCES);
}

void requireRegularFile(const struct stat& info, const std::filesystem::path& pathForErrors) {
  if (!S_ISREG(info.st_mode)) throw FileSystemError("not a regular file", pathForErrors, EINVAL);
}

}  // namespace

FileSystemError::FileSystemError(std::string operation, std::filesystem::path path, int errorNumber)
    : std::runtime_error(describe(operation, path, errorNumber)),
      operation_(std::move(operation)),
      path_(std::move(path)),
      errorNumber_(errorNumber) {}

FileDescriptor::FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

FileDescriptor::~FileDescriptor() { reset(); }

int FileDescriptor::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void FileDescriptor::reset(int fd) {
  // close(2) is not retried: on Linux the descriptor is gone even when it reports EINTR.
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

FileDescriptor openFile(const std::filesystem::path& path, int flags, mode_t mode) {
  for (;;) {
    // O_CLOEXEC is always added so a program started through exec never inherits the descriptor;
    // mode matters only with O_CREAT.
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return FileDescriptor(fd);
    if (errno != EINTR) throw FileSystemError("open", path, errno);
  }
}

FileDescriptor openRegularFileForReading(const std::filesystem::path& path) {
  FileDescriptor fd = openFile(path, O_RDONLY | O_NONBLOCK);
  struct stat info {};
  // The descriptor keeps O_NONBLOCK after this check, so reads on it behave as non-blocking.
  if (::fstat(fd.get(), &info) != 0) throw FileSystemError("fstat", path, errno);
  if (!S_ISREG(info.st_mode)) throw FileSystemError("not a regular file", path, EINVAL);
  return fd;
}

void createDirectories(const std::filesystem::path& path, mode_t mode) {
  if (path.empty()) throw FileSystemError("mkdir", path, ENOENT);
  std::filesystem::path current;
  // Walks the normalized path one part at a time: "/a/./b/" normalizes to "/a/b/" with parts "/",
  // "a", "b", "", so current grows "/", "/a", "/a/b" and ensureFolder runs for "/a" and "/a/b"
  // only; the root, the empty trailing part, a lone "." and the leading ".." that normalization
  // keeps are skipped.
  for (const auto& part : path.lexically_normal()) {
    current /= part;
    if (part.empty() || part == current.root_path() || part == "." || part == "..") continue;
    ensureFolder(current, mode);
  }
}

bool pathExists(const std::filesystem::path& path) {
  struct stat info {};
  // lstat does not follow the last component, which is why a dangling link counts; ENOTDIR means a
  // parent component is not a folder.
  if (::lstat(path.c_str(), &info) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  throw FileSystemError("lstat", path, errno);
}

void requireRegularFileOwnedByUser(int fd, const std::filesystem::path& pathForErrors) {
  const struct stat info = statusOf(fd, pathForErrors);
  requireRegularFile(info, pathForErrors);
  requireOwnedByUser(info, pathForErrors);
}

FileDescriptor openOwnedFolder(const std::filesystem::path& path) {
  FileDescriptor fd = openFile(path, O_RDONLY | O_NOFOLLOW | O_DIRECTORY);
  // O_NOFOLLOW refuses only a link as the last component; links among the parent folders are still
  // followed.
  requireOwnedByUser(statusOf(fd.get(), path), path);
  return fd;
}

FileDescriptor openOwnedRegularFile(int directory, const std::filesystem::path& path, int flags, mode_t mode,
                                    HardLinks links, Owners owners) {
  FileDescriptor fd;
  for (;;) {
    const int opened = ::openat(directory, path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
    if (opened >= 0) {
      fd.reset(opened);
      break;
    }
    if (errno != EINTR) throw FileSystemError("open", path, errno);
  }
  const struct stat info = statusOf(fd.get(), path);
  requireRegularFile(info, path);
  // A root-owned file passes only under Owners::userOrRoot; every other owner is compared with the
  // effective user either way. E.g. st_uid 0 with Owners::user throws EACCES unless the process
  // runs as root.
  if (owners == Owners::user || info.st_uid != 0) requireOwnedByUser(info, path);
  if (links == HardLinks::exactlyOne) {
    // A second link would let whoever made it keep reading what we write after we stop trusting
    // the name, or make us write into a file that lives on under another name.
    if (info.st_nlink != 1) throw FileSystemError("more than one hard link", path, EMLINK);
  }
  return fd;
}

mode_t permissionBits(int fd, const std::filesystem::path& pathForErrors) {
  // 07777 keeps setuid, setgid and sticky along with the rwx bits and drops the file-type bits of
  // st_mode.
  return statusOf(fd, pathForErrors).st_mode & 07777;
}

std::filesystem::path resolvedPath(const std::filesystem::path& path) {
  // realpath with a null buffer allocates the result with malloc; the unique_ptr frees it on every
  // return and throw.
  const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) throw FileSystemError("realpath", path, errno);
  return std::filesystem::path(resolved.get());
}

std::string readAll(int fd, const std::filesystem::path& pathForErrors) {
  return readAtMost(fd, std::string::npos, pathForErrors);
}

std::string readAtMost(int fd, std::size_t count, const std::filesystem::path& pathForErrors) {
  std::string content;
  char buffer[65536];
  while (content.size() < count) {
    // Each read asks for no more than what is left of count, so the result never exceeds count and
    // count 0 returns empty without reading; readAll passes npos, so only end of file (read
    // returning 0) ends the loop.
    const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, count - content.size()));
    if (n > 0) {
      content.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      throw FileSystemError("read", pathForErrors, errno);
    }
  }
  return content;
}

void writeAll(int fd, std::string_view bytes, const std::filesystem::path& pathForErrors) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n == 0) {
      // A write of a non-empty buffer that moves nothing would loop forever.
      throw FileSystemError("write", pathForErrors, EIO);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // Someone else made the descriptor non-blocking; wait rather than spin or fail.
      pollfd ready{fd, POLLOUT, 0};
      // A timeout of -1 waits without limit; an EINTR from poll falls through to another write
      // attempt.
      if (::poll(&ready, 1, -1) < 0 && errno != EINTR) throw FileSystemError("poll", pathForErrors, errno);
    } else if (errno != EINTR) {
      throw FileSystemError("write", pathForErrors, errno);
    }
  }
}

bool removeFile(int directory, const std::filesystem::path& path) {
  // Flags 0 makes unlinkat refuse a folder instead of removing it.
  if (::unlinkat(directory, path.c_str(), 0) == 0) return true;
  if (errno == ENOENT) return false;
  throw FileSystemError("unlink", path, errno);
}

void createHardLink(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::link(from.c_str(), to.c_str()) != 0) throw FileSystemError("link", to, errno);
}

void renameWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
  // Every errno other than EINVAL and ENOSYS, EEXIST included, is final; only those two, the
  // answers of a file system or kernel without the flag, take the link fallback.
  if (errno != EINVAL && errno != ENOSYS) throw FileSystemError("rename", from, errno);
  // File systems without RENAME_NOREPLACE: link() refuses an existing name just the same.
  createHardLink(from, to);
  // If this unlink fails, both names remain and the error names `from`.
  if (::unlink(from.c_str()) != 0) throw FileSystemError("unlink", from, errno);
}

// Folders on some file systems refuse fsync with EINVAL; their entries are durable anyway.
void fsyncFolder(const std::filesystem::path& folder) {
  FileDescriptor fd = openFile(folder, O_RDONLY | O_DIRECTORY);
  while (::fsync(fd.get()) != 0) {
    if (errno == EINTR) continue;
    if (errno == EINVAL) return;
    throw FileSystemError("fsync", folder, errno);
  }
}

void atomicWriteFile(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  // A bare file name puts the temporary in the current folder, which is then also the folder
  // synced.
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  // A hidden sibling in the same folder keeps the final rename within one file system;
  // "notes/a.json" gives "notes/.a.json.tmp-" followed by randomHex(8).
  const std::filesystem::path temporary =
      folder / ("." + path.filename().string() + ".tmp-" + randomHex(8));

  // O_EXCL fails rather than reuse a name that already exists, and 0600 keeps the file private
  // until fchmod sets the requested mode, which the umask does not narrow.
  FileDescriptor fd = openFile(temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  try {
    if (::fchmod(fd.get(), mode) != 0) throw FileSystemError("fchmod", temporary, errno);
    writeAll(fd.get(), bytes, temporary);
    fsyncOrThrow(fd.get(), temporary);
    // A failed close can report a lost write on some file systems; check it.
    if (::close(fd.release()) != 0) throw FileSystemError("close", temporary, errno);
    // rename replaces whatever stands at path in one step, so readers see either the old content
    // or the new.
    if (::rename(temporary.c_str(), path.c_str()) != 0) throw FileSystemError("rename", path, errno);
  } catch (...) {
    // reset closes the descriptor only if the failure came before close; the unlink's own result
    // is not checked, and the original error is rethrown.
    fd.reset();
    ::unlink(temporary.c_str());
    throw;
  }
  // Outside the try, since after the rename the temporary name is gone; a folder fsync failure is
  // thrown with the new content already in place.
  fsyncFolder(folder);
}

}  // namespace tavro::platform
