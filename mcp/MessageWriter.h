#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "mcp/JsonRpc.h"
#include "mcp/Transport.h"

namespace tavro::mcp {

// The server's single writer: one thread that sends queued messages through the transport one
// after another, in the order they were queued. A failed send drops that message only (logged
// at debug) and the next one still goes out. Thread-safe.
class MessageWriter {
 public:
  explicit MessageWriter(Transport& transport);
  // Sends what is already queued, then stops.
  ~MessageWriter();
  MessageWriter(const MessageWriter&) = delete;
  MessageWriter& operator=(const MessageWriter&) = delete;

  // Serialises `message` on the calling thread (compact, sorted keys, "/" as is) and queues it.
  // Never blocks on the transport; never throws except std::bad_alloc.
  void enqueue(const Json& message);

  // Blocks until every message queued before this call has been sent or has failed.
  void flush();

 private:
  void run();

  Transport& transport_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // State below is protected by mutex_.
  std::deque<std::string> queue_;
  std::uint64_t queued_ = 0;  // messages ever queued
  std::uint64_t done_ = 0;    // messages sent or failed
  bool stopping_ = false;
  std::thread thread_;  // last: starts after the state above exists
};

}  // namespace tavro::mcp
