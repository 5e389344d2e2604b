/*
 * Unit tests for the memory model, none of which touch a store or database: each test builds
 * values directly and calls the model's free functions or member functions. The tests cover enum
 * cases and their exact string forms, flags derived from a status, conversation duration, and when
 * meeting metadata counts as present. They also cover equality that compares note texts by
 * canonical Unicode equivalence. The JSON tests pin the exact bytes written for agent notes and
 * list inputs whose reading must fail as a whole, for notes and for legacy meeting metadata.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "memory/MemoryModel.h"

namespace tavro::memory {
namespace {

// allCases must return the cases in declaration order and rawValue must map each case to a fixed
// string, so reordering or renaming an enumerator breaks stored values and this test.
TEST(MemoryModelTest, EnumerationsHaveTheirStringValuesInDeclaredOrder) {
  EXPECT_EQ(allCases<ConversationStatus>(),
            (std::vector<ConversationStatus>{ConversationStatus::recording, ConversationStatus::finalizing,
                                             ConversationStatus::ready, ConversationStatus::interrupted,
                                             ConversationStatus::degraded}));
  EXPECT_EQ(allCases<ConversationTranscript>(),
            (std::vector<ConversationTranscript>{ConversationTranscript::final, ConversationTranscript::live}));
  EXPECT_EQ(allCases<AgentNoteKind>(), (std::vector<AgentNoteKind>{AgentNoteKind::summary, AgentNoteKind::decision,
                                                                   AgentNoteKind::actionItem, AgentNoteKind::question}));

  std::vector<std::string> statuses, transcripts, kinds;
  for (auto s : allCases<ConversationStatus>()) statuses.emplace_back(rawValue(s));
  for (auto t : allCases<ConversationTranscript>()) transcripts.emplace_back(rawValue(t));
  for (auto k : allCases<AgentNoteKind>()) kinds.emplace_back(rawValue(k));
  EXPECT_EQ(statuses, (std::vector<std::string>{"recording", "finalizing", "ready", "interrupted", "degraded"}));
  EXPECT_EQ(transcripts, (std::vector<std::string>{"final", "live"}));
  // The action-item kind is stored with an underscore, not in the camel case of its enumerator;
  // ParsingAcceptsOnlyExactStringValues checks that the camel-case spelling is refused.
  EXPECT_EQ(kinds, (std::vector<std::string>{"summary", "decision", "action_item", "question"}));

  // parseRawValue must be the exact inverse of rawValue for every case of all three enumerations.
  for (auto s : allCases<ConversationStatus>()) EXPECT_EQ(parseRawValue<ConversationStatus>(rawValue(s)), s);
  for (auto t : allCases<ConversationTranscript>()) EXPECT_EQ(parseRawValue<ConversationTranscript>(rawValue(t)), t);
  for (auto k : allCases<AgentNoteKind>()) EXPECT_EQ(parseRawValue<AgentNoteKind>(rawValue(k)), k);
}

TEST(MemoryModelTest, ParsingAcceptsOnlyExactStringValues) {
  // Parsing is case-sensitive and trims nothing, and an empty string gives no value rather than a
  // default case.
  for (const char* text : {"Ready", " ready", "ready ", "READY", ""}) {
    EXPECT_FALSE(parseRawValue<ConversationStatus>(text)) << text;
  }
  EXPECT_FALSE(parseRawValue<AgentNoteKind>("actionItem"));
  EXPECT_FALSE(parseRawValue<ConversationTranscript>("Final"));
}

// Ready is the only status that is stopped without being potentially incomplete; recording and
// finalizing are incomplete but not stopped, while interrupted and degraded are both.
TEST(MemoryModelTest, StatusDerivedFlags) {
  struct Case {
    ConversationStatus status;
    bool potentiallyIncomplete;
    bool stopped;
  };
  for (Case c : std::vector<Case>{{ConversationStatus::recording, true, false},
                                  {ConversationStatus::finalizing, true, false},
                                  {ConversationStatus::ready, false, true},
                                  {ConversationStatus::interrupted, true, true},
                                  {ConversationStatus::degraded, true, true}}) {
    // Labels any failure with the status string so the failing table row can be found.
    SCOPED_TRACE(std::string(rawValue(c.status)));
    EXPECT_EQ(potentiallyIncomplete(c.status), c.potentiallyIncomplete);
    EXPECT_EQ(isStopped(c.status), c.stopped);
    // Both history types must derive potentiallyIncomplete from their status alone, agreeing with
    // the free function; their other fields are left empty.
    EXPECT_EQ((AgentNoteHistory{"c", c.status, {}, {}, false}.potentiallyIncomplete()), c.potentiallyIncomplete);
    EXPECT_EQ((SpeakerNameHistory{"c", c.status, {}, {}, false}.potentiallyIncomplete()), c.potentiallyIncomplete);
  }
}

// Builds a ready conversation whose only varying inputs are its start and end times, so
// durationSeconds is the only thing under test.
ConversationMetadata metadataWith(TimePoint startedAt, std::optional<TimePoint> endedAt) {
  return ConversationMetadata{.conversationID = "c1",
                              .startedAt = startedAt,
                              .endedAt = endedAt,
                              .status = ConversationStatus::ready,
                              .audioSourceMode = "call",
                              .boostedWords = {},
                              .meetingMetadata = std::nullopt,
                              .agentNotes = {},
                              .characterCount = 0};
}

TEST(MemoryModelTest, DurationIsWholeSecondsNeverNegative) {
  struct Case {
    std::optional<TimePoint> endedAt;
    std::optional<std::int64_t> expected;
  };
  const TimePoint start = 1700000000000;
  // With times in milliseconds, an end 59999 ms after the start truncates to 59 rather than
  // rounding to 60. An end before the start, 500 or 1500 ms early, clamps to 0. A missing end
  // gives no duration, and 3600000 * 5.0 ms, five hours, gives 18000.
  for (Case c : std::vector<Case>{{std::nullopt, std::nullopt},
                                  {start, 0},
                                  {start + 59999, 59},
                                  {start + 60000, 60},
                                  {start - 500, 0},
                                  {start - 1500, 0},
                                  {start + 3600000 * 5.0, 18000}}) {
    EXPECT_EQ(metadataWith(start, c.endedAt).durationSeconds(), c.expected);
  }
}

// meetingMetadataIfAny drops the metadata only when every field is absent or empty. A count of 0
// is present and keeps the whole value unchanged, and a single speaker name is enough on its own.
TEST(MemoryModelTest, MeetingMetadataIsAbsentOnlyWhenEmpty) {
  ConversationMeetingMetadata empty{std::nullopt, std::nullopt, {}, {}, {}};
  EXPECT_FALSE(meetingMetadataIfAny(empty));
  ConversationMeetingMetadata zeroCount{0, std::nullopt, {}, {}, {}};
  EXPECT_EQ(meetingMetadataIfAny(zeroCount), zeroCount);
  ConversationMeetingMetadata onlySpeaker{std::nullopt, std::nullopt, {}, {}, {"Ana"}};
  EXPECT_TRUE(meetingMetadataIfAny(onlySpeaker));
}

// AgentNote equality compares text by canonical equivalence, so the precomposed and decomposed
// spellings match. A different text or a removed client still makes the notes unequal.
TEST(MemoryModelTest, EqualityTreatsCanonicallyEquivalentTextsAsEqual) {
  const std::string composed = "Caf\xC3\xA9";     // é as one scalar
  const std::string decomposed = "Cafe\xCC\x81";  // e + combining acute
  AgentNote a{"n1", 1000, "client", AgentNoteKind::summary, composed};
  AgentNote b = a;
  b.text = decomposed;
  EXPECT_EQ(a, b);
  AgentNote c = a;
  c.text = "Cafe";
  EXPECT_NE(a, c);
  AgentNote d = a;
  d.client = std::nullopt;
  EXPECT_NE(a, d);

  AgentNote other{"n2", 2000, std::nullopt, std::nullopt, "x"};
  // Vector equality is order-sensitive, so the same two notes in swapped order differ.
  EXPECT_NE((std::vector<AgentNote>{a, other}), (std::vector<AgentNote>{other, a}));
  // textListsEqual applies the same canonical comparison element by element and also requires
  // equal lengths, so a list is not equal to a longer list with repeats.
  EXPECT_TRUE(textListsEqual({composed, "x"}, {decomposed, "x"}));
  EXPECT_FALSE(textListsEqual({composed}, {composed, composed}));

  ConversationMetadata m1 = metadataWith(1, 2);
  ConversationMetadata m2 = m1;
  m1.agentNotes = {a};
  m2.agentNotes = {b};
  m2.boostedWords = {};
  // Metadata equality reaches the notes' canonical comparison, so notes that differ only in
  // composed versus decomposed text leave the metadata equal, while a changed boostedWords list
  // does not.
  EXPECT_EQ(m1, m2);
  m2.boostedWords = {"x"};
  EXPECT_NE(m1, m2);
}

TEST(MemoryModelTest, DraftFromBareText) {
  // fromText leaves id and kind unset, so the draft carries only the text.
  AgentNoteDraft draft = AgentNoteDraft::fromText("Follow up");
  EXPECT_FALSE(draft.id);
  EXPECT_FALSE(draft.kind);
  EXPECT_EQ(draft.text, "Follow up");
}

// encodeAgentNotesJSON output is fixed byte for byte. Keys come in the order id, createdAt,
// client, kind, text, and an absent client or kind is omitted rather than written as null. Kind
// uses its raw string, a forward slash is escaped as \/, and non-ASCII text is written as raw
// UTF-8 while a newline is escaped.
TEST(MemoryModelTest, AgentNotesAreWrittenInTheStoredForm) {
  struct Case {
    std::vector<AgentNote> notes;
    std::string json;
  };
  // A createdAt with a fraction is written with its fraction, not rounded. The last case puts an
  // invalid UTF-8 byte in the text and expects a three-byte valid sequence in its place, so the
  // output stays valid UTF-8.
  const std::vector<Case> cases = {
      {{}, "[]"},
      {{{"n1", 1700000000000, std::nullopt, std::nullopt, "plain"}},
       R"([{"id":"n1","createdAt":1700000000000,"text":"plain"}])"},
      {{{"n1", 1700000000123, "Claude Code 1.2", AgentNoteKind::actionItem, "a/b \"q\""},
        {"n2", 5, std::nullopt, AgentNoteKind::question, "\xC3\xA9\n"}},
       R"([{"id":"n1","createdAt":1700000000123,"client":"Claude Code 1.2","kind":"action_item","text":"a\/b \"q\""},)"
       R"({"id":"n2","createdAt":5,"kind":"question","text":"é\n"}])"},
      {{{"n1", 1700000000000.5, std::nullopt, std::nullopt, "t"}},
       R"([{"id":"n1","createdAt":1700000000000.5,"text":"t"}])"},
      {{{"bad", 1, std::nullopt, std::nullopt, std::string("x\xFFy")}},
       R"([{"id":"bad","createdAt":1,"text":"x)" "\xEF\xBF\xBD" R"(y"}])"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encodeAgentNotesJSON(c.notes), c.json);
  }
}

TEST(MemoryModelTest, AgentNotesRoundTrip) {
  // The first text is built with an explicit length of 8 so its embedded NUL and following bytes
  // survive construction. The list also covers a .25 fraction, a zero createdAt and an empty text.
  std::vector<AgentNote> notes = {
      {"n1", 1700000000123, "Cursor 0.4", AgentNoteKind::decision, std::string("with\0nul", 8)},
      {"n-2", 1700000000000.25, std::nullopt, std::nullopt, "fraction kept"},
      {"n3", 0, "c", AgentNoteKind::summary, ""},
  };
  auto decoded = decodeAgentNotesJSON(encodeAgentNotesJSON(notes));
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->size(), notes.size());
  for (std::size_t i = 0; i < notes.size(); ++i) {
    EXPECT_EQ((*decoded)[i].id, notes[i].id);
    EXPECT_EQ((*decoded)[i].createdAt, notes[i].createdAt);
    EXPECT_EQ((*decoded)[i].client, notes[i].client);
    EXPECT_EQ((*decoded)[i].kind, notes[i].kind);
    EXPECT_EQ((*decoded)[i].text, notes[i].text);  // byte for byte
  }
}

TEST(MemoryModelTest, AgentNotesReadingRules) {
  auto read = [](const char* json) { return decodeAgentNotesJSON(json); };

  // Null kind and client read as absent, keys may come in any order, and unknown keys with nested
  // arrays and objects are skipped.
  auto nulls = read(R"([{"text":"t","kind":null,"client":null,"createdAt":12,"id":"a","extra":[1,{"x":2}]}])");
  ASSERT_TRUE(nulls);
  ASSERT_EQ(nulls->size(), 1u);
  EXPECT_EQ((*nulls)[0], (AgentNote{"a", 12, std::nullopt, std::nullopt, "t"}));

  // createdAt accepts fractions and exponent notation, so -3e2 reads as -300; negative times are
  // not refused.
  auto fraction = read(R"([{"id":"a","createdAt":1.75,"text":"t"},{"id":"b","createdAt":-3e2,"text":"u"}])");
  ASSERT_TRUE(fraction);
  EXPECT_EQ((*fraction)[0].createdAt, 1.75);
  EXPECT_EQ((*fraction)[1].createdAt, -300);

  // An empty array is a value, an empty list, unlike the failing inputs below.
  ASSERT_TRUE(read("[]"));
  EXPECT_TRUE(read("[]")->empty());

  // One bad element fails the whole array.
  for (const char* bad : {
           R"([{"id":"a","createdAt":1,"text":"t"},{"id":"b","createdAt":1,"kind":"todo","text":"t"}])",
           R"([{"id":"a","createdAt":1,"text":"t"},{"id":"b","text":"t"}])",
           R"([{"id":"a","createdAt":"1","text":"t"}])",
           R"([{"id":"a","createdAt":null,"text":"t"}])",
           R"([{"id":1,"createdAt":1,"text":"t"}])",
           R"([{"createdAt":1,"text":"t"}])",
           R"([{"id":"a","createdAt":1}])",
           R"([{"id":"a","createdAt":1,"text":null}])",
           R"([{"id":"a","createdAt":1,"text":"t","client":7}])",
           R"([{"id":"a","createdAt":1,"text":"t","kind":"actionItem"}])",
           R"([{"ID":"a","createdAt":1,"text":"t"}])",
           R"([1])",
           R"(["a"])",
           R"({"id":"a","createdAt":1,"text":"t"})",
           "null",
           "",
           "[",
           "[] x",
       }) {
    // Refused inputs include: an unknown kind or the camel-case kind; a missing, null or string
    // createdAt; a numeric id; a missing id or text; a null text or numeric client; and a key in
    // the wrong case. Also refused are non-object elements, a top-level object or null, empty or
    // truncated input, and trailing text after the array.
    EXPECT_FALSE(read(bad)) << bad;
  }
}

TEST(MemoryModelTest, LegacyMeetingMetadataReadingRules) {
  // Only manualNotes and manualTypos are required; the result then has no counts and three empty
  // lists.
  auto minimal = decodeLegacyMeetingMetadataJSON(R"({"manualNotes":[],"manualTypos":[]})");
  ASSERT_TRUE(minimal);
  EXPECT_EQ(*minimal, (ConversationMeetingMetadata{std::nullopt, std::nullopt, {}, {}, {}}));

  auto full = decodeLegacyMeetingMetadataJSON(
      R"({"detectedNearEndSpeakerCount":2,"detectedFarEndSpeakerCount":null,"manualNotes":["n"],)"
      R"("manualTypos":["t1","t2"],"speakerNames":null,"other":true})");
  ASSERT_TRUE(full);
  // A null count and null speakerNames read as absent and empty, and the unknown "other" key is
  // ignored.
  EXPECT_EQ(*full, (ConversationMeetingMetadata{2, std::nullopt, {"n"}, {"t1", "t2"}, {}}));

  auto speakers = decodeLegacyMeetingMetadataJSON(
      R"({"detectedFarEndSpeakerCount":0,"manualNotes":[],"manualTypos":[],"speakerNames":["Ana","Bo"]})");
  ASSERT_TRUE(speakers);
  // A far-end count of 0 is kept as a present value, not read as absent.
  EXPECT_EQ(*speakers, (ConversationMeetingMetadata{std::nullopt, 0, {}, {}, {"Ana", "Bo"}}));

  for (const char* bad : {
           R"({"manualNotes":[]})",
           R"({"manualTypos":[]})",
           R"({"manualNotes":null,"manualTypos":[]})",
           R"({"manualNotes":[1],"manualTypos":[]})",
           R"({"manualNotes":[],"manualTypos":[],"speakerNames":"Ana"})",
           R"({"manualNotes":[],"manualTypos":[],"detectedNearEndSpeakerCount":"2"})",
           R"({"manualNotes":[],"manualTypos":[],"detectedNearEndSpeakerCount":1.5})",
           R"([])",
           "not json",
       }) {
    // Refused inputs include: either required array missing or null; a non-string list element;
    // speakerNames as a bare string; a count given as a string or as the non-integer 1.5; a
    // top-level array; and non-JSON text.
    EXPECT_FALSE(decodeLegacyMeetingMetadataJSON(bad)) << bad;
  }
}

}  // namespace
}  // namespace tavro::memory
