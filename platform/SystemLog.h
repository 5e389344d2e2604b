#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace tavro::platform {

// The process's system log: syslog(3) under the identity "norvane.ConversationMemoryMCP"
// (LOG_PID, facility LOG_USER), opened once on first use. Never LOG_PERROR or LOG_CONS, so a
// system-log line can never reach standard output or standard error.
//
// Levels of the macOS unified log and their syslog priorities.
inline constexpr int kSystemLogInfo = 6;     // LOG_INFO: the "info" level
inline constexpr int kSystemLogDefault = 5;  // LOG_NOTICE: the "default" level
inline constexpr int kSystemLogError = 3;    // LOG_ERR: the "error" level

// Where system-log lines go. Tests install one to capture the lines.
class SystemLogSink {
 public:
  virtual ~SystemLogSink() = default;
  // Receives one whole line (no line feed) and its syslog priority. Must not throw.
  virtual void write(int priority, const std::string& line) = 0;
};

// Installs `sink` for every later systemLog call in the process; nullptr restores syslog(3).
// Thread-safe.
void setSystemLogSink(std::shared_ptr<SystemLogSink> sink);

// Writes one line ("event=<name> key=value ...") at `priority`. Best effort: never throws,
// never reports a failure. Thread-safe.
void systemLog(int priority, std::string_view line);

}  // namespace tavro::platform
