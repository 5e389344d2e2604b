#pragma once

#include <functional>
#include <optional>

#include "mcp/JsonRpc.h"

namespace tavro::mcp {

// The answer to one request, to be given exactly once: send(message) hands the reply on, and
// send(std::nullopt) deliberately answers nothing (a cancelled request). A Reply destroyed
// without having been given answers its request with an internal error, so no request can go
// unanswered by accident (a job dropped from the pool, an exception on the way). Move-only; one
// owner at a time.
class Reply {
 public:
  // Receives the reply message, or nothing for a deliberately unanswered request. Called at most
  // once.
  using Sink = std::function<void(std::optional<Json>)>;

  Reply(Json id, Sink sink) : id_(std::move(id)), sink_(std::move(sink)) {}
  Reply(Reply&& other) noexcept;
  Reply& operator=(Reply&&) = delete;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply();

  const Json& id() const { return id_; }

  // Hands `message` to the sink. Throws std::logic_error when the reply was already given.
  void send(std::optional<Json> message);

 private:
  Json id_;
  Sink sink_;
  bool given_ = false;  // a moved-from Reply counts as given
};

}  // namespace tavro::mcp
