#pragma once

#include <cstddef>
#include <string>

namespace tavro::mcp {

// Splits the bytes read from a file descriptor into lines at every line feed, in time linear in
// the input however long a line is. Reads with poll(2) then read(2), so a descriptor left
// non-blocking by someone else is waited on rather than spun on; the descriptor's flags are
// never changed. EINTR is retried. Not thread-safe; the descriptor is not owned.
class LineReader {
 public:
  enum class Status { line, end, failed, stopped };
  struct Result {
    Status status;
    std::string line;     // with Status::line: the bytes before the line feed (never empty)
    int errorNumber = 0;  // with Status::failed: the errno of the failed read or poll
  };

  // `wakeFD`, when not -1, is polled beside `fd`; once it becomes readable, next() returns
  // Status::stopped (the wake-up bytes are left unread).
  explicit LineReader(int fd, int wakeFD = -1, std::size_t chunkSize = 64 * 1024);

  // The next non-empty line. Zero-length lines are skipped; a carriage return before the line
  // feed stays in the line. At end of input (a read of zero bytes) returns Status::end and drops
  // any bytes after the last line feed. After end, failed or stopped every later call returns
  // the same status again.
  Result next();

 private:
  int fd_;
  int wakeFD_;
  std::size_t chunkSize_;
  std::string buffer_;
  std::size_t start_ = 0;    // first byte of buffer_ not yet returned
  std::size_t scanned_ = 0;  // bytes from start_ known to hold no line feed
  bool finished_ = false;
  Result final_{Status::end, {}, 0};
};

}  // namespace tavro::mcp
