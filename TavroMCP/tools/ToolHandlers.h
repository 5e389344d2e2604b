#pragma once

#include "TavroMCP/tools/ToolCall.h"

// The handlers of the fourteen tools, one per tool name. Each follows the ToolHandler contract
// (TavroMCP/tools/ToolCall.h): it rejects unaccepted argument keys first, reads its arguments in
// a fixed order, and only then calls the store and builds its output.
namespace tavro::tools {

// Needs no store.
ToolExecution getUsageGuide(const ToolCall& call);

// Reading tools: the store is opened read-only.
ToolExecution listConversations(const ToolCall& call);
ToolExecution searchConversations(const ToolCall& call);
ToolExecution getConversationContext(const ToolCall& call);
ToolExecution getAttachment(const ToolCall& call);
ToolExecution getBoostedPhrases(const ToolCall& call);
ToolExecution getAgentNotesHistory(const ToolCall& call);
ToolExecution getSpeakerNamesHistory(const ToolCall& call);
ToolExecution getBoostedPhrasesHistory(const ToolCall& call);

// Writing tools: the store is opened read-write and `clientName` is the change's author.
ToolExecution setBoostedPhrases(const ToolCall& call);
ToolExecution setAgentNotes(const ToolCall& call);
ToolExecution addAgentNotes(const ToolCall& call);
ToolExecution removeAgentNotes(const ToolCall& call);
ToolExecution setSpeakerNames(const ToolCall& call);

}  // namespace tavro::tools
