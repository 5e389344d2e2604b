/*
 * Tests four retrieval tools (listing, searching, reading context and fetching attachments)
 * against conversations that each test records through the shared store fixture. Each call goes
 * through `run`, which yields the tool's result JSON with its `resultCount` and
 * `responseCharacterCount`, or through `output`. `expectRefusals` pairs raw argument strings with
 * the exact error text expected. The refusal tables also pin the order of checks: unknown fields
 * first, then missing fields, type errors, range errors, and finally lookups in the store.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "TavroMCP/tools/ToolHandlers.h"
#include "memory/AttachmentPaths.h"
#include "platform/UnicodeText.h"
#include "tests/tools/ToolStoreFixture.h"

namespace tavro::tools {
namespace {

using platform::Json;

// Keeps the tools' own order, so tests can assert newest-first paging by comparing with an ordered
// vector.
std::vector<std::string> ids(const Json& items) {
  std::vector<std::string> out;
  for (const Json& item : items) out.push_back(item.at("conversation_id").get<std::string>());
  return out;
}

// Three stopped conversations, an hour apart: alpha (with an agent note), beta (with meeting
// metadata whose near-end count is negative, which the count columns do not prevent) and gamma.
class ConversationToolsTest : public test::ToolStoreFixture {
 protected:
  // Each `record` call gives a one-minute span, as beta's 60-second duration shows. Beta starts
  // one hour after `kStart` and gamma two hours after, which makes gamma the newest.
  void SetUp() override {
    ToolStoreFixture::SetUp();
    record("alpha", kStart, "Budget review for the Kubernetes migration.\n\nWe agreed on March.");
    writer_->setAgentNotes("alpha", {memory::AgentNoteDraft::fromText("Follow up with Ann")}, "Claude Code 2.0");
    record("beta", kStart + 3'600'000, "Lunch plans and budget talk.",
           memory::ConversationMeetingMetadata{.detectedNearEndSpeakerCount = -1,
                                               .detectedFarEndSpeakerCount = 2,
                                               .manualNotes = {"m"},
                                               .manualTypos = {},
                                               .speakerNames = {}});
    record("gamma", kStart + 7'200'000, "Nothing else.");
  }
};

// With limit 2, the first page is gamma then beta. The follow-up request carries only the returned
// cursor and yields alpha with a null `next_cursor`, so the cursor itself holds the page size and
// position.
TEST_F(ConversationToolsTest, ListPagesNewestFirstAndContinuesWithTheCursorAlone) {
  const ToolExecution first = run(listConversations, R"({"limit":2})");
  const Json page = first.result.at("structuredContent");
  EXPECT_EQ(ids(page.at("conversations")), (std::vector<std::string>{"gamma", "beta"}));
  EXPECT_EQ(first.resultCount, 2);
  ASSERT_TRUE(page.at("next_cursor").is_string());

  const Json beta = page.at("conversations").at(1);
  // Beta starts at `kStart` plus 3,600,000 ms; these strings show how that instant is rendered in
  // UTC with milliseconds.
  EXPECT_EQ(beta.at("started_at"), "2025-01-02T04:04:05.000Z");
  EXPECT_EQ(beta.at("ended_at"), "2025-01-02T04:05:05.000Z");
  EXPECT_EQ(beta.at("duration_seconds"), 60);
  EXPECT_EQ(beta.at("status"), "ready");
  // "Lunch plans and budget talk." has 28 characters, which is also why `min_characters` 29 below
  // drops beta.
  EXPECT_EQ(beta.at("character_count"), 28);
  // The stored near-end count of -1 comes back as null rather than as a negative number.
  EXPECT_EQ(beta.at("meeting_metadata"),
            (Json{{"detected_near_end_speaker_count", nullptr},
                  {"detected_far_end_speaker_count", 2},
                  {"manual_notes", {"m"}},
                  {"manual_typos", Json::array()},
                  {"speaker_names", Json::array()}}));

  const ToolExecution rest = run(listConversations, Json{{"cursor", page.at("next_cursor")}}.dump());
  EXPECT_EQ(ids(rest.result.at("structuredContent").at("conversations")), std::vector<std::string>{"alpha"});
  EXPECT_EQ(rest.result.at("structuredContent").at("conversations").at(0).at("note_count"), 1);
  EXPECT_TRUE(rest.result.at("structuredContent").at("next_cursor").is_null());
  EXPECT_EQ(rest.resultCount, 1);

  // A cursor that is not a string is no continuation: a first page of the default size.
  EXPECT_EQ(run(listConversations, R"({"cursor":5})").resultCount, 3);
  // Only alpha has an agent note, so the `has_notes` filter keeps it alone.
  EXPECT_EQ(ids(output(listConversations, R"({"has_notes":true})").at("conversations")),
            std::vector<std::string>{"alpha"});
  // The after bound equals alpha's own start, one hour before beta's, and alpha still passes, so a
  // start equal to the bound counts as after it. Gamma's 13 characters and beta's 28 both fall
  // below 29.
  EXPECT_EQ(ids(output(listConversations, R"({"min_characters":29,"after":"2025-01-02T03:04:05Z"})")
                    .at("conversations")),
            std::vector<std::string>{"alpha"});
}

// The first case has both a bad type and an unknown field, and only the unknown field is reported.
// The case with limit "x" and status "Ready" reports the limit type error. Status "Ready" with
// limit 0 reports the status type error, not the range, so all type checks run before range
// checks. A string cursor next to even a null-valued field counts as a continuation with filters.
TEST_F(ConversationToolsTest, ListRefusals) {
  expectRefusals(listConversations,
                 {
                     {R"({"limit":"x","zz":1})",
                      "unknown_field: Unknown field zz. This tool accepts: after, before, cursor, has_notes, limit, "
                      "min_characters, status."},
                     {R"({"cursor":"abc","limit":null})",
                      "cursor_with_filters: A continuation request contains only cursor."},
                     {R"({"limit":10.0})", "wrong_type: limit must be an integer."},
                     {R"({"limit":"x","status":"Ready"})", "wrong_type: limit must be an integer."},
                     {R"({"status":"Ready","limit":0})", "wrong_type: status must be a known conversation status."},
                     {R"({"before":"yesterday"})", "wrong_type: before must be an RFC 3339 UTC timestamp."},
                     {R"({"has_notes":1})", "wrong_type: has_notes must be a boolean."},
                     {R"({"limit":0})", "out_of_range: limit must be between 1 and 50."},
                     {R"({"min_characters":0})", "out_of_range: min_characters must be at least 1."},
                     {R"({"cursor":"abc"})",
                      "bad_cursor: The cursor or anchor is invalid. A cursor works only with the tool that returned "
                      "it as next_cursor, and an anchor only with get_conversation_context."},
                 });
}

// Limit 1 splits the two budget hits over two pages. They are sorted before comparing because the
// test does not fix their relative order.
TEST_F(ConversationToolsTest, SearchFindsTranscriptAndNoteHitsAndPages) {
  const ToolExecution first = run(searchConversations, R"({"query":"budget","limit":1,"cursor":null})");
  const Json page = first.result.at("structuredContent");
  ASSERT_EQ(first.resultCount, 1);
  ASSERT_TRUE(page.at("next_cursor").is_string());
  const Json rest = output(searchConversations, Json{{"cursor", page.at("next_cursor")}}.dump());
  std::vector<std::string> found = ids(page.at("matches"));
  found.push_back(ids(rest.at("matches")).at(0));
  std::ranges::sort(found);
  EXPECT_EQ(found, (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_TRUE(rest.at("next_cursor").is_null());

  // The excerpt is searched for "udget" so that both alpha's capitalised "Budget" and beta's
  // lowercase "budget" match.
  for (const Json& match : {page.at("matches").at(0), rest.at("matches").at(0)}) {
    EXPECT_TRUE(match.at("anchor").is_string());
    EXPECT_NE(match.at("excerpt").get<std::string>().find("udget"), std::string::npos);
    EXPECT_EQ(match.at("boosted_words"), Json::array());
    if (match.at("conversation_id") == "beta") {
      EXPECT_TRUE(match.at("meeting_metadata").at("detected_near_end_speaker_count").is_null());
    }
  }

  // A hit only in the agent notes has no anchor into the transcript.
  const Json notes = output(searchConversations, R"({"query":"follow","cursor":5})");
  // "follow" appears only in alpha's note "Follow up with Ann", so the match proves that notes are
  // searched, and the non-string cursor 5 is treated as absent.
  ASSERT_EQ(ids(notes.at("matches")), std::vector<std::string>{"alpha"});
  EXPECT_TRUE(notes.at("matches").at(0).at("anchor").is_null());
  EXPECT_EQ(notes.at("matches").at(0).at("note_count"), 1);
}

// A non-string query and a non-string cursor are both reported as a missing query, since neither
// counts as given. A boolean limit is a type error rather than being read as 1.
TEST_F(ConversationToolsTest, SearchRefusals) {
  expectRefusals(searchConversations,
                 {
                     {R"({"query":"budget","cursor":"abc"})",
                      "cursor_with_filters: A continuation request contains only cursor."},
                     {"{}", "missing_field: query is required."},
                     {R"({"query":5})", "missing_field: query is required."},
                     {R"({"cursor":5})", "missing_field: query is required."},
                     {R"({"query":"budget","limit":true})", "wrong_type: limit must be an integer."},
                     {R"({"query":""})", "empty_query: Search requires at least one word or number."},
                     {R"({"query":"budget","limit":51})", "out_of_range: limit must be between 1 and 50."},
                 });
}

// The non-string anchor 5 is ignored, so the read starts at the beginning and returns the whole
// body in one page. The note's kind is null because the draft came from plain text.
TEST_F(ConversationToolsTest, ContextReadsAPageWithNotesFromStartCursorOrAnchor) {
  const ToolExecution execution = run(getConversationContext, R"({"conversation_id":"alpha","anchor":5})");
  const Json context = execution.result.at("structuredContent");
  EXPECT_EQ(execution.resultCount, 1);
  EXPECT_EQ(context.at("context"), "Budget review for the Kubernetes migration.\n\nWe agreed on March.");
  EXPECT_EQ(context.at("conversation_id"), "alpha");
  EXPECT_EQ(context.at("status"), "ready");
  EXPECT_EQ(context.at("body_format"), "tavro-transcript-v1");
  EXPECT_FALSE(context.at("potentially_incomplete").get<bool>());
  EXPECT_TRUE(context.at("next_cursor").is_null());
  ASSERT_EQ(context.at("agent_notes").size(), 1U);
  EXPECT_EQ(context.at("agent_notes").at(0).at("client"), "Claude Code 2.0");
  EXPECT_TRUE(context.at("agent_notes").at(0).at("kind").is_null());

  const Json pageOne = output(getConversationContext, R"({"conversation_id":"alpha","max_characters":30})");
  // Thirty characters end mid-word: "Budget " (7) + "review " (14) + "for " (18) + "the " (22) +
  // "Kubernet" (30). The next page resumes at exactly the next character.
  EXPECT_EQ(pageOne.at("context"), "Budget review for the Kubernet");
  const Json pageTwo = output(getConversationContext,
                              Json{{"conversation_id", "alpha"}, {"cursor", pageOne.at("next_cursor")}}.dump());
  EXPECT_EQ(pageTwo.at("context"), "es migration.\n\nWe agreed on March.");

  const Json hit = output(searchConversations, R"({"query":"March"})").at("matches").at(0);
  // Twelve characters from the start would be "Budget revie", so finding "March" shows that the
  // anchor positions the page at the search hit.
  const Json anchored = output(getConversationContext,
                               Json{{"conversation_id", "alpha"}, {"anchor", hit.at("anchor")}, {"max_characters", 12}}
                                   .dump());
  EXPECT_NE(anchored.at("context").get<std::string>().find("March"), std::string::npos);
}

TEST_F(ConversationToolsTest, ContextPagesHold12000ScalarsByDefault) {
  std::string body;
  // Each "wörd " is five scalars but six bytes, so a 12000 count proves that pages are measured in
  // Unicode scalars, not bytes.
  for (int i = 0; i < 2600; ++i) body += "wörd ";  // 13000 scalars, no blank line
  // Recorded before `kStart`, so it is the oldest conversation and does not change the others.
  record("long", kStart - 1000, body);
  const Json first = output(getConversationContext, R"({"conversation_id":"long"})");
  EXPECT_EQ(platform::scalarCount(first.at("context").get<std::string>()), 12000U);
  const Json second =
      output(getConversationContext, Json{{"conversation_id", "long"}, {"cursor", first.at("next_cursor")}}.dump());
  // 13000 minus the 12000 default leaves 1000 on the last page, whose cursor is null.
  EXPECT_EQ(platform::scalarCount(second.at("context").get<std::string>()), 1000U);
  EXPECT_TRUE(second.at("next_cursor").is_null());
}

// A numeric `conversation_id` is reported as missing ahead of the bad transcript value. A bad
// `max_characters` type is reported ahead of a bad transcript value. A lookup miss for "nobody"
// carries no code prefix, unlike the argument errors.
TEST_F(ConversationToolsTest, ContextRefusals) {
  expectRefusals(getConversationContext,
                 {
                     {R"({"conversation_id":5,"yy":1})",
                      "unknown_field: Unknown field yy. This tool accepts: anchor, conversation_id, cursor, "
                      "max_characters, transcript."},
                     {"{}", "missing_field: conversation_id is required."},
                     {R"({"conversation_id":5,"transcript":"LIVE"})", "missing_field: conversation_id is required."},
                     {R"({"conversation_id":"alpha","max_characters":"5","transcript":"LIVE"})",
                      "wrong_type: max_characters must be an integer."},
                     {R"({"conversation_id":"alpha","transcript":"LIVE"})",
                      "wrong_type: transcript must be one of final, live."},
                     {R"({"conversation_id":"alpha","anchor":"a","cursor":"c"})",
                      "anchor_and_cursor: Anchor and cursor are mutually exclusive."},
                     {R"({"conversation_id":"alpha","max_characters":20001})",
                      "out_of_range: max_characters must be between 1 and 20000."},
                     {R"({"conversation_id":"nobody"})", "The conversation was not found."},
                     {R"({"conversation_id":"alpha","transcript":"live"})",
                      "no_live_transcript: This conversation has no saved live transcript; it was recorded before "
                      "Tavro kept one. Read the final transcript instead."},
                 });
}

using EmptyMemoryTest = test::ToolStoreFixture;

// An empty store still returns both keys, with an empty array and a null cursor, and counts zero
// results.
TEST_F(EmptyMemoryTest, ListsNothing) {
  const ToolExecution execution = run(listConversations, "{}");
  EXPECT_EQ(execution.result.at("structuredContent"),
            (Json{{"conversations", Json::array()}, {"next_cursor", nullptr}}));
  EXPECT_EQ(execution.resultCount, 0);
}

// Attachments of one conversation, sealed with the store's key where the desktop app puts them.
class AttachmentToolTest : public test::ToolStoreFixture {
 protected:
  // Writes the sealed bytes at the path the store derives from its database URL, the "files"
  // conversation, the attachment id and the filename. It returns the `<attachment>` element that
  // must appear in the transcript, because the tool accepts only ids referenced there.
  std::string attach(const std::string& id, const std::string& filename, const std::string& bytes) {
    const auto path = memory::attachmentFilePath(writer_->databaseURL(), "files", id, filename);
    std::filesystem::create_directories(path->parent_path());
    std::ofstream(*path, std::ios::binary) << writer_->attachmentSealer().seal(bytes);
    return "<attachment id=\"" + id + "\" filename=\"" + filename + "\"/>";
  }
};

// The media type follows the filename's extension without regard to case, as the uppercase ".PNG"
// shows. SVG is returned as a text item despite its image type, and an extensionless file of valid
// UTF-8 is returned as text. Other bytes become a resource with a base64 blob.
TEST_F(AttachmentToolTest, DeliversImagesTextAndOtherBytesAsTheirOwnContentItem) {
  struct Case {
    std::string id, filename, bytes;
    std::string mediaType;
    Json item;
    // The characters added to the response by the payload item: the base64 length for images and
    // blobs (12 and 4), or the scalar count of the text (7, 9 for "café — ok", and 0).
    std::int64_t addedCharacters;
  };
  const std::string resourceID = "44444444-0000-4000-8000-000000000004";
  const std::vector<Case> cases{
      {"11111111-0000-4000-8000-000000000001", "scan.png", "\x89PNG\r\n\x1a\n", "image/png",
       Json{{"type", "image"}, {"data", "iVBORw0KGgo="}, {"mimeType", "image/png"}}, 12},
      {"22222222-0000-4000-8000-000000000002", "IMG_0001.PNG", "\x89PNG\r\n\x1a\n", "image/png",
       Json{{"type", "image"}, {"data", "iVBORw0KGgo="}, {"mimeType", "image/png"}}, 12},
      {"33333333-0000-4000-8000-000000000003", "drawing.svg", "<svg/>\n", "image/svg+xml",
       Json{{"type", "text"}, {"text", "<svg/>\n"}}, 7},
      {resourceID, "data.bin", std::string("\x00\xff\xfe", 3), "application/octet-stream",
       Json{{"type", "resource"},
            {"resource",
             {{"uri", "tavro-attachment://files/" + resourceID}, {"mimeType", "application/octet-stream"},
              {"blob", "AP/+"}}}},
       4},
      {"55555555-0000-4000-8000-000000000005", "notes", "caf\xC3\xA9 \xE2\x80\x94 ok", "application/octet-stream",
       Json{{"type", "text"}, {"text", "caf\xC3\xA9 \xE2\x80\x94 ok"}}, 9},
      {"66666666-0000-4000-8000-000000000006", "empty.txt", "", "text/plain", Json{{"type", "text"}, {"text", ""}},
       0},
  };
  std::string body = "Files: ";
  // All attachments are referenced from one transcript so that every id below resolves within the
  // same conversation.
  for (const Case& c : cases) body += attach(c.id, c.filename, c.bytes);
  record("files", kStart, body);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.filename);
    const ToolExecution execution =
        run(getAttachment, Json{{"conversation_id", "files"}, {"attachment_id", c.id}}.dump());
    const Json& content = execution.result.at("content");
    // The first item is a text summary and the second is the payload itself.
    ASSERT_EQ(content.size(), 2U);
    EXPECT_EQ(content.at(1), c.item);
    // `byte_count` is the raw length before sealing or encoding, such as 3 for the binary case.
    EXPECT_EQ(execution.result.at("structuredContent"),
              (Json{{"conversation_id", "files"},
                    {"attachment_id", c.id},
                    {"filename", c.filename},
                    {"media_type", c.mediaType},
                    {"byte_count", c.bytes.size()}}));
    const std::string text = content.at(0).at("text").get<std::string>();
    // The response size is the summary's scalar count plus the payload's own characters, so the
    // payload is counted once in its delivered form.
    EXPECT_EQ(execution.responseCharacterCount,
              static_cast<std::int64_t>(platform::scalarCount(text)) + c.addedCharacters);
    EXPECT_EQ(execution.resultCount, 1);
  }
}

// A missing `conversation_id` is reported before the attachment id is examined, and an unknown
// conversation before the attachment lookup. A well-formed id that the transcript does not
// reference is refused as unknown.
TEST_F(AttachmentToolTest, Refusals) {
  record("files", kStart, "Nothing attached.");
  expectRefusals(getAttachment,
                 {
                     {R"({"attachment_id":5,"zz":1})",
                      "unknown_field: Unknown field zz. This tool accepts: attachment_id, conversation_id."},
                     {R"({"attachment_id":"x"})", "missing_field: conversation_id is required."},
                     {R"({"conversation_id":"files","attachment_id":null})",
                      "missing_field: attachment_id is required."},
                     {R"({"conversation_id":"nobody","attachment_id":"x"})", "The conversation was not found."},
                     {R"({"conversation_id":"files","attachment_id":"77777777-0000-4000-8000-000000000007"})",
                      "unknown_attachment_id: attachment_id must be the id of an <attachment> element in this "
                      "conversation's transcript."},
                 });
}

}  // namespace
}  // namespace tavro::tools
