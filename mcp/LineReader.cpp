/*
 * Turns a descriptor's bytes into non-empty lines. next() first scans the buffered bytes from
 * start_, skipping the scanned_ bytes already known to hold no line feed; only when no line is
 * buffered does it poll and append one more chunk. Once input ends, fails or is stopped, finished_
 * and final_ make every later call return the same result.
 */
#include "mcp/LineReader.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tavro::mcp {

LineReader::LineReader(int fd, int wakeFD, std::size_t chunkSize)
    : fd_(fd), wakeFD_(wakeFD), chunkSize_(chunkSize == 0 ? 1 : chunkSize) {}

LineReader::Result LineReader::next() {
  while (!finished_) {
    // Look for a line feed only in bytes not scanned before, so a long line costs linear time.
    while (start_ + scanned_ < buffer_.size()) {
      const char* base = buffer_.data() + start_;
      const void* found = std::memchr(base + scanned_, '\n', buffer_.size() - start_ - scanned_);
      if (found == nullptr) {
        scanned_ = buffer_.size() - start_;
        break;
      }
      const std::size_t length = static_cast<const char*>(found) - base;
      const std::size_t lineStart = start_;
      start_ += length + 1;
      scanned_ = 0;
      // "ab\n\ncd" returns "ab", then skips the empty line at offset 3 and leaves "cd" waiting for
      // its line feed.
      if (length == 0) continue;
      return {Status::line, buffer_.substr(lineStart, length), 0};
    }
    // Drop consumed bytes before growing, but only when that halves the buffer, so compaction
    // stays amortised linear.
    if (start_ > 0 && start_ >= buffer_.size() / 2) {
      buffer_.erase(0, start_);
      start_ = 0;
    }

    pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFD_, POLLIN, 0}};
    const nfds_t count = wakeFD_ >= 0 ? 2 : 1;
    const int ready = ::poll(fds, count, -1);
    if (ready < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      finished_ = true;
      final_ = {Status::failed, {}, errno};
      break;
    }
    // Checked before the descriptor, so a stop wins even while input is pending.
    if (count == 2 && fds[1].revents != 0) {
      finished_ = true;
      final_ = {Status::stopped, {}, 0};
      break;
    }
    if (fds[0].revents & POLLNVAL) {
      finished_ = true;
      final_ = {Status::failed, {}, EBADF};
      break;
    }
    const std::size_t oldSize = buffer_.size();
    buffer_.resize(oldSize + chunkSize_);
    const ssize_t got = ::read(fd_, buffer_.data() + oldSize, chunkSize_);
    // Saved before resize, which may change errno.
    const int readError = errno;
    buffer_.resize(oldSize + (got > 0 ? static_cast<std::size_t>(got) : 0));
    if (got > 0) continue;
    if (got == 0) {
      finished_ = true;
      final_ = {Status::end, {}, 0};
      break;
    }
    if (readError == EINTR || readError == EAGAIN || readError == EWOULDBLOCK) continue;
    finished_ = true;
    final_ = {Status::failed, {}, readError};
  }
  buffer_.clear();
  buffer_.shrink_to_fit();
  return final_;
}

}  // namespace tavro::mcp
