/*
 * Declares the fourteen tools once, each with its name, store access, handler, catalogue place and
 * definition. `toolTable` exposes the array in declaration order, which is the order the dispatch
 * compares names in. `toolCatalogue` builds the tools/list array once, sorting pointers by
 * `cataloguePosition` so that `kTools` itself keeps its order.
 */
#include "TavroMCP/ToolTable.h"

#include <algorithm>
#include <array>
#include <vector>

#include "TavroMCP/ToolDefinitions.h"
#include "TavroMCP/tools/ToolHandlers.h"

namespace tavro::server {
namespace {

using enum StoreAccess;

// Positions run from 1 to 14, and `set_speaker_names` is declared eleventh but listed eighth. A
// new tool needs a larger array size and a position not used by any other tool, because equal
// positions would leave their catalogue order unspecified.
constexpr std::array<ToolDeclaration, 14> kTools{{
    {"get_usage_guide", none, tools::getUsageGuide, 1, getUsageGuideDefinition},
    {"list_conversations", readOnly, tools::listConversations, 2, listConversationsDefinition},
    {"search_conversations", readOnly, tools::searchConversations, 3, searchConversationsDefinition},
    {"get_conversation_context", readOnly, tools::getConversationContext, 4, getConversationContextDefinition},
    {"get_boosted_phrases", readOnly, tools::getBoostedPhrases, 5, getBoostedPhrasesDefinition},
    {"set_boosted_phrases", readWrite, tools::setBoostedPhrases, 6, setBoostedPhrasesDefinition},
    {"set_agent_notes", readWrite, tools::setAgentNotes, 7, setAgentNotesDefinition},
    {"add_agent_notes", readWrite, tools::addAgentNotes, 9, addAgentNotesDefinition},
    {"remove_agent_notes", readWrite, tools::removeAgentNotes, 10, removeAgentNotesDefinition},
    {"get_agent_notes_history", readOnly, tools::getAgentNotesHistory, 11, getAgentNotesHistoryDefinition},
    {"set_speaker_names", readWrite, tools::setSpeakerNames, 8, setSpeakerNamesDefinition},
    {"get_speaker_names_history", readOnly, tools::getSpeakerNamesHistory, 12, getSpeakerNamesHistoryDefinition},
    {"get_boosted_phrases_history", readOnly, tools::getBoostedPhrasesHistory, 13, getBoostedPhrasesHistoryDefinition},
    {"get_attachment", readOnly, tools::getAttachment, 14, getAttachmentDefinition},
}};

}  // namespace

std::span<const ToolDeclaration> toolTable() { return kTools; }

const platform::Json& toolCatalogue() {
  static const platform::Json catalogue = [] {
    std::vector<const ToolDeclaration*> ordered;
    for (const auto& tool : kTools) ordered.push_back(&tool);
    // Only the pointers are sorted, so the catalogue order never changes the dispatch order.
    std::ranges::sort(ordered, {}, &ToolDeclaration::cataloguePosition);
    platform::Json tools = platform::Json::array();
    // Each definition is copied into the array, which is then held for the life of the process.
    for (const auto* tool : ordered) tools.push_back(tool->definition());
    return tools;
  }();
  return catalogue;
}

}  // namespace tavro::server
