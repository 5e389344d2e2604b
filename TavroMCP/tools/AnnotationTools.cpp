#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "TavroMCP/tools/ToolArguments.h"
#include "TavroMCP/tools/ToolHandlers.h"
#include "TavroMCP/tools/ToolOutputs.h"
#include "memory/ConversationStore.h"

// The annotation and word-boosting tools. The meaning of every value (which conversations take
// notes and names, trimming and de-duplication, note ids, revisions) lives in the store; these
// handlers only read arguments, call it, and shape its answer.
namespace tavro::tools {
namespace {

// The page size of the history tools when the call gives no limit.
constexpr std::int64_t kDefaultHistoryLimit = 20;

memory::ConversationStore& storeOf(const ToolCall& call) {
  // The dispatch opens a store for every tool but the usage guide; reaching here without one is a
  // wiring fault, reported as an internal error rather than dereferenced.
  if (call.store == nullptr) throw std::logic_error("an annotation tool was called without a store");
  return *call.store;
}

std::int64_t countOf(const auto& values) { return static_cast<std::int64_t>(values.size()); }

ToolExecution boostedPhrasesResult(std::vector<std::string> phrases) {
  const std::int64_t count = countOf(phrases);
  return makeToolExecution(BoostedPhrasesOutput{.boostedPhrases = std::move(phrases)}, count);
}

// The notes are read back in a read of their own after the write has committed, so the output
// shows what is saved (ids, times, authors) rather than what was sent; another writer's change in
// between shows too, beside this write's revision number.
ToolExecution savedAgentNotesResult(memory::ConversationStore& store, const std::string& conversationID,
                                    std::int64_t revision) {
  AgentNotesOutput output{.notes = AgentNoteOutput::from(store.agentNotes(conversationID)), .revision = revision};
  const std::int64_t count = countOf(output.notes);
  return makeToolExecution(output, count);
}

}  // namespace

ToolExecution getBoostedPhrases(const ToolCall& call) {
  memory::ConversationStore& store = storeOf(call);
  rejectUnknownArguments(call.arguments, kGetBoostedPhrasesArguments);
  return boostedPhrasesResult(store.boostedPhrases());
}

ToolExecution setBoostedPhrases(const ToolCall& call) {
  memory::ConversationStore& store = storeOf(call);
  rejectUnknownArguments(call.arguments, kSetBoostedPhrasesArguments);
  const std::vector<std::string> phrases = requiredStringArrayArgument(call.arguments, "boosted_phrases");
  store.setBoostedPhrases(phrases, call.clientName);
  // The write returns nothing; the list is read back so the output is the list as stored
  // (trimmed, without blanks and duplicates), not as sent.
  return boostedPhrasesResult(store.boostedPhrases());
}

ToolExecution setAgentNotes(const ToolCall& call) {
  memory::ConversationStore& store = storeOf(call);
  rejectUnknownArguments(call.arguments, kSetAgentNotesArguments);
  const std::string conversationID = requiredStringArgument(call.arguments, "conversation_id");
  const std::vector<memory::AgentNoteDraft> drafts = agentNoteDraftsArgument(call.arguments);
  const std::int64_t revision = store.setAgentNotes(conversationID, drafts, call.clientName);
  return savedAgentNotesResult(store, conversationID, revision);
}

ToolExecution addAgentNotes(const ToolCall& call) {
  memory::ConversationStore& store = storeOf(call);
  rejectUnknownArguments(call.arguments, kAddAgentNotesArguments);
  const std::string conversationID = requiredStringArgument(call.arguments, "conversation_id");
  const std::vector<std::string> texts = requiredStringArrayArgument(call.arguments, "notes");
  const auto kind = call.arguments.find("kind");
  const std::optional<memory::AgentNoteKind> noteKind =
      noteKindArgument(kind == call.arguments.end() ? nullptr : &*kind);
  const std::int64_t revision = store.addAgentNotes(conversationID, texts, noteKind, call.clientName);
  return savedAgentNotesResult(store, conversationID, revision);
}

ToolExecution removeAgentNotes(const ToolCall& call) {
  memory::ConversationStore& store = storeOf(call);
  rejectUnknownArguments(call.arguments, kRemoveAgentNotesArguments);
  const std::string conversationID = requiredStringArgument(call.arguments, "conversation_id");
  const std::vector<std::string> noteIDs = requiredStringArrayArgument(call.arguments, "note_ids");
  const std::int64_t revision = store.removeAgentNotes(conversationID, noteIDs, call.clientName);
  return savedAgentNotesResult(store, conversationID, revision);
}

ToolExecution setSpeakerNames(const ToolCall& call) {
  memory::ConversationStore& store = storeOf(call);
  rejectUnknownArguments(call.arguments, kSetSpeakerNamesArguments);
  const std::string conversationID = requiredStringArgument(call.arguments, "conversation_id");
  const std::vector<std::string> names = requiredStringArrayArgument(call.arguments, "speaker_names");
  // The write returns the names as saved, so there is nothing to read back.
  SpeakerNamesOutput output{.speakerNames = store.setSpeakerNames(conversationID, names, call.clientName)};
  const std::int64_t count = countOf(output.speakerNames);
  return makeToolExecution(output, count);
}

ToolExecution getAgentNotesHistory(const ToolCall& call) {
  memory::ConversationStore& store = storeOf(call);
  rejectUnknownArguments(call.arguments, kGetAgentNotesHistoryArguments);
  const std::string conversationID = requiredStringArgument(call.arguments, "conversation_id");
  const std::int64_t limit = integerArgument(call.arguments, "limit", kDefaultHistoryLimit);
  const std::optional<std::int64_t> beforeRevision = optionalIntegerArgument(call.arguments, "before_revision");
  const AgentNoteHistoryOutput output =
      AgentNoteHistoryOutput::from(store.agentNoteRevisions(conversationID, limit, beforeRevision));
  return makeToolExecution(output, countOf(output.revisions));
}

ToolExecution getSpeakerNamesHistory(const ToolCall& call) {
  memory::ConversationStore& store = storeOf(call);
  rejectUnknownArguments(call.arguments, kGetSpeakerNamesHistoryArguments);
  const std::string conversationID = requiredStringArgument(call.arguments, "conversation_id");
  const std::int64_t limit = integerArgument(call.arguments, "limit", kDefaultHistoryLimit);
  const std::optional<std::int64_t> beforeRevision = optionalIntegerArgument(call.arguments, "before_revision");
  const SpeakerNameHistoryOutput output =
      SpeakerNameHistoryOutput::from(store.speakerNameRevisions(conversationID, limit, beforeRevision));
  return makeToolExecution(output, countOf(output.revisions));
}

ToolExecution getBoostedPhrasesHistory(const ToolCall& call) {
  memory::ConversationStore& store = storeOf(call);
  rejectUnknownArguments(call.arguments, kGetBoostedPhrasesHistoryArguments);
  const std::int64_t limit = integerArgument(call.arguments, "limit", kDefaultHistoryLimit);
  const std::optional<std::int64_t> beforeRevision = optionalIntegerArgument(call.arguments, "before_revision");
  const BoostedPhraseHistoryOutput output =
      BoostedPhraseHistoryOutput::from(store.boostedPhraseRevisions(limit, beforeRevision));
  return makeToolExecution(output, countOf(output.revisions));
}

}  // namespace tavro::tools
