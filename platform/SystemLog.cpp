#include "platform/SystemLog.h"

#include <syslog.h>

#include <mutex>

namespace tavro::platform {

static_assert(kSystemLogInfo == LOG_INFO && kSystemLogDefault == LOG_NOTICE && kSystemLogError == LOG_ERR);

namespace {

// openlog keeps the ident pointer, so it must live as long as the process.
constexpr const char* kIdentity = "norvane.ConversationMemoryMCP";

std::mutex& sinkMutex() {
  static std::mutex mutex;
  return mutex;
}

// Guarded by sinkMutex().
std::shared_ptr<SystemLogSink>& installedSink() {
  static std::shared_ptr<SystemLogSink> sink;
  return sink;
}

class SyslogSink final : public SystemLogSink {
 public:
  SyslogSink() { openlog(kIdentity, LOG_PID, LOG_USER); }
  void write(int priority, const std::string& line) override {
    // The line goes in as an argument, never as the format.
    syslog(priority, "%s", line.c_str());
  }
};

SystemLogSink& processSink() {
  static SyslogSink sink;
  return sink;
}

}  // namespace

void setSystemLogSink(std::shared_ptr<SystemLogSink> sink) {
  std::lock_guard lock(sinkMutex());
  installedSink() = std::move(sink);
}

void systemLog(int priority, std::string_view line) {
  try {
    std::shared_ptr<SystemLogSink> sink;
    {
      std::lock_guard lock(sinkMutex());
      sink = installedSink();
    }
    std::string text(line);
    if (sink) {
      sink->write(priority, text);
    } else {
      processSink().write(priority, text);
    }
  } catch (...) {
    // Logging is best effort; a failure never reaches the caller.
  }
}

}  // namespace tavro::platform
