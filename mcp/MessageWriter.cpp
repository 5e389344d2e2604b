#include "mcp/MessageWriter.h"

namespace tavro::mcp {

MessageWriter::MessageWriter(Transport& transport) : transport_(transport), thread_([this] { run(); }) {}

MessageWriter::~MessageWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void MessageWriter::enqueue(const Json& message) {
  std::string text = platform::writeJSON(message);
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(text));
    ++queued_;
  }
  changed_.notify_all();
}

void MessageWriter::flush() {
  std::unique_lock lock(mutex_);
  const std::uint64_t target = queued_;
  changed_.wait(lock, [&] { return done_ >= target; });
}

void MessageWriter::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and everything queued has gone out
    std::string text = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      transport_.send(text);
    } catch (...) {
      transport_.logger().debug("Failed to send message");
    }
    lock.lock();
    ++done_;
    changed_.notify_all();
  }
}

}  // namespace tavro::mcp
