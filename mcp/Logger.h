#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

namespace tavro::mcp {

// Severity of a diagnostic, in increasing order.
enum class LogLevel { trace, debug, info, notice, warning, error, critical };

// "trace", "debug", "info", "notice", "warning", "error", "critical".
std::string_view logLevelName(LogLevel level);

// Where a Logger's messages go. Implementations must be callable from any thread at once and
// must not throw.
class LogHandler {
 public:
  virtual ~LogHandler() = default;
  // Called only for messages at or above the logger's threshold.
  virtual void log(LogLevel level, std::string_view label, std::string_view message) = 0;
};

// A labelled logger with a threshold and one pluggable handler. Thread-safe; never throws.
class Logger {
 public:
  // A null handler discards every message.
  Logger(std::string label, std::shared_ptr<LogHandler> handler, LogLevel threshold = LogLevel::info);

  const std::string& label() const { return label_; }
  LogLevel logLevel() const { return threshold_.load(std::memory_order_relaxed); }
  void setLogLevel(LogLevel level) { threshold_.store(level, std::memory_order_relaxed); }

  // Hands the message to the handler when `level` is at or above the threshold.
  void log(LogLevel level, std::string_view message) const;

  void trace(std::string_view message) const { log(LogLevel::trace, message); }
  void debug(std::string_view message) const { log(LogLevel::debug, message); }
  void info(std::string_view message) const { log(LogLevel::info, message); }
  void notice(std::string_view message) const { log(LogLevel::notice, message); }
  void warning(std::string_view message) const { log(LogLevel::warning, message); }
  void error(std::string_view message) const { log(LogLevel::error, message); }
  void critical(std::string_view message) const { log(LogLevel::critical, message); }

 private:
  std::string label_;
  std::shared_ptr<LogHandler> handler_;
  std::atomic<LogLevel> threshold_;
};

}  // namespace tavro::mcp
