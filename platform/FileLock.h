#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

#include "platform/Files.h"

namespace tavro::platform {

// How a timed FileLock wait spaces its attempts: `firstNap` after the first refusal, doubled
// after each further one up to `longestNap`.
struct LockBackoff {
  std::chrono::milliseconds firstNap;
  std::chrono::milliseconds longestNap;
};

// An exclusive flock(2) taken through an open file, held together with that descriptor until
// destruction. The lock belongs to the open file description: every other open of the file, in
// this process or another, is kept out until it is released. Destruction unlocks before it
// closes, so a copy of the descriptor that a fork left in a child cannot keep the lock. Move-only;
// one instance is not safe to use from several threads at once.
class FileLock {
 public:
  // Waits as long as the lock is taken (EINTR retried). Throws FileSystemError ("flock").
  static FileLock acquire(FileDescriptor file, const std::filesystem::path& pathForErrors);

  // flock(2) has no timed form: tries without blocking and naps between attempts as `backoff`
  // says (never past the deadline) until `timeout` has passed. Nothing (and the descriptor
  // closed) when the lock is still taken then. Throws FileSystemError ("flock") for any failure
  // other than the lock being taken.
  static std::optional<FileLock> acquireWithin(FileDescriptor file, std::chrono::milliseconds timeout,
                                               LockBackoff backoff, const std::filesystem::path& pathForErrors);

  FileLock(FileLock&& other) noexcept = default;
  // Releases this lock (unlock, then close) before taking over `other`.
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  // The locked file's descriptor, valid while this lock lives.
  int fd() const { return file_.get(); }

 private:
  explicit FileLock(FileDescriptor file) : file_(std::move(file)) {}
  void release() noexcept;

  FileDescriptor file_;
};

}  // namespace tavro::platform
