#pragma once

#include <cstdint>
#include <optional>

#include "memory/MemoryModel.h"
#include "platform/Json.h"

namespace tavro::tools {

// What a tool handler hands back to the dispatch. Built by the handler (through
// makeToolExecution) with `conversation` empty; only the dispatch fills `conversation`.
struct ToolExecution {
  // The MCP call-tool result object, returned to the client unchanged.
  platform::Json result = platform::Json::object();
  // How many items the call returned (each tool defines its own count).
  std::int64_t resultCount = 0;
  // Size of the response in Unicode scalars: the escaped JSON text, plus for get_attachment the
  // attachment item.
  std::int64_t responseCharacterCount = 0;
  // Timing of the conversation the call named, for the telemetry event.
  std::optional<memory::ConversationTiming> conversation;
};

}  // namespace tavro::tools
