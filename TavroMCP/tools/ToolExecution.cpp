#include "TavroMCP/tools/ToolExecution.h"

#include "platform/UnicodeText.h"

namespace tavro::tools {

ToolOutputReadError::ToolOutputReadError(const std::string& message) : std::runtime_error(message) {}

ToolExecution toolExecutionFromJSON(const platform::Json& output, std::int64_t resultCount) {
  const std::string text = platform::writeJSONEscapingSlashes(output);
  // The structured content comes from the very text the client reads, so the two can never
  // disagree (for instance where the writer replaced invalid UTF-8).
  std::optional<platform::Json> structured = platform::parseJSON(text);
  if (!structured) throw ToolOutputReadError("The tool output could not be read back as JSON.");
  ToolExecution execution;
  execution.result = platform::Json{
      {"content", platform::Json::array({platform::Json{{"type", "text"}, {"text", text}}})},
      {"structuredContent", std::move(*structured)},
  };
  execution.resultCount = resultCount;
  execution.responseCharacterCount = static_cast<std::int64_t>(platform::scalarCount(text));
  return execution;
}

}  // namespace tavro::tools
