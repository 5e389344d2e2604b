/*
 * Maps each InvalidArgumentReason to its snake_case string through one table, and builds each
 * ConversationStoreError case with a named factory that fills only that case's payload and its
 * description sentence. rawValue, parseInvalidArgumentReason and allInvalidArgumentReasons all
 * scan the same table, so it alone fixes the strings and their order. The header's std::hash
 * specialisation hashes rawValue, so it also depends on this table.
 */
#include "memory/ConversationStoreError.h"

#include <array>
#include <utility>

#include "memory/MemoryModel.h"

namespace tavro::memory {

namespace {

// Each enumerator needs exactly one entry here, in declared order. One without an entry would get
// an empty rawValue, could not be parsed and would be left out of allInvalidArgumentReasons.
constexpr std::array<std::pair<InvalidArgumentReason, std::string_view>, 17> kReasons{{
    {InvalidArgumentReason::unknownTool, "unknown_tool"},
    {InvalidArgumentReason::unknownField, "unknown_field"},
    {InvalidArgumentReason::missingField, "missing_field"},
    {InvalidArgumentReason::wrongType, "wrong_type"},
    {InvalidArgumentReason::outOfRange, "out_of_range"},
    {InvalidArgumentReason::emptyQuery, "empty_query"},
    {InvalidArgumentReason::cursorWithFilters, "cursor_with_filters"},
    {InvalidArgumentReason::anchorAndCursor, "anchor_and_cursor"},
    {InvalidArgumentReason::badCursor, "bad_cursor"},
    {InvalidArgumentReason::wrongConversation, "wrong_conversation"},
    {InvalidArgumentReason::notStopped, "not_stopped"},
    {InvalidArgumentReason::unknownNoteID, "unknown_note_id"},
    {InvalidArgumentReason::duplicateNoteID, "duplicate_note_id"},
    {InvalidArgumentReason::badNoteID, "bad_note_id"},
    {InvalidArgumentReason::unknownAttachmentID, "unknown_attachment_id"},
    {InvalidArgumentReason::noLiveTranscript, "no_live_transcript"},
    {InvalidArgumentReason::lifecycle, "lifecycle"},
}};

constexpr std::string_view kCannotReadDatabase =
    "This Tavro MCP server cannot read the installed conversation database.";

}  // namespace

// A linear scan over seventeen entries; a value with no entry gives an empty view.
std::string_view rawValue(InvalidArgumentReason reason) {
  for (const auto& [member, value] : kReasons) {
    if (member == reason) return value;
  }
  return {};
}

// Exact, case-sensitive comparison; since no table value is empty, an empty text parses to
// nothing.
std::optional<InvalidArgumentReason> parseInvalidArgumentReason(std::string_view text) {
  for (const auto& [member, value] : kReasons) {
    if (value == text) return member;
  }
  return std::nullopt;
}

const std::vector<InvalidArgumentReason>& allInvalidArgumentReasons() {
  // Built from the table on the first call; the local static is initialised once even with
  // concurrent callers.
  static const std::vector<InvalidArgumentReason> all = [] {
    std::vector<InvalidArgumentReason> members;
    for (const auto& entry : kReasons) members.push_back(entry.first);
    return members;
  }();
  return all;
}

ConversationStoreError::ConversationStoreError(Case errorCase) : case_(errorCase) {}

ConversationStoreError ConversationStoreError::invalidArguments(InvalidArgumentReason reason,
                                                                std::string message) {
  ConversationStoreError error(Case::invalidArguments);
  error.reason_ = reason;
  // For invalidArguments the description and the message are the same text, so what() returns the
  // caller's message.
  error.description_ = message;
  error.message_ = std::move(message);
  return error;
}

ConversationStoreError ConversationStoreError::schemaTooNew(std::int64_t databaseSchemaVersion) {
  ConversationStoreError error(Case::schemaTooNew);
  error.schemaVersion_ = databaseSchemaVersion;
  // schemaTooNew and schemaIncompatible carry no message, only the fixed sentence about not being
  // able to read the database.
  error.description_ = kCannotReadDatabase;
  return error;
}

ConversationStoreError ConversationStoreError::schemaTooOld(std::int64_t databaseSchemaVersion) {
  ConversationStoreError error(Case::schemaTooOld);
  error.schemaVersion_ = databaseSchemaVersion;
  // The description embeds the version: 3 reads "Conversation memory is at schema version 3, which
  // this version of Tavro no longer supports."
  error.description_ = "Conversation memory is at schema version " + std::to_string(databaseSchemaVersion) +
                       ", which this version of Tavro no longer supports.";
  return error;
}

ConversationStoreError ConversationStoreError::schemaIncompatible(SchemaCompatibility compatibility) {
  ConversationStoreError error(Case::schemaIncompatible);
  error.compatibility_ = compatibility;
  error.description_ = kCannotReadDatabase;
  return error;
}

ConversationStoreError ConversationStoreError::unavailable(std::string message) {
  ConversationStoreError error(Case::unavailable);
  error.description_ = message;
  error.message_ = std::move(message);
  return error;
}

ConversationStoreError ConversationStoreError::conversationNotFound() {
  ConversationStoreError error(Case::conversationNotFound);
  error.description_ = "The conversation was not found.";
  return error;
}

ConversationStoreError ConversationStoreError::anchorStale() {
  ConversationStoreError error(Case::anchorStale);
  error.description_ = "The conversation changed after search. Search again.";
  return error;
}

ConversationStoreError ConversationStoreError::cursorStale() {
  ConversationStoreError error(Case::cursorStale);
  error.description_ = "The conversation changed during retrieval. Restart from the first page.";
  return error;
}

ConversationStoreError ConversationStoreError::databaseBusy() {
  ConversationStoreError error(Case::databaseBusy);
  error.description_ = "Conversation memory is busy. Try again.";
  return error;
}

ConversationStoreError ConversationStoreError::agentNotesUpgradeRequired() {
  ConversationStoreError error(Case::agentNotesUpgradeRequired);
  error.description_ = "Conversation memory needs an upgrade. Open or restart the updated Tavro app, then retry.";
  return error;
}

// description_ is not compared: it is either fixed per case, built from schemaVersion_, or equal
// to message_, so the compared fields already decide it.
bool ConversationStoreError::operator==(const ConversationStoreError& other) const {
  return case_ == other.case_ && reason_ == other.reason_ && textEquals(message_, other.message_) &&
         schemaVersion_ == other.schemaVersion_ && compatibility_ == other.compatibility_;
}

}  // namespace tavro::memory
