/*
 * Takes an exclusive flock on a descriptor, either blocking or by polling with growing naps until
 * a deadline. It then wraps the descriptor in a FileLock whose release unlocks and then closes it,
 * on destruction or move assignment.
 */
#include "platform/FileLock.h"

#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace tavro::platform {

FileLock FileLock::acquire(FileDescriptor file, const std::filesystem::path& pathForErrors) {
  while (::flock(file.get(), LOCK_EX) != 0) {
    if (errno != EINTR) throw FileSystemError("flock", pathForErrors, errno);
  }
  return FileLock(std::move(file));
}

std::optional<FileLock> FileLock::acquireWithin(FileDescriptor file, std::chrono::milliseconds timeout,
                                                LockBackoff backoff, const std::filesystem::path& pathForErrors) {
  // steady_clock keeps the deadline unaffected by changes to the wall clock.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::chrono::milliseconds nap = backoff.firstNap;
  while (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) throw FileSystemError("flock", pathForErrors, errno);
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    // Each nap is cut to the time left, so one last attempt runs at about the deadline before
    // giving up.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(nap, deadline - now));
    // With firstNap 10 ms and longestNap 80 ms, the naps run 10, 20, 40, 80, 80 ms.
    nap = std::min(nap * 2, backoff.longestNap);
  }
  return FileLock(std::move(file));
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    file_ = std::move(other.file_);
  }
  return *this;
}

FileLock::~FileLock() { release(); }

void FileLock::release() noexcept {
  if (file_.valid()) ::flock(file_.get(), LOCK_UN);
  file_.reset();
}

}  // namespace tavro::platform
