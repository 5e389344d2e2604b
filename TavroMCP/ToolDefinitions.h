#pragma once

#include "platform/Json.h"

// The tools/list entry of each tool: name, description, input and output schemas and the four
// behaviour hints. Each value is built on first use under a one-time guard and never changes;
// the returned reference stays valid for the life of the process. Thread-safe; never throws
// after the first successful call.
namespace tavro::server {

const platform::Json& getUsageGuideDefinition();
const platform::Json& listConversationsDefinition();
const platform::Json& searchConversationsDefinition();
const platform::Json& getConversationContextDefinition();
const platform::Json& getBoostedPhrasesDefinition();
const platform::Json& setBoostedPhrasesDefinition();
const platform::Json& setAgentNotesDefinition();
const platform::Json& setSpeakerNamesDefinition();
const platform::Json& addAgentNotesDefinition();
const platform::Json& removeAgentNotesDefinition();
const platform::Json& getAgentNotesHistoryDefinition();
const platform::Json& getSpeakerNamesHistoryDefinition();
const platform::Json& getBoostedPhrasesHistoryDefinition();
const platform::Json& getAttachmentDefinition();

}  // namespace tavro::server
