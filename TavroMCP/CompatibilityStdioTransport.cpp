/*
 * Wraps mcp::StdioTransport so that protocol diagnostics reach standard error only as a fixed line
 * naming the log level. The constructor builds a logger around a PublicProtocolLogHandler, then
 * gives that logger to the inner transport. Connect, receive, send and disconnect are passed
 * straight through.
 */
#include "TavroMCP/CompatibilityStdioTransport.h"

#include <unistd.h>

#include <cerrno>

#include "platform/Files.h"

namespace tavro::server {

void PublicProtocolLogHandler::log(mcp::LogLevel level, std::string_view, std::string_view) {
  // Any exception from the write is swallowed, so logging never disturbs the protocol.
  try {
    platform::writeAll(outputFD_, diagnosticLine(level), "standard error");
  } catch (...) {
    // Diagnostics are best effort.
  }
}

// Only the level word is taken from the diagnostic, so the result never depends on the label or
// the message.
std::string PublicProtocolLogHandler::diagnosticLine(mcp::LogLevel level) {
  std::string line = "Tavro protocol diagnostic: ";
  line.append(mcp::logLevelName(level));
  line.push_back('\n');
  return line;
}

// logger_ is declared before transport_, so it is built first and is already valid when passed to
// the transport's constructor.
CompatibilityStdioTransport::CompatibilityStdioTransport(int inputFD, int outputFD, int diagnosticsFD)
    : logger_(std::make_shared<mcp::Logger>("norvane.mcp.stdio",
                                            std::make_shared<PublicProtocolLogHandler>(diagnosticsFD),
                                            mcp::LogLevel::info)),
      transport_(logger_, inputFD, outputFD) {}

}  // namespace tavro::server
