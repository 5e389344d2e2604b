#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "mcp/LineReader.h"
#include "mcp/Transport.h"

namespace tavro::mcp {

// Newline-delimited JSON over two file descriptors (by default standard input and output): one
// message per line in, each message plus one line feed out. Never switches a descriptor to
// non-blocking mode; waits with poll(2) when one already is. The descriptors are not owned.
//
// Diagnostics: end of input is logged at notice ("EOF received"), a read failure at error
// ("Read error occurred"); both end the incoming stream normally.
class StdioTransport : public Transport {
 public:
  StdioTransport(std::shared_ptr<Logger> logger, int inputFD = 0, int outputFD = 1);
  ~StdioTransport() override;
  StdioTransport(const StdioTransport&) = delete;
  StdioTransport& operator=(const StdioTransport&) = delete;

  Logger& logger() override { return *logger_; }
  // Throws TransportError when either descriptor is not open or the wake-up pipe cannot be
  // made.
  void connect() override;
  void disconnect() override;
  // Only one thread may receive at a time.
  std::optional<std::string> receive() override;
  // Writes message + "\n" completely, retrying on EINTR and waiting for EAGAIN. Throws
  // TransportError (ENOTCONN before connect or after disconnect; the write's errno otherwise).
  // Concurrent sends are serialised: lines never interleave. Safe from any thread.
  void send(const std::string& message) override;

 private:
  std::shared_ptr<Logger> logger_;
  int inputFD_;
  int outputFD_;
  int wakeRead_ = -1;   // readable once disconnect() ran
  int wakeWrite_ = -1;
  std::atomic<bool> connected_{false};
  std::mutex connectMutex_;  // guards connecting and the wake-up pipe's creation
  std::mutex sendMutex_;     // held for the whole write of one line
  std::unique_ptr<LineReader> reader_;  // used by the receiving thread only
  bool reportedEnd_ = false;            // used by the receiving thread only
};

}  // namespace tavro::mcp
