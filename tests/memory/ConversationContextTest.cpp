/*
 * Exercises paging through the store's getConversationContext. Rows are filled with add and
 * addLiveLine, a reader is opened with openStore, and each page's context, nextCursor and metadata
 * are checked. Pages of the final transcript are cut back to a blank line by pageEnd, search
 * anchors open a window around the hit, and cursors carry the next offset, the body revision and
 * the transcript. A table of bad requests fixes which refusal wins, and one test follows a
 * recording conversation from its live lines into its finalized body.
 */
#include <gtest/gtest.h>

#include "memory/ConversationCursor.h"
#include "memory/SearchText.h"
#include "platform/UnicodeText.h"
#include "tests/memory/ReadsFixture.h"

namespace tavro::memory {
namespace {

using Reason = InvalidArgumentReason;
using Transcript = ConversationTranscript;

// `n` scalars: a two-byte letter per position so that byte and scalar offsets differ, with a pair
// of line feeds ending at each position listed in `blankLineEnds` (the page may end there).
std::string textOf(std::int64_t n, const std::vector<std::int64_t>& blankLineEnds = {}) {
  std::u32string scalars(static_cast<std::size_t>(n), U'\u00E9');
  for (std::int64_t end : blankLineEnds) {
    // A listed end of 450 turns scalars 448 and 449 into line feeds, so the blank line ends
    // exactly at 450; each entry must lie between 2 and n.
    scalars[static_cast<std::size_t>(end - 2)] = U'\n';
    scalars[static_cast<std::size_t>(end - 1)] = U'\n';
  }
  return platform::fromScalars(scalars);
}

// Builds the anchor that search would hand out: the conversation, the body revision the match was
// found in, and the hit as a half-open scalar range.
std::string anchorFor(const std::string& id, std::int64_t revision, std::int64_t start, std::int64_t end) {
  ConversationCursor anchor{.kind = ConversationCursorKind::anchor};
  anchor.conversationID = id;
  anchor.bodyRevision = revision;
  anchor.matchStart = start;
  anchor.matchEnd = end;
  return anchor.encoded();
}

class ConversationContextTest : public test::ReadsFixture {
 protected:
  // Where a page lies in its transcript: its start is found by the page's own text when the
  // scalars are all alike, so the tests give each position a distinct scalar instead.
  static std::string numbered(std::int64_t n) {
    std::u32string scalars;
    // Position i holds U+4E00 + i, and firstPosition subtracts the same base to recover i from a
    // page's first scalar.
    for (std::int64_t i = 0; i < n; ++i) scalars.push_back(static_cast<char32_t>(0x4E00 + i));
    return platform::fromScalars(scalars);
  }
  static std::int64_t firstPosition(const std::string& page) {
    return static_cast<std::int64_t>(platform::toScalars(page).at(0)) - 0x4E00;
  }
  static std::int64_t length(const std::string& page) { return static_cast<std::int64_t>(platform::scalarCount(page)); }
  // Both the optional and the offset are dereferenced, so callers check nextCursor before using
  // this.
  static std::int64_t offsetOf(const std::optional<std::string>& cursor) {
    return *ConversationCursor::decode(*cursor, ConversationCursorKind::context).offset;
  }
};

// A window start..end is cut back to the end of the last line-feed pair that begins at or after
// end − 400 and at or after start; for end 500 the pair at 100,101 (ending 102) qualifies, the
// pair at 99,100 (ending 101) does not.
TEST_F(ConversationContextTest, PageEndCutsBackToTheLastBlankLineWithinFourHundredScalars) {
  struct Case {
    std::int64_t n;
    std::vector<std::int64_t> blankLineEnds;
    std::int64_t start, end, expected;
  };
  // When end equals the text length the page is returned whole, and a window under two scalars
  // cannot hold a pair; with end 12000 the limit is 11600, so the pair at 11698,11699 cuts at
  // 11700.
  const std::vector<Case> cases{
      {1000, {}, 0, 500, 500},                 // no blank line
      {1000, {450}, 0, 500, 450},              // cut just after the pair
      {1000, {300, 450}, 0, 500, 450},         // the last pair wins
      {1000, {99}, 0, 500, 500},               // more than 400 back
      {1000, {101}, 0, 500, 500},              // the pair straddles the 400 limit
      {1000, {102}, 0, 500, 102},              // wholly inside the last 400
      {1000, {450}, 449, 500, 500},            // the pair starts before the window
      {1000, {451}, 449, 500, 451},
      {1000, {500}, 0, 1000, 1000},            // the last page of a text is never cut
      {1000, {600}, 599, 600, 600},            // a window shorter than 2
      {1000, {}, 700, 700, 700},               // empty window
      {30000, {11700}, 0, 12000, 11700},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pageEnd(platform::toScalars(textOf(c.n, c.blankLineEnds)), c.start, c.end),
              c.expected)
        << c.start << ".." << c.end;
  }
}

// Reads the long body page by page with max 12000 until no cursor is left, then checks the pages
// join back into the body, so cuts neither drop nor repeat text.
TEST_F(ConversationContextTest, PagesThroughTheTranscriptFromTheFirstPage) {
  const std::string body = textOf(30000, {5000, 11650, 23400});
  add({.id = "long", .startedAtMS = 1'700'000'000'000, .endedAtMS = 1'700'000'001'500, .body = body,
       .bodyRevision = 4, .notes = {"n"}});
  add({.id = "empty", .body = "", .bodyRevision = 2});
  const auto reader = openStore(true);

  // Window 0..12000 has limit 11600; the blank line ending at 11650 lies inside it, so the page
  // stops there and the cursor's offset is 11650.
  const ConversationContext first = reader->getConversationContext("long", {}, {}, 12000, Transcript::final);
  EXPECT_EQ(first.conversationID, "long");
  EXPECT_EQ(first.startedAt, 1'700'000'000'000);
  EXPECT_EQ(first.endedAt, 1'700'000'001'500);
  EXPECT_EQ(first.status, ConversationStatus::ready);
  EXPECT_FALSE(first.potentiallyIncomplete);
  EXPECT_EQ(first.bodyFormat, "tavro-transcript-v1");
  EXPECT_EQ(first.bodyRevision, 4);
  ASSERT_EQ(first.agentNotes.size(), 1u);
  EXPECT_EQ(length(first.context), 11650);
  ASSERT_TRUE(first.nextCursor);
  // A cursor for the final transcript leaves transcript unset rather than recording final.
  EXPECT_FALSE(ConversationCursor::decode(*first.nextCursor, ConversationCursorKind::context).transcript);
  EXPECT_EQ(offsetOf(first.nextCursor), 11650);

  std::string joined = first.context;
  std::optional<std::string> cursor = first.nextCursor;
  // Window 11650..23650 has limit 23250, so it stops at 23400 (11750 scalars); the next,
  // 23400..30000, is the last and stays whole at 6600.
  std::vector<std::int64_t> lengths;
  while (cursor) {
    const ConversationContext page = reader->getConversationContext("long", {}, cursor, 12000, Transcript::final);
    lengths.push_back(length(page.context));
    joined += page.context;
    cursor = page.nextCursor;
  }
  EXPECT_EQ(lengths, (std::vector<std::int64_t>{11750, 6600}));  // a blank line ends at 23400; the last page is whole
  EXPECT_EQ(joined, body);

  // An empty body gives an empty page and no cursor rather than an error.
  const ConversationContext empty = reader->getConversationContext("empty", {}, {}, 100, Transcript::final);
  EXPECT_EQ(empty.context, "");
  EXPECT_FALSE(empty.nextCursor);
}

// The window holds max scalars with (max − hit length) / 2 before the hit, so a 10-scalar hit at
// 5000 with max 1000 starts at 5000 − 495 = 4505; the window is then kept within 0 and the text's
// end.
TEST_F(ConversationContextTest, AnchorOpensTheWindowAroundTheHit) {
  add({.id = "c", .body = numbered(10000), .bodyRevision = 3});
  const auto reader = openStore(true);
  struct Case {
    std::int64_t max, matchStart, matchEnd, expectedStart, expectedLength;
  };
  // An empty hit counts as one, giving 999 / 2 = 499 before it; a 190-scalar hit at 9800 with max
  // 300 would start at 9745 and end at 10045, so it is pulled back to end at 10000, starting at
  // 9700.
  const std::vector<Case> cases{
      {1000, 5000, 5010, 4505, 1000},   // centred
      {1000, 5000, 5000, 4501, 1000},   // an empty hit counts as one scalar
      {1000, 100, 110, 0, 1000},        // near the start
      {1000, 9990, 10000, 9000, 1000},  // near the end: the window ends at n
      {300, 2000, 2900, 2000, 300},     // a hit longer than the window starts it
      {300, 9800, 9990, 9700, 300},     // ... unless the text ends first
      {20000, 10, 20, 0, 10000},
  };
  for (const Case& c : cases) {
    const ConversationContext page = reader->getConversationContext(
        "c", anchorFor("c", 3, c.matchStart, c.matchEnd), {}, c.max, Transcript::final);
    EXPECT_EQ(firstPosition(page.context), c.expectedStart) << c.matchStart;
    EXPECT_EQ(length(page.context), c.expectedLength) << c.matchStart;
    // A cursor is issued only when the window stops short of the text's end.
    EXPECT_EQ(page.nextCursor.has_value(), c.expectedStart + c.expectedLength < 10000) << c.matchStart;
  }
}

// Cases break several rules at once so the expected error shows which check runs first: both
// anchor and cursor beats a bad max, a bad max beats anchor with live, that beats the conversation
// lookup, the lookup beats decoding the anchor, and the missing live transcript beats decoding the
// cursor.
TEST_F(ConversationContextTest, RefusalsComeInOrder) {
  add({.id = "c", .body = "0123456789", .bodyRevision = 5});
  add({.id = "other", .body = "xyz", .bodyRevision = 5});
  add({.id = "broken", .body = "text"});
  // Text stored in body_revision makes the row unreadable, and the store answers with conversation
  // not found rather than a separate error.
  writer_->connection().execute("UPDATE conversations SET body_revision = 'five' WHERE id = 'broken'");
  const auto reader = openStore(true);
  // max 4 on a ten-scalar body guarantees a real context cursor for c, later misused as an anchor
  // and against the live transcript.
  const std::string cursor = *reader->getConversationContext("c", {}, {}, 4, Transcript::final).nextCursor;
  // max 1 on a three-scalar body guarantees a next cursor that belongs to a different
  // conversation.
  const std::string foreignCursor = *reader->getConversationContext("other", {}, {}, 1, Transcript::final).nextCursor;
  // Encodes context cursors for c with fields left out or changed, reaching checks that store-made
  // cursors never trip.
  const auto contextCursor = [](std::optional<std::int64_t> revision, std::optional<std::int64_t> offset,
                                std::optional<Transcript> transcript = std::nullopt) {
    ConversationCursor c{.kind = ConversationCursorKind::context};
    c.conversationID = "c";
    c.bodyRevision = revision;
    c.offset = offset;
    c.transcript = transcript;
    return c.encoded();
  };

  const auto badCursor = invalid(Reason::badCursor, ConversationCursor::badCursorMessage());
  struct Case {
    const char* name;
    std::string id;
    std::optional<std::string> anchor, cursor;
    std::int64_t max;
    Transcript transcript;
    ConversationStoreError expected;
  };
  const std::vector<Case> cases{
      {"both", "missing", "x", "y", 0, Transcript::live,
       invalid(Reason::anchorAndCursor, "Anchor and cursor are mutually exclusive.")},
      {"max 0", "missing", "x", {}, 0, Transcript::live,
       invalid(Reason::outOfRange, "max_characters must be between 1 and 20000.")},
      {"max 20001", "c", {}, {}, 20001, Transcript::final,
       invalid(Reason::outOfRange, "max_characters must be between 1 and 20000.")},
      {"anchor with live", "missing", "x", {}, 20000, Transcript::live,
       invalid(Reason::badCursor,
               "A search anchor points into the final transcript; omit transcript, or pass final, with an anchor.")},
      {"missing conversation", "missing", "x", {}, 10, Transcript::final, ConversationStoreError::conversationNotFound()},
      {"unreadable row", "broken", {}, {}, 10, Transcript::final, ConversationStoreError::conversationNotFound()},
      {"no live lines", "c", {}, "x", 10, Transcript::live,
       invalid(Reason::noLiveTranscript,
               "This conversation has no saved live transcript; it was recorded before Tavro kept one. Read the "
               "final transcript instead.")},
      {"anchor garbage", "c", "x", {}, 10, Transcript::final, badCursor},
      {"cursor as anchor", "c", cursor, {}, 10, Transcript::final, badCursor},
      {"anchor as cursor", "c", {}, anchorFor("c", 5, 1, 2), 10, Transcript::final, badCursor},
      {"anchor of another conversation", "c", anchorFor("other", 5, 1, 2), {}, 10, Transcript::final,
       invalid(Reason::wrongConversation,
               "The anchor belongs to another conversation. Pass the anchor that search_conversations returned with "
               "this conversation_id.")},
      {"cursor of another conversation", "c", {}, foreignCursor, 10, Transcript::final,
       invalid(Reason::wrongConversation,
               "The cursor belongs to another conversation. Pass the next_cursor that get_conversation_context "
               "returned for this conversation_id.")},
      {"stale anchor", "c", anchorFor("c", 4, 1, 2), {}, 10, Transcript::final, ConversationStoreError::anchorStale()},
      {"anchor range past the end", "c", anchorFor("c", 5, 3, 11), {}, 10, Transcript::final,
       invalid(Reason::badCursor, "The anchor range is invalid.")},
      {"anchor range reversed", "c", anchorFor("c", 5, 3, 2), {}, 10, Transcript::final,
       invalid(Reason::badCursor, "The anchor range is invalid.")},
      {"anchor range negative", "c", anchorFor("c", 5, -1, 2), {}, 10, Transcript::final,
       invalid(Reason::badCursor, "The anchor range is invalid.")},
      {"final cursor with live", "c", {}, cursor, 10, Transcript::live,
       invalid(Reason::noLiveTranscript,
               "This conversation has no saved live transcript; it was recorded before Tavro kept one. Read the "
               "final transcript instead.")},
      {"stale cursor", "c", {}, contextCursor(4, 2), 10, Transcript::final, ConversationStoreError::cursorStale()},
      {"cursor without revision", "c", {}, contextCursor(std::nullopt, 2), 10, Transcript::final,
       ConversationStoreError::cursorStale()},
      {"offset past the end", "c", {}, contextCursor(5, 11), 10, Transcript::final,
       invalid(Reason::badCursor, "The context cursor offset is invalid.")},
      {"offset missing", "c", {}, contextCursor(5, std::nullopt), 10, Transcript::final,
       invalid(Reason::badCursor, "The context cursor offset is invalid.")},
      {"live cursor with final", "c", {}, contextCursor(5, 2, Transcript::live), 10, Transcript::final,
       invalid(Reason::badCursor,
               "The cursor pages the live transcript; pass the same transcript it was issued for.")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectStoreError([&] { reader->getConversationContext(c.id, c.anchor, c.cursor, c.max, c.transcript); },
                     c.expected);
  }
  // The offset at the very end is valid and gives an empty last page.
  const ConversationContext end = reader->getConversationContext("c", {}, contextCursor(5, 10), 10, Transcript::final);
  EXPECT_EQ(end.context, "");
  EXPECT_FALSE(end.nextCursor);
}

// While a conversation records, both transcripts page its saved live lines and report
// potentiallyIncomplete; after finalizing, the final transcript pages the stored body and the live
// one still pages the lines.
TEST_F(ConversationContextTest, LiveTranscriptWhileRecordingAndAfter) {
  // The stored body is empty while recording, so a 6-scalar page can only come from the first live
  // line.
  const std::int64_t row = add({.id = "rec", .endedAtMS = std::nullopt, .status = "recording", .body = "",
                                .bodyRevision = 2, .indexed = false});
  addLiveLine(row, 1, "hello ");
  addLiveLine(row, 2, "world ");
  const auto reader = openStore(true);

  for (Transcript transcript : {Transcript::final, Transcript::live}) {
    const ConversationContext page = reader->getConversationContext("rec", {}, {}, 6, transcript);
    EXPECT_EQ(page.context, "hello ");
    EXPECT_EQ(page.bodyRevision, 2);
    EXPECT_TRUE(page.potentiallyIncomplete);
    ASSERT_TRUE(page.nextCursor);
    // Only a live-transcript cursor records its transcript, and the two kinds are not
    // interchangeable.
    EXPECT_EQ(ConversationCursor::decode(*page.nextCursor, ConversationCursorKind::context).transcript,
              transcript == Transcript::live ? std::optional(Transcript::live) : std::nullopt);
  }
  const std::string liveCursor = *reader->getConversationContext("rec", {}, {}, 6, Transcript::live).nextCursor;
  expectStoreError([&] { reader->getConversationContext("rec", {}, liveCursor, 6, Transcript::final); },
                   invalid(Reason::badCursor,
                           "The cursor pages the live transcript; pass the same transcript it was issued for."));

  // Lines appended while recording, even under a new revision, keep the cursor valid.
  addLiveLine(row, 3, "again");
  // A new revision while the status stays recording does not stale liveCursor; the read continues
  // at offset 6 across the appended line.
  writer_->connection().execute("UPDATE conversations SET body_revision = 3 WHERE row_id = ?", {row});
  EXPECT_EQ(reader->getConversationContext("rec", {}, liveCursor, 100, Transcript::live).context, "world again");

  // Recording ends: the final body is saved under a new revision; the live lines stay.
  writer_->connection().execute(
      "UPDATE conversations SET status = 'finalizing', body = 'Hello world again.', body_revision = 4, "
      "body_char_count = 18 WHERE row_id = ?",
      {row});
  // After finalizing, the cursor issued during recording is refused as stale, so the live
  // transcript must be read again from the start.
  expectStoreError([&] { reader->getConversationContext("rec", {}, liveCursor, 6, Transcript::live); },
                   ConversationStoreError::cursorStale());
  const ConversationContext live = reader->getConversationContext("rec", {}, {}, 6, Transcript::live);
  EXPECT_EQ(live.context, "hello ");
  // A live read after recording reports revision 0, and its cursor carries 0 as well.
  EXPECT_EQ(live.bodyRevision, 0);
  const ConversationCursor next = ConversationCursor::decode(*live.nextCursor, ConversationCursorKind::context);
  EXPECT_EQ(next.bodyRevision, 0);
  EXPECT_EQ(next.transcript, Transcript::live);
  EXPECT_EQ(reader->getConversationContext("rec", {}, live.nextCursor, 100, Transcript::live).context, "world again");
  EXPECT_EQ(reader->getConversationContext("rec", {}, {}, 100, Transcript::final).context, "Hello world again.");
  // The anchor made under revision 3 is stale against the finalized body at revision 4.
  expectStoreError(
      [&] { reader->getConversationContext("rec", anchorFor("rec", 3, 0, 5), {}, 100, Transcript::final); },
      ConversationStoreError::anchorStale());

  // A recording conversation without saved lines pages its stored body.
  add({.id = "rec2", .endedAtMS = std::nullopt, .status = "recording", .body = "stored", .indexed = false});
  // Without live lines a live request falls back to the stored body instead of refusing, unlike c
  // in the refusal test.
  EXPECT_EQ(reader->getConversationContext("rec2", {}, {}, 100, Transcript::live).context, "stored");
}

// Every status becomes a row whose id is the status's raw value; only ready gives
// potentiallyIncomplete false, read here through the writer itself.
TEST_F(ConversationContextTest, OnlyReadyIsComplete) {
  for (ConversationStatus status : allCases<ConversationStatus>()) {
    const std::string id(rawValue(status));
    add({.id = id, .status = id, .body = "text", .indexed = false});
    EXPECT_EQ(writer_->getConversationContext(id, {}, {}, 10, Transcript::final).potentiallyIncomplete,
              status != ConversationStatus::ready)
        << id;
  }
}

}  // namespace
}  // namespace tavro::memory
