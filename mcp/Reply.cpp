#include "mcp/Reply.h"

#include <stdexcept>
#include <utility>

namespace tavro::mcp {

Reply::Reply(Reply&& other) noexcept
    : id_(std::move(other.id_)), sink_(std::move(other.sink_)), given_(std::exchange(other.given_, true)) {}

Reply::~Reply() {
  if (given_ || !sink_) return;
  try {
    sink_(makeError(id_, RpcError::internalError("The request was dropped before it was answered")));
  } catch (...) {
    // Destructors never throw; a sink that fails here has nowhere left to report to.
  }
}

void Reply::send(std::optional<Json> message) {
  if (given_) throw std::logic_error("a reply can be given only once");
  given_ = true;
  if (sink_) sink_(std::move(message));
}

}  // namespace tavro::mcp
