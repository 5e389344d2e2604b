/*
 * Names each log level and forwards messages at or above an atomically held threshold to the
 * shared handler, tagged with the logger's label.
 */
#include "mcp/Logger.h"

namespace tavro::mcp {

std::string_view logLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::trace: return "trace";
    case LogLevel::debug: return "debug";
    case LogLevel::info: return "info";
    case LogLevel::notice: return "notice";
    case LogLevel::warning: return "warning";
    case LogLevel::error: return "error";
    case LogLevel::critical: return "critical";
  }
  // Reached only for a value outside the named levels.
  return "critical";
}

Logger::Logger(std::string label, std::shared_ptr<LogHandler> handler, LogLevel threshold)
    : label_(std::move(label)), handler_(std::move(handler)), threshold_(threshold) {}

void Logger::log(LogLevel level, std::string_view message) const {
  // The threshold is read on each call, so setLogLevel affects the next message.
  if (handler_ == nullptr || level < logLevel()) return;
  handler_->log(level, label_, message);
}

}  // namespace tavro::mcp
