#include "TavroMCP/ToolDefinitions.h"

namespace tavro::server {
namespace {
platform::Json placeholder(const char* name) {
  return {{"name", name}, {"inputSchema", {{"type", "object"}}}};
}
}  // namespace

const platform::Json& getUsageGuideDefinition() { static const platform::Json value = placeholder("get_usage_guide"); return value; }
const platform::Json& listConversationsDefinition() { static const platform::Json value = placeholder("list_conversations"); return value; }
const platform::Json& searchConversationsDefinition() { static const platform::Json value = placeholder("search_conversations"); return value; }
const platform::Json& getConversationContextDefinition() { static const platform::Json value = placeholder("get_conversation_context"); return value; }
const platform::Json& getBoostedPhrasesDefinition() { static const platform::Json value = placeholder("get_boosted_phrases"); return value; }
const platform::Json& setBoostedPhrasesDefinition() { static const platform::Json value = placeholder("set_boosted_phrases"); return value; }
const platform::Json& setAgentNotesDefinition() { static const platform::Json value = placeholder("set_agent_notes"); return value; }
const platform::Json& setSpeakerNamesDefinition() { static const platform::Json value = placeholder("set_speaker_names"); return value; }
const platform::Json& addAgentNotesDefinition() { static const platform::Json value = placeholder("add_agent_notes"); return value; }
const platform::Json& removeAgentNotesDefinition() { static const platform::Json value = placeholder("remove_agent_notes"); return value; }
const platform::Json& getAgentNotesHistoryDefinition() { static const platform::Json value = placeholder("get_agent_notes_history"); return value; }
const platform::Json& getSpeakerNamesHistoryDefinition() { static const platform::Json value = placeholder("get_speaker_names_history"); return value; }
const platform::Json& getBoostedPhrasesHistoryDefinition() { static const platform::Json value = placeholder("get_boosted_phrases_history"); return value; }
const platform::Json& getAttachmentDefinition() { static const platform::Json value = placeholder("get_attachment"); return value; }

}  // namespace tavro::server
