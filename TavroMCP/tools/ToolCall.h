#pragma once

#include <functional>
#include <optional>
#include <string>

#include "TavroMCP/tools/ToolExecution.h"
#include "platform/Json.h"

namespace tavro::memory {
class ConversationStore;
}

namespace tavro::tools {

// Everything a tool handler gets for one call. The dispatch owns every referenced object for the
// whole call; a handler keeps nothing after it returns.
struct ToolCall {
  // The request's `arguments` object; an empty object when the request had none.
  const platform::Json& arguments;
  // The store opened for this call alone; null for get_usage_guide, which opens none.
  memory::ConversationStore* store = nullptr;
  // For the five writing tools: the connected client's name and version, the author recorded
  // with the change; none before the client has sent initialize, and always none for the others.
  std::optional<std::string> clientName;
  // The process's version string (the usage guide reports it).
  const std::string& serverVersion;
  // True once the client has cancelled the request; its reply is then dropped whatever the
  // handler returns, so a long handler may stop early. Empty: never cancelled.
  std::function<bool()> isCancelled;
};

// A tool handler: checks the arguments, calls one store operation and builds the result, or
// throws (an invalid-arguments ConversationStoreError, any store error unchanged, or an encoding
// failure). Runs synchronously on the request's worker thread, several calls at once.
using ToolHandler = ToolExecution (*)(const ToolCall& call);

}  // namespace tavro::tools
