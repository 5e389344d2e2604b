/*
 * Checks ConversationStoreError and InvalidArgumentReason through their public factories and
 * helpers. Each factory must yield its case and its user-facing sentence through errorDescription
 * and what(), and keep its payload readable. Equality looks at both case and payload. Each reason
 * must round-trip through its snake_case string, in the order allInvalidArgumentReasons returns.
 * The tests pin both the texts callers will see and that order.
 */
#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "memory/ConversationStoreError.h"

namespace tavro::memory {
namespace {

using Reason = InvalidArgumentReason;

// The table mixes cases whose description is the caller's own message (invalidArguments,
// unavailable) with fixed sentences. schemaTooNew and schemaIncompatible share one sentence
// whatever their payload, while schemaTooOld puts its version into the text, checked at a
// negative, a zero and a large version.
TEST(StoreErrorTest, EveryCaseDescribesItselfWithItsSentence) {
  struct Case {
    ConversationStoreError error;
    ConversationStoreError::Case expectedCase;
    std::string description;
  };
  const std::vector<Case> cases = {
      {ConversationStoreError::invalidArguments(Reason::badCursor, "The anchor range is invalid."),
       ConversationStoreError::Case::invalidArguments, "The anchor range is invalid."},
      {ConversationStoreError::schemaTooNew(11), ConversationStoreError::Case::schemaTooNew,
       "This Tavro MCP server cannot read the installed conversation database."},
      {ConversationStoreError::schemaTooOld(-3), ConversationStoreError::Case::schemaTooOld,
       "Conversation memory is at schema version -3, which this version of Tavro no longer supports."},
      {ConversationStoreError::schemaTooOld(0), ConversationStoreError::Case::schemaTooOld,
       "Conversation memory is at schema version 0, which this version of Tavro no longer supports."},
      {ConversationStoreError::schemaTooOld(12345), ConversationStoreError::Case::schemaTooOld,
       "Conversation memory is at schema version 12345, which this version of Tavro no longer supports."},
      {ConversationStoreError::schemaIncompatible({9, 9, 10}), ConversationStoreError::Case::schemaIncompatible,
       "This Tavro MCP server cannot read the installed conversation database."},
      {ConversationStoreError::unavailable("Conversation memory is read-only."),
       ConversationStoreError::Case::unavailable, "Conversation memory is read-only."},
      {ConversationStoreError::conversationNotFound(), ConversationStoreError::Case::conversationNotFound,
       "The conversation was not found."},
      {ConversationStoreError::anchorStale(), ConversationStoreError::Case::anchorStale,
       "The conversation changed after search. Search again."},
      {ConversationStoreError::cursorStale(), ConversationStoreError::Case::cursorStale,
       "The conversation changed during retrieval. Restart from the first page."},
      {ConversationStoreError::databaseBusy(), ConversationStoreError::Case::databaseBusy,
       "Conversation memory is busy. Try again."},
      {ConversationStoreError::agentNotesUpgradeRequired(), ConversationStoreError::Case::agentNotesUpgradeRequired,
       "Conversation memory needs an upgrade. Open or restart the updated Tavro app, then retry."},
  };
  for (const Case& c : cases) {
    // Tags every failure inside the loop with the expected sentence, so the failing row of the
    // table can be told apart.
    SCOPED_TRACE(c.description);
    EXPECT_EQ(c.error.errorCase(), c.expectedCase);
    EXPECT_EQ(c.error.errorDescription(), c.description);
    // what() must return the same text as errorDescription, so a handler catching std::exception
    // sees the sentence.
    EXPECT_STREQ(c.error.what(), c.description.c_str());
    // A copy (as when the error crosses threads or is rethrown) keeps its text.
    ConversationStoreError copy = c.error;
    // Only what() is checked on the copy, since the text it points at is what must survive
    // copying.
    EXPECT_STREQ(copy.what(), c.description.c_str());
  }
}

// A case built without a reason reports an empty optional from reason(), not some default reason.
TEST(StoreErrorTest, PayloadsAreKept) {
  auto invalid = ConversationStoreError::invalidArguments(Reason::outOfRange, "limit must be between 1 and 50.");
  EXPECT_EQ(invalid.reason(), Reason::outOfRange);
  EXPECT_EQ(invalid.message(), "limit must be between 1 and 50.");
  EXPECT_EQ(ConversationStoreError::schemaTooNew(11).schemaVersion(), 11);
  // SchemaCompatibility is compared as a whole triple, so the extra parentheses keep the braces
  // from splitting the macro arguments.
  EXPECT_EQ(ConversationStoreError::schemaIncompatible({9, 7, 10}).compatibility(), (SchemaCompatibility{9, 7, 10}));
  EXPECT_FALSE(ConversationStoreError::databaseBusy().reason().has_value());
}

// Changing only the message, only the reason, one value of the compatibility triple or the version
// makes errors differ. schemaTooNew and schemaTooOld with the same number also differ, by case
// alone.
TEST(StoreErrorTest, EqualityComparesCaseAndPayload) {
  using E = ConversationStoreError;
  const auto limit50 = E::invalidArguments(Reason::outOfRange, "limit must be between 1 and 50.");
  EXPECT_EQ(limit50, E::invalidArguments(Reason::outOfRange, "limit must be between 1 and 50."));
  EXPECT_NE(limit50, E::invalidArguments(Reason::outOfRange, "limit must be between 1 and 100."));
  EXPECT_NE(limit50, E::invalidArguments(Reason::badCursor, "limit must be between 1 and 50."));
  EXPECT_EQ(E::schemaIncompatible({9, 9, 10}), E::schemaIncompatible({9, 9, 10}));
  EXPECT_NE(E::schemaIncompatible({9, 9, 10}), E::schemaIncompatible({9, 7, 10}));
  EXPECT_NE(E::schemaTooNew(11), E::schemaTooOld(11));
  EXPECT_NE(E::schemaTooNew(11), E::schemaTooNew(12));
  EXPECT_EQ(E::databaseBusy(), E::databaseBusy());
  EXPECT_NE(E::databaseBusy(), E::cursorStale());
  EXPECT_NE(E::unavailable("a."), E::unavailable("b."));
  // Messages compare as canonically equivalent texts: "é" composed and decomposed.
  EXPECT_EQ(E::unavailable("Caf\xC3\xA9."), E::unavailable("Cafe\xCC\x81."));
}

// The expected list fixes both the string for each reason and the order of
// allInvalidArgumentReasons.
TEST(StoreErrorTest, ReasonsHaveTheirStringValuesInOrder) {
  const std::vector<std::pair<Reason, std::string>> expected = {
      {Reason::unknownTool, "unknown_tool"},
      {Reason::unknownField, "unknown_field"},
      {Reason::missingField, "missing_field"},
      {Reason::wrongType, "wrong_type"},
      {Reason::outOfRange, "out_of_range"},
      {Reason::emptyQuery, "empty_query"},
      {Reason::cursorWithFilters, "cursor_with_filters"},
      {Reason::anchorAndCursor, "anchor_and_cursor"},
      {Reason::badCursor, "bad_cursor"},
      {Reason::wrongConversation, "wrong_conversation"},
      {Reason::notStopped, "not_stopped"},
      {Reason::unknownNoteID, "unknown_note_id"},
      {Reason::duplicateNoteID, "duplicate_note_id"},
      {Reason::badNoteID, "bad_note_id"},
      {Reason::unknownAttachmentID, "unknown_attachment_id"},
      {Reason::noLiveTranscript, "no_live_transcript"},
      {Reason::lifecycle, "lifecycle"},
  };
  const auto& all = allInvalidArgumentReasons();
  // ASSERT rather than EXPECT, so the loop never indexes all[i] past its end when the sizes
  // differ.
  ASSERT_EQ(all.size(), expected.size());
  std::unordered_set<Reason> hashed;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(all[i], expected[i].first);
    EXPECT_EQ(rawValue(expected[i].first), expected[i].second);
    EXPECT_EQ(parseInvalidArgumentReason(expected[i].second), expected[i].first);
    hashed.insert(expected[i].first);
  }
  // Seventeen entries hashed into a set of seventeen shows no reason appears twice in the list.
  EXPECT_EQ(hashed.size(), expected.size());
}

// Parsing is exact: wrong case, the camelCase enumerator name, a leading or trailing space and the
// empty string all yield nullopt.
TEST(StoreErrorTest, ParsingAcceptsOnlyExactStringValues) {
  for (const char* text : {"Lifecycle", "unknownTool", "badCursor", "", " lifecycle", "lifecycle ", "BAD_CURSOR"}) {
    EXPECT_FALSE(parseInvalidArgumentReason(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace tavro::memory
