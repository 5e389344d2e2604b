#include "TavroMCP/CompatibilityStdioTransport.h"

#include <unistd.h>

#include <cerrno>

#include "platform/Json.h"

namespace tavro::server {

void PublicProtocolLogHandler::log(mcp::LogLevel level, std::string_view, std::string_view) {
  const std::string line = diagnosticLine(level);
  ssize_t written;
  do {
    written = ::write(outputFD_, line.data(), line.size());
  } while (written < 0 && errno == EINTR);
}

std::string PublicProtocolLogHandler::diagnosticLine(mcp::LogLevel level) {
  std::string line = "Tavro protocol diagnostic: ";
  line.append(mcp::logLevelName(level));
  line.push_back('\n');
  return line;
}

CompatibilityStdioTransport::CompatibilityStdioTransport(int inputFD, int outputFD, int diagnosticsFD)
    : logger_(std::make_shared<mcp::Logger>("norvane.mcp.stdio",
                                            std::make_shared<PublicProtocolLogHandler>(diagnosticsFD),
                                            mcp::LogLevel::info)),
      transport_(logger_, inputFD, outputFD) {}

std::optional<std::string> CompatibilityStdioTransport::receive() {
  std::optional<std::string> message = transport_.receive();
  if (!message) return message;
  return rewriteIncoming(std::move(*message));
}

std::string CompatibilityStdioTransport::rewriteIncoming(std::string message) {
  // Only a member spelled "experimental" can be removed, and JSON can spell it differently only
  // with a backslash escape; lines with neither (nearly all, huge tool arguments included) are
  // not parsed here at all.
  if (message.find("experimental") == std::string::npos && message.find('\\') == std::string::npos) {
    return message;
  }
  std::optional<platform::Json> parsed = platform::parseJSON(message);
  if (!parsed || !parsed->is_object()) return message;
  const auto method = parsed->find("method");
  if (method == parsed->end() || !method->is_string() || method->get_ref<const std::string&>() != "initialize") {
    return message;
  }
  const auto params = parsed->find("params");
  if (params == parsed->end() || !params->is_object()) return message;
  const auto capabilities = params->find("capabilities");
  if (capabilities == params->end() || !capabilities->is_object()) return message;
  if (capabilities->erase("experimental") == 0) return message;
  return platform::writeJSONEscapingSlashes(*parsed);
}

}  // namespace tavro::server
