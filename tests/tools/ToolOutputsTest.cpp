/*
 * Tests the JSON shapes that the tool output types produce, read back as the text content of
 * makeToolExecution. Each output type is built from store records, through its from function or by
 * direct initialisation, and compared against an exact string. The strings fix key order (sorted),
 * null for unset values, "\/" escaping and timestamp formatting. The note and metadata helpers
 * supply fixed records, so each test changes only the fields it checks.
 */
#include "TavroMCP/tools/ToolOutputs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TavroMCP/tools/ToolExecution.h"

namespace tavro::tools {
namespace {

using platform::Json;

// Every timestamp in this file is an offset from kStart in milliseconds, so expected texts differ
// only in their last digits.
constexpr memory::TimePoint kStart = 1'735'787'045'000;  // 2025-01-02T03:04:05Z

// The text content a client reads for `output`.
template <class Output>
std::string textOf(const Output& output) {
  // The result count 0 is irrelevant here because only the text item is read.
  return makeToolExecution(output, 0).result.at("content").at(0).at("text").template get<std::string>();
}

// createdAt is kStart + 7, so every note prints a created_at ending in ".007Z".
memory::AgentNote note(std::string id, std::optional<std::string> client, std::optional<memory::AgentNoteKind> kind,
                       std::string text) {
  return memory::AgentNote{
      .id = std::move(id), .createdAt = kStart + 7, .client = std::move(client), .kind = kind, .text = std::move(text)};
}

// A minimal recording conversation: no end, no meeting metadata, no notes, and a character count
// of 12.
memory::ConversationMetadata metadata(std::string id) {
  return memory::ConversationMetadata{.conversationID = std::move(id),
                                      .startedAt = kStart,
                                      .endedAt = std::nullopt,
                                      .status = memory::ConversationStatus::recording,
                                      .audioSourceMode = "microphone",
                                      .boostedWords = {},
                                      .meetingMetadata = std::nullopt,
                                      .agentNotes = {},
                                      .characterCount = 12};
}

TEST(ToolOutputsTest, TimestampsHaveMillisecondsAndStayInTheFourDigitYears) {
  const std::vector<std::pair<memory::TimePoint, std::string>> cases{
      {kStart, "2025-01-02T03:04:05.000Z"},
      {kStart + 678.9, "2025-01-02T03:04:05.678Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {253'402'300'799'999.0, "9999-12-31T23:59:59.999Z"},
      {253'402'300'800'000.0, "9999-12-31T23:59:59.999Z"},
      {1.7e15, "9999-12-31T23:59:59.999Z"},  // microseconds stored by mistake
      {-62'167'219'200'000.0, "0000-01-01T00:00:00.000Z"},
      {-1e17, "0000-01-01T00:00:00.000Z"},
  };
  for (const auto& [time, text] : cases) EXPECT_EQ(timestampText(time), text) << time;
}

// List items write every key, with null for unset values. The note list collapses to note_count
// and boosted words are left out.
TEST(ToolOutputsTest, ListItemsWriteEveryKeySortedWithNullsForWhatIsUnset) {
  memory::ConversationMetadata full = metadata("b");
  full.startedAt = kStart + 678;
  // duration_seconds is floored: end minus start is 60677 - 678 = 59999 ms, which prints 59, not
  // 60.
  full.endedAt = kStart + 60'677;  // 59.999 s later
  full.status = memory::ConversationStatus::ready;
  full.audioSourceMode = "system+mic";
  full.boostedWords = {"Tavro"};
  full.meetingMetadata = memory::ConversationMeetingMetadata{.detectedNearEndSpeakerCount = 2,
                                                             .detectedFarEndSpeakerCount = std::nullopt,
                                                             .manualNotes = {"n"},
                                                             .manualTypos = {},
                                                             .speakerNames = {"Ann"}};
  full.agentNotes = {note("n1", std::nullopt, std::nullopt, "x"), note("n2", "c", std::nullopt, "y")};
  full.characterCount = 40;
  // The id "a/1" appears as "a\/1" in the text, the same escape makeToolExecution applies to all
  // strings.
  const ListOutput output{.conversations = {ListMetadataOutput::from(metadata("a/1")), ListMetadataOutput::from(full)},
                          .nextCursor = std::nullopt};
  EXPECT_EQ(textOf(output),
            R"({"conversations":[)"
            R"({"audio_source_mode":"microphone","character_count":12,"conversation_id":"a\/1",)"
            R"("duration_seconds":null,"ended_at":null,"meeting_metadata":null,"note_count":0,)"
            R"("started_at":"2025-01-02T03:04:05.000Z","status":"recording"},)"
            R"({"audio_source_mode":"system+mic","character_count":40,"conversation_id":"b","duration_seconds":59,)"
            R"("ended_at":"2025-01-02T03:05:05.677Z","meeting_metadata":{"detected_far_end_speaker_count":null,)"
            R"("detected_near_end_speaker_count":2,"manual_notes":["n"],"manual_typos":[],"speaker_names":["Ann"]},)"
            R"("note_count":2,"started_at":"2025-01-02T03:04:05.678Z","status":"ready"}],"next_cursor":null})");
}

// A negative speaker count prints as null, while zero stays a count. If both counts end up null
// and all three lists are empty, meeting_metadata itself becomes null.
TEST(ToolOutputsTest, NegativeSpeakerCountsAreWrittenAsNotDetected) {
  using Meeting = memory::ConversationMeetingMetadata;
  const auto meeting = [](std::optional<std::int64_t> near, std::optional<std::int64_t> far,
                          std::vector<std::string> notes) {
    return Meeting{.detectedNearEndSpeakerCount = near,
                   .detectedFarEndSpeakerCount = far,
                   .manualNotes = std::move(notes),
                   .manualTypos = {},
                   .speakerNames = {}};
  };
  // Expected prefix for rows where both counts become null but a note keeps the object alive.
  const std::string nullCounts = R"({"detected_far_end_speaker_count":null,"detected_near_end_speaker_count":null,)";
  const std::vector<std::tuple<const char*, std::optional<Meeting>, std::string>> cases{
      {"none", std::nullopt, "null"},
      {"zero is a count", meeting(0, 0, {}),
       R"({"detected_far_end_speaker_count":0,"detected_near_end_speaker_count":0,)"
       R"("manual_notes":[],"manual_typos":[],"speaker_names":[]})"},
      {"one negative", meeting(-1, 3, {}),
       R"({"detected_far_end_speaker_count":3,"detected_near_end_speaker_count":null,)"
       R"("manual_notes":[],"manual_typos":[],"speaker_names":[]})"},
      {"negative beside a note", meeting(-5, std::nullopt, {"x"}),
       nullCounts + R"("manual_notes":["x"],"manual_typos":[],"speaker_names":[]})"},
      {"nothing left", meeting(-2, -1, {}), "null"},
  };
  // Each case is placed in a fresh list item, and only the meeting_metadata value is compared.
  for (const auto& [name, input, expected] : cases) {
    memory::ConversationMetadata item = metadata("c");
    item.meetingMetadata = input;
    const std::string text = textOf(ListOutput{.conversations = {ListMetadataOutput::from(item)}, .nextCursor = {}});
    // Anchoring on the following "note_count" key makes the match end exactly at the value.
    EXPECT_NE(text.find("\"meeting_metadata\":" + expected + ",\"note_count\""), std::string::npos)
        << name << ": " << text;
  }
}

// Search matches add boosted_words, excerpt and anchor (null when unset) to the list-item keys.
// Note text still never appears, only note_count. The page's cursor becomes next_cursor.
TEST(ToolOutputsTest, SearchMatchesAddBoostedWordsExcerptAndAnchor) {
  memory::ConversationMetadata item = metadata("c");
  item.boostedWords = {"Kubernetes", "a/b"};
  item.agentNotes = {note("n1", std::nullopt, std::nullopt, "never listed")};
  // Both matches share one metadata record, so they differ only in excerpt and anchor.
  const SearchOutput output = SearchOutput::from(memory::ConversationPage<memory::ConversationSearchMatch>{
      .items = {{.metadata = item, .excerpt = "…hit…", .anchor = std::nullopt},
                {.metadata = item, .excerpt = "e", .anchor = "anc"}},
      .nextCursor = "next"});
  const std::string common =
      R"("audio_source_mode":"microphone","boosted_words":["Kubernetes","a\/b"],"character_count":12,)"
      R"("conversation_id":"c","duration_seconds":null,"ended_at":null,)";
  const std::string tail =
      R"("meeting_metadata":null,"note_count":1,"started_at":"2025-01-02T03:04:05.000Z","status":"recording"})";
  EXPECT_EQ(textOf(output), R"({"matches":[{"anchor":null,)" + common + R"("excerpt":"…hit…",)" + tail +
                                R"(,{"anchor":"anc",)" + common + R"("excerpt":"e",)" + tail +
                                R"(],"next_cursor":"next"})");
}

// The context output carries full notes, where each note writes client and kind as null when
// unset. The kind uses its raw value "action_item". AgentNotesOutput adds note_count, taken from
// the list length, next to the given revision.
TEST(ToolOutputsTest, ContextAndNotes) {
  const memory::ConversationContext context{
      .conversationID = "c",
      .startedAt = kStart,
      .endedAt = kStart + 1000,
      .status = memory::ConversationStatus::interrupted,
      .bodyFormat = "tavro-transcript-v1",
      .bodyRevision = 4,
      .agentNotes = {note("n1", std::nullopt, std::nullopt, "plain"),
                     note("n2", "Claude Code 1.0", memory::AgentNoteKind::actionItem, "do")},
      .context = "Hello\n\nworld",
      .potentiallyIncomplete = true,
      .nextCursor = std::nullopt};
  // Shared by both outputs below, so the context and notes outputs must format notes identically.
  const std::string notes =
      R"([{"client":null,"created_at":"2025-01-02T03:04:05.007Z","id":"n1","kind":null,"text":"plain"},)"
      R"({"client":"Claude Code 1.0","created_at":"2025-01-02T03:04:05.007Z","id":"n2","kind":"action_item",)"
      R"("text":"do"}])";
  EXPECT_EQ(textOf(ContextOutput::from(context)),
            R"({"agent_notes":)" + notes +
                R"(,"body_format":"tavro-transcript-v1","body_revision":4,"context":"Hello\n\nworld",)"
                R"("conversation_id":"c","ended_at":"2025-01-02T03:04:06.000Z","next_cursor":null,)"
                R"("potentially_incomplete":true,"started_at":"2025-01-02T03:04:05.000Z","status":"interrupted"})");
  // The extra parentheses keep the designated-initialiser braces from splitting the macro
  // arguments.
  EXPECT_EQ(textOf((AgentNotesOutput{.notes = AgentNoteOutput::from(context.agentNotes), .revision = 3})),
            R"({"agent_notes":)" + notes + R"(,"note_count":2,"revision":3})");
  EXPECT_EQ(textOf((AgentNotesOutput{.notes = {}, .revision = 0})),
            R"({"agent_notes":[],"note_count":0,"revision":0})");
}

// Each history writes its current values and a revision list whose entries keep their stored order
// and nest values under the same key the current ones use. In the two conversation histories,
// potentially_incomplete matches has_more. The boosted-phrase history writes neither conversation
// fields nor potentially_incomplete.
TEST(ToolOutputsTest, HistoriesWriteRevisionsUnderTheirValueKey) {
  const memory::AgentNoteHistory notes{
      .conversationID = "c",
      .status = memory::ConversationStatus::recording,
      .currentNotes = {},
      .revisions = {{.revision = 2, .createdAt = kStart, .client = "cli", .notes = {note("n1", {}, {}, "t")}},
                    {.revision = 1, .createdAt = kStart, .client = std::nullopt, .notes = {}}},
      .hasMore = true};
  // The nested note keeps its own created_at (.007) apart from the revision's created_at (.000).
  EXPECT_EQ(textOf(AgentNoteHistoryOutput::from(notes)),
            R"({"agent_notes":[],"conversation_id":"c","has_more":true,"potentially_incomplete":true,"revisions":[)"
            R"({"agent_notes":[{"client":null,"created_at":"2025-01-02T03:04:05.007Z","id":"n1","kind":null,)"
            R"("text":"t"}],"client":"cli","created_at":"2025-01-02T03:04:05.000Z","revision":2},)"
            R"({"agent_notes":[],"client":null,"created_at":"2025-01-02T03:04:05.000Z","revision":1}],)"
            R"("status":"recording"})");

  const memory::SpeakerNameHistory names{
      .conversationID = "c",
      .status = memory::ConversationStatus::ready,
      .currentSpeakerNames = {"Ann"},
      .revisions = {{.revision = 1, .createdAt = kStart, .client = std::nullopt, .speakerNames = {"Ann"}}},
      .hasMore = false};
  EXPECT_EQ(textOf(SpeakerNameHistoryOutput::from(names)),
            R"({"conversation_id":"c","has_more":false,"potentially_incomplete":false,"revisions":[)"
            R"({"client":null,"created_at":"2025-01-02T03:04:05.000Z","revision":1,"speaker_names":["Ann"]}],)"
            R"("speaker_names":["Ann"],"status":"ready"})");

  // This history has no conversation, so only phrases, revisions and has_more appear.
  const memory::BoostedPhraseHistory phrases{
      .currentPhrases = {"k8s"},
      .revisions = {{.revision = 9, .createdAt = kStart, .client = "x", .phrases = {"k8s"}}},
      .hasMore = false};
  EXPECT_EQ(textOf(BoostedPhraseHistoryOutput::from(phrases)),
            R"({"boosted_phrases":["k8s"],"has_more":false,"revisions":[)"
            R"({"boosted_phrases":["k8s"],"client":"x","created_at":"2025-01-02T03:04:05.000Z","revision":9}]})");
  const memory::BoostedPhraseHistory none{.currentPhrases = {}, .revisions = {}, .hasMore = false};
  EXPECT_EQ(textOf(BoostedPhraseHistoryOutput::from(none)),
            R"({"boosted_phrases":[],"has_more":false,"revisions":[]})");
}

// Single-purpose outputs print just their own sorted keys, and an empty list prints as [].
TEST(ToolOutputsTest, SmallOutputs) {
  EXPECT_EQ(textOf(BoostedPhrasesOutput{.boostedPhrases = {"a", "b"}}), R"({"boosted_phrases":["a","b"]})");
  EXPECT_EQ(textOf(SpeakerNamesOutput{.speakerNames = {}}), R"({"speaker_names":[]})");
  const UsageGuideOutput guide{.topic = "conversations", .instructions = "Use it.", .mcpServerVersion = "1.2 (3)"};
  // The j delimiter is needed because the string contains ")" followed by a quote, which would end
  // a plain raw string early.
  EXPECT_EQ(textOf(guide), R"j({"instructions":"Use it.","mcp_server_version":"1.2 (3)","topic":"conversations"})j");
  const AttachmentOutput attachment{
      .conversationID = "c", .attachmentID = "id", .filename = "scan.png", .mediaType = "image/png", .byteCount = 3};
  EXPECT_EQ(textOf(attachment),
            R"({"attachment_id":"id","byte_count":3,"conversation_id":"c","filename":"scan.png",)"
            R"("media_type":"image\/png"})");
}

}  // namespace
}  // namespace tavro::tools
