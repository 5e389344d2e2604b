#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/Logger.h"
#include "mcp/StdioTransport.h"

namespace tavro::server {

// Log handler whose only output is "Tavro protocol diagnostic: <level word>\n", one write per
// diagnostic, on a descriptor (standard error). The message, label and source are never written,
// so no request content can leave the process through diagnostics. Best effort: a failed write
// is ignored. Thread-safe.
class PublicProtocolLogHandler : public mcp::LogHandler {
 public:
  explicit PublicProtocolLogHandler(int outputFD = 2) : outputFD_(outputFD) {}
  void log(mcp::LogLevel level, std::string_view label, std::string_view message) override;

  // "Tavro protocol diagnostic: " + the level word + "\n".
  static std::string diagnosticLine(mcp::LogLevel level);

 private:
  int outputFD_;
};

// The stdio transport the server runs on: frames lines as the stdio transport does, and its
// logger, "norvane.mcp.stdio", writes level-only diagnostics at info and above. Sends are handed
// to the stdio transport, which writes each message whole; the server's writer orders them.
class CompatibilityStdioTransport : public mcp::Transport {
 public:
  CompatibilityStdioTransport(int inputFD = 0, int outputFD = 1, int diagnosticsFD = 2);

  mcp::Logger& logger() override { return *logger_; }
  void connect() override { transport_.connect(); }
  void disconnect() override { transport_.disconnect(); }
  std::optional<std::string> receive() override { return transport_.receive(); }
  void send(const std::string& message) override { transport_.send(message); }

 private:
  std::shared_ptr<mcp::Logger> logger_;
  mcp::StdioTransport transport_;
};

}  // namespace tavro::server
