#include "TavroMCP/tools/ToolHandlers.h"

#include <stdexcept>

namespace tavro::tools {

ToolExecution getBoostedPhrases(const ToolCall&) { throw std::logic_error("getBoostedPhrases is not built yet"); }
ToolExecution getAgentNotesHistory(const ToolCall&) { throw std::logic_error("getAgentNotesHistory is not built yet"); }
ToolExecution getSpeakerNamesHistory(const ToolCall&) { throw std::logic_error("getSpeakerNamesHistory is not built yet"); }
ToolExecution getBoostedPhrasesHistory(const ToolCall&) { throw std::logic_error("getBoostedPhrasesHistory is not built yet"); }
ToolExecution setBoostedPhrases(const ToolCall&) { throw std::logic_error("setBoostedPhrases is not built yet"); }
ToolExecution setAgentNotes(const ToolCall&) { throw std::logic_error("setAgentNotes is not built yet"); }
ToolExecution addAgentNotes(const ToolCall&) { throw std::logic_error("addAgentNotes is not built yet"); }
ToolExecution removeAgentNotes(const ToolCall&) { throw std::logic_error("removeAgentNotes is not built yet"); }
ToolExecution setSpeakerNames(const ToolCall&) { throw std::logic_error("setSpeakerNames is not built yet"); }

}  // namespace tavro::tools
