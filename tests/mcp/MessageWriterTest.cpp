/*
 * Tests MessageWriter, which takes Json messages through enqueue() and sends each one as text
 * through a Transport. flush() returns once the queue has been sent, and destroying the writer
 * sends anything still queued. The expected texts show member names in sorted order. A failed send
 * drops only that message. A reply holding a number JSON cannot encode is turned into an internal
 * error that keeps the reply's id. RecordingTransport records every attempted send, and it fails
 * those whose text contains "fail".
 */
#include "mcp/MessageWriter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavro::mcp {
namespace {

// Records what it is asked to send; refuses messages holding "fail".
class RecordingTransport : public Transport {
 public:
  Logger& logger() override { return logger_; }
  void connect() override {}
  void disconnect() override {}
  std::optional<std::string> receive() override { return std::nullopt; }
  void send(const std::string& message) override {
    std::lock_guard lock(mutex_);
    // The attempt is recorded before the throw, so a failed message still shows up in attempts().
    attempts_.push_back(message);
    // Matches the serialized text, so a value of "fail" is enough to make the send throw.
    if (message.find("fail") != std::string::npos) throw TransportError("Write failed", EPIPE);
  }
  std::vector<std::string> attempts() {
    std::lock_guard lock(mutex_);
    // Returns a copy under the lock, so callers never read the vector while a send is appending to
    // it.
    return attempts_;
  }

 private:
  Logger logger_{"test", nullptr};
  std::mutex mutex_;
  std::vector<std::string> attempts_;
};

TEST(MessageWriterTest, SendsInQueueOrderAndAFailedSendDropsOnlyItsMessage) {
  RecordingTransport transport;
  MessageWriter writer(transport);
  writer.enqueue(Json{{"n", 1}});
  writer.enqueue(Json{{"n", "fail"}});
  writer.enqueue(Json{{"b", "x/y"}, {"a", 3}});
  // The second send throws EPIPE; the third is still sent, and in queue order.
  writer.flush();
  EXPECT_EQ(transport.attempts(),
            (std::vector<std::string>{R"({"n":1})", R"({"n":"fail"})", R"({"a":3,"b":"x/y"})"}));
}

// A result JSON cannot carry must not leave its request unanswered.
TEST(MessageWriterTest, AReplyHoldingANonFiniteNumberAnswersWithAnInternalError) {
  RecordingTransport transport;
  MessageWriter writer(transport);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  writer.enqueue(Json{{"id", 7}, {"jsonrpc", "2.0"}, {"result", {{"x", nan}}}});
  // In the batch only the element holding -INFINITY is replaced; the element with id 1 goes out
  // unchanged.
  writer.enqueue(Json::array({Json{{"id", 1}, {"jsonrpc", "2.0"}, {"result", Json::object()}},
                              Json{{"id", "b"}, {"jsonrpc", "2.0"}, {"result", {{"x", -INFINITY}}}}}));
  writer.flush();
  const std::string internal =
      R"("error":{"code":-32603,"data":{"detail":"The reply could not be encoded as JSON"},"message":"Internal error: The reply could not be encoded as JSON"})";
  // Each replacement drops result and keeps id and jsonrpc, so the client can still match the
  // error to its request.
  EXPECT_EQ(transport.attempts(),
            (std::vector<std::string>{"{" + internal + R"(,"id":7,"jsonrpc":"2.0"})",
                                      R"([{"id":1,"jsonrpc":"2.0","result":{}},{)" + internal +
                                          R"(,"id":"b","jsonrpc":"2.0"}])"}));
}

TEST(MessageWriterTest, KeepsEachProducersMessagesInOrder) {
  RecordingTransport transport;
  {
    MessageWriter writer(transport);
    std::vector<std::thread> producers;
    for (int t = 0; t < 4; ++t) {
      producers.emplace_back([&, t] {
        // 4 producers × 200 messages give the 800 sends counted below; only the order within each
        // producer is fixed.
        for (int i = 0; i < 200; ++i) writer.enqueue(Json{{"i", i}, {"t", t}});
      });
    }
    for (auto& producer : producers) producer.join();
  }  // destruction sends what is queued
  const std::vector<std::string> sent = transport.attempts();
  ASSERT_EQ(sent.size(), 800u);
  std::vector<int> next(4, 0);
  for (const std::string& text : sent) {
    const Json message = *platform::parseJSON(text);
    // next[t] starts at 0, so producer t's messages must arrive as i = 0, 1, 2 … with no gaps.
    EXPECT_EQ(message["i"].get<int>(), next[message["t"].get<int>()]++);
  }
}

}  // namespace
}  // namespace tavro::mcp
