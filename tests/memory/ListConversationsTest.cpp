/*
 * Tests listing conversations: filters, newest-first order, paging with opaque cursors, argument
 * checks and how rows turn into metadata. The fixture's writer adds rows, and each test reads them
 * through a separate read-only store opened afterwards. `allPages` follows next cursors to the end
 * and checks that every page before the last is full. The cursor tests show that once a cursor is
 * given, its own filters and limit decide the page and the call's filters are ignored.
 */
#include <gtest/gtest.h>

#include <limits>

#include "memory/ConversationCursor.h"
#include "platform/Base64.h"
#include "tests/memory/ReadsFixture.h"

namespace tavro::memory {
namespace {

using Reason = InvalidArgumentReason;
using Status = ConversationStatus;

// Base start time in milliseconds; rows are placed by small offsets from it.
constexpr std::int64_t kT0 = 1'700'000'000'000;

class ListConversationsTest : public test::ReadsFixture {
 protected:
  // Every field unset means that filter is not applied.
  struct Filters {
    std::optional<TimePoint> after = std::nullopt;
    std::optional<TimePoint> before = std::nullopt;
    std::optional<std::int64_t> minCharacters = std::nullopt;
    std::optional<Status> status = std::nullopt;
    std::optional<bool> hasNotes = std::nullopt;
  };

  static std::vector<std::string> ids(const ConversationPage<ConversationMetadata>& page) {
    std::vector<std::string> result;
    for (const ConversationMetadata& item : page.items) result.push_back(item.conversationID);
    return result;
  }

