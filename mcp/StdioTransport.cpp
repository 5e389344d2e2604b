/*
 * Carries newline-delimited messages over two borrowed file descriptors. connect checks both
 * descriptors and creates a wake-up pipe whose read end goes to the LineReader together with the
 * input descriptor. disconnect writes one byte into that pipe so the reader can see the wake-up.
 * receive turns the reader's four outcomes into a line or nothing, and send writes each line under
 * a mutex.
 */
#include "mcp/StdioTransport.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/Files.h"

namespace tavro::mcp {

// With errorNumber 0 the text stays as given; otherwise ": " and the system's text for that errno
// are appended.
TransportError::TransportError(const std::string& what, int errorNumber)
    : std::runtime_error(errorNumber == 0 ? what : what + ": " + std::strerror(errorNumber)),
      errorNumber_(errorNumber) {}

StdioTransport::StdioTransport(std::shared_ptr<Logger> logger, int inputFD, int outputFD)
    : logger_(std::move(logger)), inputFD_(inputFD), outputFD_(outputFD) {}

StdioTransport::~StdioTransport() {
  if (wakeRead_ >= 0) ::close(wakeRead_);
  if (wakeWrite_ >= 0) ::close(wakeWrite_);
}

void StdioTransport::connect() {
  std::lock_guard lock(connectMutex_);
  // Returns early even after a disconnect, because the pipe still exists, so the pipe and reader
  // are created at most once.
  if (connected_.load() || wakeRead_ >= 0) return;
  for (int fd : {inputFD_, outputFD_}) {
    // F_GETFL fails on a descriptor that is not open, which rejects a closed input or output
    // before anything is allocated.
    if (::fcntl(fd, F_GETFL) < 0) throw TransportError("Cannot use descriptor " + std::to_string(fd), errno);
  }
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) throw TransportError("Cannot create wake-up pipe", errno);
  wakeRead_ = wake[0];
  wakeWrite_ = wake[1];
  reader_ = std::make_unique<LineReader>(inputFD_, wakeRead_);
  connected_.store(true);
  logger_->debug("Transport connected");
}

void StdioTransport::disconnect() {
  std::lock_guard lock(connectMutex_);
  // The exchange lets only the first disconnect after a connect write the wake-up byte.
  if (!connected_.exchange(false)) return;
  const char byte = 0;
  ssize_t written;
  // Retries only on EINTR; any other write failure goes unreported, which keeps disconnect from
  // throwing.
  do {
    written = ::write(wakeWrite_, &byte, 1);
  } while (written < 0 && errno == EINTR);
  logger_->debug("Transport disconnected");
}

std::optional<std::string> StdioTransport::receive() {
  // Before connect there is no reader, so receive reports an ended stream.
  if (reader_ == nullptr) return std::nullopt;
  LineReader::Result result = reader_->next();
  switch (result.status) {
    case LineReader::Status::line:
      return std::move(result.line);
    case LineReader::Status::end:
      // reportedEnd_ limits the end-of-input or read-failure log to one line, however often
      // receive is called afterwards.
      if (!std::exchange(reportedEnd_, true)) logger_->notice("EOF received");
      return std::nullopt;
    case LineReader::Status::failed:
      if (!std::exchange(reportedEnd_, true)) logger_->error("Read error occurred");
      return std::nullopt;
    // A wake-up from disconnect ends the stream without logging.
    case LineReader::Status::stopped:
      return std::nullopt;
  }
  // Reached only for a status value outside the enum.
  return std::nullopt;
}

void StdioTransport::send(const std::string& message) {
  std::lock_guard lock(sendMutex_);
  // Checked under sendMutex_, so a send that has started finishes its line even if disconnect runs
  // meanwhile.
  if (!connected_.load()) throw TransportError("Transport is not connected", ENOTCONN);
  // One buffer so the line leaves in as few writes as the pipe allows.
  std::string line;
  line.reserve(message.size() + 1);
  line.append(message).push_back('\n');
  try {
    platform::writeAll(outputFD_, line, "standard output");
  } catch (const platform::FileSystemError& error) {
    // Keeps the errno of the failed write, so callers can tell, for example, a closed pipe from
    // other failures.
    throw TransportError("Write failed", error.errorNumber());
  }
}

}  // namespace tavro::mcp
