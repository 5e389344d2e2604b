#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include "mcp/Logger.h"

namespace tavro::mcp {

// A failure to connect, read or write a transport. `errorNumber` is the errno behind it, or 0.
class TransportError : public std::runtime_error {
 public:
  TransportError(const std::string& what, int errorNumber);
  int errorNumber() const { return errorNumber_; }

 private:
  int errorNumber_;
};

// Moves whole JSON-RPC messages (one message's bytes, without framing) between the server and
// its peer. The server calls receive from its one reader thread and send from its one writer
// thread; implementations must nevertheless allow send, receive and disconnect to be called
// concurrently with each other.
class Transport {
 public:
  virtual ~Transport() = default;

  // The logger the transport and the server write their diagnostics to.
  virtual Logger& logger() = 0;

  // Prepares the transport. Throws TransportError when it cannot be used. Connecting twice
  // does nothing.
  virtual void connect() = 0;

  // Ends the incoming stream: a receive blocked now or called later returns nothing. Never
  // throws.
  virtual void disconnect() = 0;

  // Blocks until the next incoming message. Nothing when the stream has ended (end of input,
  // a read error, or disconnect). Throws when the stream fails in a way the server should
  // report as the loop ending with a failure.
  virtual std::optional<std::string> receive() = 0;

  // Writes one message completely, or throws TransportError; a failure affects this message
  // only.
  virtual void send(const std::string& message) = 0;
};

}  // namespace tavro::mcp
