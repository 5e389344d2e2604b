/*
 * Tests LineReader, which splits bytes read from a descriptor into lines at line feeds. Each
 * next() call returns one Result whose status is line, end, stopped or failed, with errorNumber
 * set on failure. A second, optional wake descriptor makes the reader stop for good once it
 * becomes readable, and a third constructor argument sets the read chunk size. The Pipe helper
 * provides real descriptors. readAll pulls lines until the first status other than line and checks
 * that status.
 */
#include "mcp/LineReader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace tavro::mcp {
namespace {

// Owns both ends of one pipe and closes whichever are still open when it goes out of scope.
struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read = fds[0];
    write = fds[1];
  }
  ~Pipe() {
    closeWrite();
    if (read >= 0) ::close(read);
  }
  void put(const std::string& bytes) {
    // A write may be partial, so the loop resumes at the offset until all bytes are out.
    std::size_t offset = 0;
    while (offset < bytes.size()) {
      const ssize_t n = ::write(write, bytes.data() + offset, bytes.size() - offset);
      ASSERT_GT(n, 0);
      offset += static_cast<std::size_t>(n);
    }
  }
  void closeWrite() {
    // Resetting to -1 keeps the destructor from closing a descriptor a second time.
    if (write >= 0) ::close(write);
    write = -1;
  }
};

std::vector<std::string> readAll(LineReader& reader, LineReader::Status expectedEnd = LineReader::Status::end) {
  std::vector<std::string> lines;
  for (;;) {
    LineReader::Result result = reader.next();
    // The first non-line status ends the read, and it must be the expected one (end by default).
    if (result.status != LineReader::Status::line) {
      EXPECT_EQ(result.status, expectedEnd);
      return lines;
    }
    lines.push_back(result.line);
  }
}

TEST(LineReaderTest, SplitsLinesAtLineFeedsWhateverTheChunkSize) {
  struct Case {
    std::string input;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"a\nbc\n", {"a", "bc"}},
      {"\n\n\na\n\n", {"a"}},                   // zero-length lines are skipped
      {"a\r\n \n", {"a\r", " "}},               // a carriage return or blanks stay part of the line
      {"first\nunterminated", {"first"}},       // bytes after the last line feed are dropped at the end
      {"", {}},
      {"{\"x\":1}\n{\"y\":2}\n", {"{\"x\":1}", "{\"y\":2}"}},
  };
  // Chunks of 1 and 3 bytes split lines and "\r\n" pairs across reads; 4096 takes each input in
  // one read.
  for (const std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{4096}}) {
    for (const Case& c : cases) {
      Pipe pipe;
      pipe.put(c.input);
      pipe.closeWrite();
      // -1 in place of a wake descriptor; only the input pipe matters here.
      LineReader reader(pipe.read, -1, chunk);
      EXPECT_EQ(readAll(reader), c.lines) << "chunk " << chunk << " input " << c.input;
    }
  }
}

TEST(LineReaderTest, ReadsAVeryLongLineAndTheLinesAroundIt) {
  const std::string longLine(8 * 1024 * 1024, 'x');
  Pipe pipe;
  // 8 MiB is far beyond a pipe's capacity, so the writer needs its own thread while the reader
  // drains the pipe.
  std::thread writer([&] {
    pipe.put("before\n" + longLine + "\nafter\n");
    pipe.closeWrite();
  });
  LineReader reader(pipe.read, -1, 4096);
  const std::vector<std::string> lines = readAll(reader);
  writer.join();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "before");
  EXPECT_EQ(lines[1], longLine);
  EXPECT_EQ(lines[2], "after");
}

TEST(LineReaderTest, WaitsOnANonBlockingDescriptorWithoutChangingItsFlags) {
  Pipe pipe;
  // The reader is given a descriptor already in non-blocking mode; the flags are compared again at
  // the end.
  const int flags = ::fcntl(pipe.read, F_GETFL) | O_NONBLOCK;
  ASSERT_EQ(::fcntl(pipe.read, F_SETFL, flags), 0);
  LineReader reader(pipe.read);
  // Nothing is available yet: a reader that treated EAGAIN as the end would stop here.
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pipe.put("late\n");
    pipe.closeWrite();
  });
  // The writer waits 50 ms, so the first read finds no data; the reader must wait rather than
  // report end.
  EXPECT_EQ(readAll(reader), std::vector<std::string>{"late"});
  writer.join();
  EXPECT_EQ(::fcntl(pipe.read, F_GETFL), flags);
}

TEST(LineReaderTest, StopsWhenTheWakeDescriptorBecomesReadableAndStaysStopped) {
  Pipe input;
  Pipe wake;
  input.put("one\n");
  LineReader reader(input.read, wake.read);
  LineReader::Result first = reader.next();
  ASSERT_EQ(first.status, LineReader::Status::line);
  EXPECT_EQ(first.line, "one");
  // One byte makes the wake pipe readable.
  wake.put("x");
  EXPECT_EQ(reader.next().status, LineReader::Status::stopped);
  input.put("two\n");
  // New input is ignored once stopped; the stop does not clear.
  EXPECT_EQ(reader.next().status, LineReader::Status::stopped);
}

TEST(LineReaderTest, ReportsAFailedReadWithItsErrno) {
  // A directory polls readable, and reading it fails.
  const int directory = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(directory, 0);
  LineReader reader(directory);
  const LineReader::Result result = reader.next();
  EXPECT_EQ(result.status, LineReader::Status::failed);
  // The errno of the failed read is passed through unchanged.
  EXPECT_EQ(result.errorNumber, EISDIR);
  ::close(directory);
}

}  // namespace
}  // namespace tavro::mcp
