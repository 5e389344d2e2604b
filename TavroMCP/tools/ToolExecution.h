#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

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

// The JSON text of an output could not be read back into a JSON value. Cannot happen for the
// output types (TavroMCP/tools/ToolOutputs.h); reported like any failure that is not a store error.
class ToolOutputReadError : public std::runtime_error {
 public:
  explicit ToolOutputReadError(const std::string& message);
};

// Any of the output types of TavroMCP/tools/ToolOutputs.h.
template <class Output>
concept ToolOutput = requires(const Output& output) {
  { output.toJSON() } -> std::same_as<platform::Json>;
};

// The one result builder of every successful tool call, from the output's JSON value (use
// makeToolExecution). The text is written compact with sorted keys, "/" escaped as "\/" and
// non-ASCII as UTF-8; the result is {"content":[{"type":"text","text":<text>}],
// "structuredContent":<the text read back>}, with no `isError` key; `responseCharacterCount` is
// the number of Unicode scalars of the text (escapes included) and `conversation` is empty.
// Throws platform::JSONWriteError for a number that is NaN or infinite and ToolOutputReadError
// when the text cannot be read back. Thread-safe.
ToolExecution toolExecutionFromJSON(const platform::Json& output, std::int64_t resultCount);

// The ToolExecution of `output` with the handler's result count. Same result and errors as
// toolExecutionFromJSON.
ToolExecution makeToolExecution(const ToolOutput auto& output, std::int64_t resultCount) {
  return toolExecutionFromJSON(output.toJSON(), resultCount);
}

}  // namespace tavro::tools