  // Follows next cursors to the end; every page asks for `limit` with `filters` (ignored by the
  // store once a cursor is given) and must hold exactly `limit` items unless it is the last.
  std::vector<std::string> allPages(ConversationStore& store, std::int64_t limit, const Filters& filters) {
    std::vector<std::string> seen;
    std::optional<std::string> cursor;
    // The guard stops a cursor chain that never ends after 100 pages and reports it.
    for (int guard = 0; guard < 100; ++guard) {
      const auto page = store.listConversations(limit, filters.after, filters.before, filters.minCharacters,
                                                filters.status, filters.hasNotes, cursor);
      for (const std::string& id : ids(page)) seen.push_back(id);
      if (!page.nextCursor) return seen;
      EXPECT_EQ(page.items.size(), static_cast<std::size_t>(limit));
      cursor = page.nextCursor;
    }
    ADD_FAILURE() << "paging did not end";
    return seen;
  }
};

// Rows with a stored character count of zero are never listed, and order is by start time
// descending, ties broken by later insertion first ("d" before "c").
TEST_F(ListConversationsTest, FiltersSelectNonEmptyConversationsNewestFirst) {
  add({.id = "empty", .startedAtMS = kT0 + 9000, .body = ""});
  add({.id = "a", .startedAtMS = kT0 + 1000, .body = "alpha", .notes = {"follow up"}});
  add({.id = "b", .startedAtMS = kT0 + 2000, .endedAtMS = std::nullopt, .status = "recording", .body = "bravo!",
       .indexed = false});
  add({.id = "c", .startedAtMS = kT0 + 3000, .status = "interrupted", .body = "charlie \xC3\xA9t\xC3\xA9"});
  add({.id = "d", .startedAtMS = kT0 + 3000, .body = "delta"});
  // The stored count, not the body, says whether a transcript is empty.
  add({.id = "miscounted", .startedAtMS = kT0 + 2500, .body = "echo echo"});
  writer_->connection().execute("UPDATE conversations SET body_char_count = 0 WHERE id = 'miscounted'");
  const auto reader = openStore(true);

  struct Case {
    const char* name;
    Filters filters;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases{
      {"none", {}, {"d", "c", "b", "a"}},
      {"after is inclusive, rounded half away from zero", {.after = kT0 + 1999.5}, {"d", "c", "b"}},
      {"before is exclusive", {.before = kT0 + 3000}, {"b", "a"}},
      {"both bounds", {.after = kT0 + 1500, .before = kT0 + 2500}, {"b"}},
      {"length in scalars", {.minCharacters = 6}, {"c", "b"}},
      {"length in scalars, not bytes", {.minCharacters = 11}, {"c"}},  // 11 scalars in 13 bytes
      {"length in scalars, not bytes, one more", {.minCharacters = 12}, {}},
      {"status", {.status = Status::ready}, {"d", "a"}},
      {"recording is listed", {.status = Status::recording}, {"b"}},
      {"with notes", {.hasNotes = true}, {"a"}},
      {"without notes", {.hasNotes = false}, {"d", "c", "b"}},
      {"combined", {.after = kT0, .minCharacters = 5, .status = Status::ready, .hasNotes = false}, {"d"}},
  };
  for (const Case& c : cases) {
    const auto page = reader->listConversations(50, c.filters.after, c.filters.before, c.filters.minCharacters,
                                                c.filters.status, c.filters.hasNotes, std::nullopt);
    EXPECT_EQ(ids(page), c.expected) << c.name;
    EXPECT_FALSE(page.nextCursor) << c.name;
  }

  // The health check's question: is there any conversation with a transcript?
  EXPECT_EQ(ids(reader->listConversations(1, {}, {}, {}, {}, {}, {})), std::vector<std::string>{"d"});
}

// A recording's length comes from its live lines, since its stored body is empty: "Twelve chars"
// (12) plus " and more" (9) make 21.
TEST_F(ListConversationsTest, ARecordingIsMeasuredByItsLiveLines) {
  // Recorded as the app does: the text lives in live lines and the stored body stays empty.
  writer_->startConversation("live", kT0 + 2, "microphone", {});
  writer_->appendLiveLines("live", {"Twelve chars", " and more"}, kT0 + 1000);
  add({.id = "short", .startedAtMS = kT0 + 1, .body = "short"});
  const auto reader = openStore(true);

  const auto listed = [&](std::int64_t minCharacters) {
    return ids(reader->listConversations(50, {}, {}, minCharacters, {}, {}, {}));
  };
  EXPECT_EQ(listed(5), (std::vector<std::string>{"live", "short"}));
  EXPECT_EQ(listed(21), std::vector<std::string>{"live"});
  EXPECT_EQ(listed(22), std::vector<std::string>{});
}

TEST_F(ListConversationsTest, PagesReachTheEndWithoutRepeatsOrGapsAcrossTies) {
  // Eight rows with repeated start times; the expected order puts equal starts newest insertion
  // first, e.g. indices 7, 2, 1, 0 for the four fives.
  const std::vector<std::int64_t> starts{5, 5, 5, 4, 4, 3, 1, 5};
  for (std::size_t i = 0; i < starts.size(); ++i) {
    add({.id = "c" + std::to_string(i), .startedAtMS = kT0 + starts[i], .body = "text"});
  }
  const auto reader = openStore(true);
  const std::vector<std::string> everything = ids(reader->listConversations(50, {}, {}, {}, {}, {}, {}));
  EXPECT_EQ(everything, (std::vector<std::string>{"c7", "c2", "c1", "c0", "c4", "c3", "c5", "c6"}));
  // Every page size must yield the same sequence, so a cursor landing inside a group of ties
  // neither repeats nor skips a row.
  for (std::int64_t limit : {1, 2, 3, 8}) EXPECT_EQ(allPages(*reader, limit, {}), everything) << limit;

  // Exactly `limit` rows left: the page holds them all and says nothing follows.
  const auto first = reader->listConversations(5, {}, {}, {}, {}, {}, {});
  const auto last = reader->listConversations(5, {}, {}, {}, {}, {}, first.nextCursor);
  EXPECT_EQ(ids(last), (std::vector<std::string>{"c3", "c5", "c6"}));
  EXPECT_FALSE(last.nextCursor);
}

// A next cursor carries the first call's filters, so later calls with contrary filters still
// continue the ready, note-free listing.
TEST_F(ListConversationsTest, CursorFiltersReplaceTheCallsFilters) {
  add({.id = "r1", .startedAtMS = kT0 + 4, .body = "ready one"});
  add({.id = "i1", .startedAtMS = kT0 + 3, .status = "interrupted", .body = "interrupted", .notes = {"x"}});
  add({.id = "r2", .startedAtMS = kT0 + 2, .body = "ready two"});
  add({.id = "r3", .startedAtMS = kT0 + 1, .body = "ready three"});
  const auto reader = openStore(true);

  const Filters ready{.status = Status::ready, .hasNotes = false};
  const Filters contrary{.after = kT0 + 100, .minCharacters = 500, .status = Status::interrupted, .hasNotes = true};
  const auto first = reader->listConversations(1, {}, {}, {}, ready.status, ready.hasNotes, {});
  ASSERT_TRUE(first.nextCursor);
  EXPECT_EQ(ids(first), std::vector<std::string>{"r1"});
  // Without a cursor the contrary filters match no row at all, so any rows found afterwards come
  // from the cursor's filters.
  EXPECT_EQ(allPages(*reader, 1, contrary).size(), 0u);
  std::vector<std::string> rest;
  std::optional<std::string> cursor = first.nextCursor;
  while (cursor) {
    const auto page = reader->listConversations(50, contrary.after, contrary.before, contrary.minCharacters,
                                                contrary.status, contrary.hasNotes, cursor);
    for (const std::string& id : ids(page)) rest.push_back(id);
    cursor = page.nextCursor;
  }
  EXPECT_EQ(rest, (std::vector<std::string>{"r2", "r3"}));

  // A status text that names no status means no status filter.
  ConversationCursor handMade{.kind = ConversationCursorKind::list};
  handMade.status = "paused";
  handMade.limit = 10;
  handMade.lastStartedAtMS = kT0 + 4;
  handMade.lastRowID = 1;
  EXPECT_EQ(ids(reader->listConversations(1, {}, {}, {}, Status::ready, {}, handMade.encoded())),
            (std::vector<std::string>{"i1", "r2", "r3"}));
}

// The limit is checked before the cursor is read: with limit -1 the undecodable "%%%" still gives
// the limit error.
TEST_F(ListConversationsTest, RefusesBadLimitsAndCursors) {
  add({.id = "a", .startedAtMS = kT0 + 2, .body = "a"});
  add({.id = "b", .startedAtMS = kT0 + 1, .body = "b"});
  const auto reader = openStore(true);
  const std::string valid = *reader->listConversations(1, {}, {}, {}, {}, {}, {}).nextCursor;
  const auto listCursor = [](std::optional<std::int64_t> limit, bool withRowID = true) {
    ConversationCursor cursor{.kind = ConversationCursorKind::list};
    cursor.limit = limit;
    cursor.lastStartedAtMS = kT0 + 2;
    if (withRowID) cursor.lastRowID = 1;
    return cursor.encoded();
  };
  ConversationCursor searchKind{.kind = ConversationCursorKind::search};
  searchKind.limit = 1;
  // Decodes a valid list cursor and sets its minimum to zero, so the range check on a value coming
  // from a cursor can be exercised.
  ConversationCursor zeroMinimum = ConversationCursor::decode(listCursor(5), ConversationCursorKind::list);
  zeroMinimum.minCharacters = 0;

  const auto limitError = invalid(Reason::outOfRange, "limit must be between 1 and 50.");
  const auto badCursor = invalid(Reason::badCursor, ConversationCursor::badCursorMessage());
  const auto incomplete = invalid(Reason::badCursor, "The list cursor is incomplete.");
  const auto minimumError = invalid(Reason::outOfRange, "min_characters must be at least 1.");
  struct Case {
    std::int64_t limit;
    std::optional<std::int64_t> minCharacters;
    std::optional<std::string> cursor;
    ConversationStoreError expected;
  };
  const std::vector<Case> cases{
      {0, {}, valid, limitError},
      {51, {}, valid, limitError},
      {-1, {}, "%%%", limitError},
      {5, {}, "not a cursor", badCursor},
      {5, {}, searchKind.encoded(), badCursor},
      {5, {}, listCursor(5, false), incomplete},
      {5, {}, listCursor(std::nullopt), incomplete},
      {5, {}, listCursor(0), incomplete},
      {5, {}, listCursor(-1), incomplete},
      {5, {}, listCursor(51), incomplete},
      {5, {}, listCursor(std::numeric_limits<std::int64_t>::max()), incomplete},
      {5, 0, std::nullopt, minimumError},
      {5, {}, zeroMinimum.encoded(), minimumError},
  };
  for (const Case& c : cases) {
    expectStoreError([&] { reader->listConversations(c.limit, {}, {}, c.minCharacters, {}, {}, c.cursor); },
                     c.expected);
  }
}

// Checks every metadata field read from a full row and from a bare one with no end, notes or
// annotations.
TEST_F(ListConversationsTest, RowsBecomeMetadata) {
  const std::int64_t full = add({.id = "full",
                                 .startedAtMS = kT0 + 2,
                                 .endedAtMS = kT0 + 61'001,
                                 .body = "xy",
                                 .notes = {"note \xE2\x80\x94 one"},
                                 .boostedPhrasesJSON = R"(["Tavro","a\/b"])",
                                 .farEndSpeakers = 0});
  addAnnotation(full, "typo", 0, "teh");
  addAnnotation(full, "speaker", 1, "Bo");
  addAnnotation(full, "speaker", 0, "Ann");
  add({.id = "bare", .startedAtMS = kT0 + 1, .endedAtMS = std::nullopt, .status = "finalizing", .body = "z"});
  const auto reader = openStore(true);

  const auto page = reader->listConversations(50, {}, {}, {}, {}, {}, {});
  ASSERT_EQ(page.items.size(), 2u);
  const ConversationMetadata& item = page.items[0];
  EXPECT_EQ(item.conversationID, "full");
  EXPECT_EQ(item.startedAt, kT0 + 2);
  EXPECT_EQ(item.endedAt, kT0 + 61'001);
  // 61'001 - 2 = 60'999 milliseconds gives 60 seconds, so the fraction is dropped, not rounded up.
  EXPECT_EQ(item.durationSeconds(), 60);
  EXPECT_EQ(item.status, Status::ready);
  EXPECT_EQ(item.audioSourceMode, "microphone");
  // The JSON escape "\/" is decoded, giving "a/b".
  EXPECT_EQ(item.boostedWords, (std::vector<std::string>{"Tavro", "a/b"}));
  EXPECT_EQ(item.characterCount, 2);
  ASSERT_EQ(item.agentNotes.size(), 1u);
  EXPECT_EQ(item.agentNotes[0].text, "note \xE2\x80\x94 one");
  // Speaker names come back in ordinal order, so "Ann" (0) comes before "Bo" (1) although it was
  // added later; a far-end count of 0 is enough for the metadata to exist.
  EXPECT_EQ(item.meetingMetadata, (ConversationMeetingMetadata{.detectedNearEndSpeakerCount = std::nullopt,
                                                                .detectedFarEndSpeakerCount = 0,
                                                                .manualNotes = {},
                                                                .manualTypos = {"teh"},
                                                                .speakerNames = {"Ann", "Bo"}}));

  const ConversationMetadata& bare = page.items[1];
  EXPECT_EQ(bare.endedAt, std::nullopt);
  EXPECT_EQ(bare.durationSeconds(), std::nullopt);
  // With no counts and no annotations the row has no meeting metadata at all, not an empty one.
  EXPECT_EQ(bare.meetingMetadata, std::nullopt);
  EXPECT_TRUE(bare.agentNotes.empty());
}

// One row that cannot be read fails the whole call with an unavailable error, even when other rows
// are readable.
TEST_F(ListConversationsTest, UnreadableRowsFailTheCall) {
  struct Case {
    const char* column;
    const char* value;
    const char* message;
  };
  const std::vector<Case> cases{
      {"boosted_phrases_json", "[1]", "Conversation memory returned invalid boosted words."},
      {"agent_notes_records_json", "[{\"id\":\"n1\"}]", "Conversation memory returned invalid agent notes."},
      {"started_at_ms", "yesterday", "Conversation memory returned an invalid record."},
      {"body_char_count", "many", "Conversation memory returned an invalid record."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.column);
    // The table is emptied on each pass so only one column is broken at a time.
    writer_->connection().execute("DELETE FROM conversations");
    add({.id = "good", .startedAtMS = kT0, .body = "fine"});
    add({.id = "broken", .startedAtMS = kT0 + 1, .body = "text"});
    writer_->connection().execute(std::string("UPDATE conversations SET ") + c.column + " = ? WHERE id = 'broken'",
                                  {c.value});
    expectStoreError([&] { writer_->listConversations(50, {}, {}, {}, {}, {}, {}); },
                     ConversationStoreError::unavailable(c.message));
  }
}

}  // namespace
}  // namespace tavro::memory
