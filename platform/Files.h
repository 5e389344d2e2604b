#pragma once

#include <sys/types.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tavro::platform {

// A file-system call failed. Carries the errno and the path it concerned.
class FileSystemError : public std::runtime_error {
 public:
  FileSystemError(std::string operation, std::filesystem::path path, int errorNumber);
  const std::string& operation() const { return operation_; }
  const std::filesystem::path& path() const { return path_; }
  int errorNumber() const { return errorNumber_; }

 private:
  std::string operation_;
  std::filesystem::path path_;
  int errorNumber_;
};

// Owns one file descriptor; closes it on destruction. Move-only.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept;
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// open(2) retried on EINTR, always with O_CLOEXEC. Throws FileSystemError.
FileDescriptor openFile(const std::filesystem::path& path, int flags, mode_t mode = 0600);

// Opens the regular file at `path` (symbolic links followed) for reading. The open never blocks
// (O_NONBLOCK), so a FIFO without a writer is refused below instead of hanging the caller the way
// a blocking open(2) would; for a regular file the flag changes nothing. Throws FileSystemError:
// open's errno (ENOENT when nothing is there, ENXIO for a socket), or EINVAL ("not a regular
// file") for a FIFO, a device or a folder.
FileDescriptor openRegularFileForReading(const std::filesystem::path& path);

// Creates `path` and its missing parents with `mode` (umask does not narrow it). An existing
// folder is left as it is. Throws FileSystemError (also when something else than a folder
// stands at one of the paths).
void createDirectories(const std::filesystem::path& path, mode_t mode);

// Whether anything stands at `path` itself (a dangling symlink counts); false when it or one of
// its parent folders is missing. Throws FileSystemError for any other lstat(2) failure.
bool pathExists(const std::filesystem::path& path);

// Whether openOwnedRegularFile also refuses a file with more than one hard link.
enum class HardLinks { any, exactlyOne };

// Whose files openOwnedRegularFile accepts: the user's only, or root's too (files that a system
// manager installed, which nobody but root can have planted).
enum class Owners { user, userOrRoot };

// Opens the regular file at `path` (a relative path is taken against the folder descriptor
// `directory`, which may be AT_FDCWD) so that nothing another party plants at that path can
// redirect or stall the caller: a symbolic link as the last component is refused (O_NOFOLLOW),
// a FIFO or device cannot block the open (O_NONBLOCK) and is then refused as no regular file,
// and a file of another owner than `owners` allows is refused; with HardLinks::exactlyOne a file
// with a second hard link is refused too. O_NOFOLLOW, O_NONBLOCK and O_CLOEXEC are added to
// `flags`, EINTR is retried, and `mode` applies when O_CREAT creates the file. O_NONBLOCK stays
// set on the descriptor; it changes nothing for a regular file.
// Throws FileSystemError: open's own errno (ELOOP for a symbolic link, ENXIO for a FIFO opened
// for writing without a reader), EINVAL for another file type, EACCES for another owner, EMLINK
// for a second hard link.
FileDescriptor openOwnedRegularFile(int directory, const std::filesystem::path& path, int flags,
                                    mode_t mode = 0600, HardLinks links = HardLinks::any,
                                    Owners owners = Owners::user);

// Opens the folder at `path` (for the *at calls and fchmod) so that nothing another party plants
// there can redirect the caller: a symbolic link as the last component or anything but a folder
// is refused, and so is a folder of another owner. EINTR is retried.
// Throws FileSystemError: open's own errno (ELOOP or ENOTDIR for a symbolic link, ENOTDIR for
// another file type, ENOENT when nothing is there), EACCES for another owner.
FileDescriptor openOwnedFolder(const std::filesystem::path& path);

// Throws FileSystemError unless `fd` is a regular file owned by the current user (errorNumber
// EINVAL for another file type, EACCES for another owner, fstat's own errno otherwise).
void requireRegularFileOwnedByUser(int fd, const std::filesystem::path& pathForErrors);

// The permission bits (07777) of the file behind `fd`. Throws FileSystemError ("fstat").
mode_t permissionBits(int fd, const std::filesystem::path& pathForErrors);

// The absolute path of what `path` finally names, with every symbolic link on the way (the last
// component's and its folders', a link to a link included) resolved as realpath(3) does; a
// relative link is taken against the folder that holds it. Throws FileSystemError ("realpath"):
// ENOENT when a link dangles or anything on the way is missing, ELOOP for a loop of links.
std::filesystem::path resolvedPath(const std::filesystem::path& path);

// Reads the whole of `fd` from its current offset (retrying EINTR). Throws FileSystemError.
std::string readAll(int fd, const std::filesystem::path& pathForErrors);

// Reads from the current offset of `fd` until `count` bytes or the end of the file, whichever
// comes first (retrying EINTR and short reads). Throws FileSystemError ("read").
std::string readAtMost(int fd, std::size_t count, const std::filesystem::path& pathForErrors);

// Writes all of `bytes` (retrying EINTR and short writes; waiting with poll(2) when the
// descriptor is non-blocking and full). Throws FileSystemError.
void writeAll(int fd, std::string_view bytes, const std::filesystem::path& pathForErrors);

// Removes the name `path` (a symbolic link itself, never its target; a relative path is taken
// against the folder descriptor `directory`, which may be AT_FDCWD). Returns false when nothing
// stood there. Throws FileSystemError ("unlink") for any other failure, e.g. EISDIR for a folder.
bool removeFile(int directory, const std::filesystem::path& path);

// Gives the file `from` the second name `to`. link(2) never replaces what stands at `to`: EEXIST.
// Throws FileSystemError ("link", with `to`).
void createHardLink(const std::filesystem::path& from, const std::filesystem::path& to);

// Moves `from` to `to` unless something stands at `to` (then fails with EEXIST and changes
// nothing), so a file that appeared there meanwhile is never overwritten. On a file system
// without RENAME_NOREPLACE it links `to` and then removes `from` (a crash in between leaves both
// names). Throws FileSystemError: "rename" with `from`, or on the fallback "link" with `to` and
// "unlink" with `from`.
void renameWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& to);

// Makes the entries of `folder` (a creation, rename or link) durable. A file system that refuses
// fsync on folders (EINVAL) counts as success. Throws FileSystemError.
void fsyncFolder(const std::filesystem::path& folder);

// Replaces `path` atomically: writes a temporary file with `mode` in the same folder, fsyncs it,
// renames it over `path` and fsyncs the folder. On failure the temporary file is removed and the
// old content stays. Throws FileSystemError (after the rename only when the folder's fsync fails,
// in which case the new content is in place but may not be durable).
void atomicWriteFile(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

}  // namespace tavro::platform
