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

namespace {

// A reply whose result holds a number JSON cannot carry (NaN, an infinity) must still answer its
// request: it becomes an internal error under the same id. A batch is mended item by item.
Json encodable(const Json& message) {
  if (message.is_array()) {
    Json items = Json::array();
    for (const Json& item : message) items.push_back(encodable(item));
    return items;
  }
  try {
    platform::writeJSON(message);
    return message;
  } catch (const platform::JSONWriteError&) {
    const auto id = message.is_object() ? message.find("id") : message.end();
    return makeError(id != message.end() ? *id : Json(nullptr),
                     RpcError::internalError("The reply could not be encoded as JSON"));
  }
}

}  // namespace

void MessageWriter::enqueue(const Json& message) {
  std::string text;
  try {
    text = platform::writeJSON(message);
  } catch (const platform::JSONWriteError&) {
    text = platform::writeJSON(encodable(message));
  }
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
