/*
 * Tests the JSON codecs for stored columns, and the annotation write that depends on them. String
 * lists decode only from arrays of strings, and a refusal names the label it was given. They
 * encode compactly, with "/" escaped and non-ASCII left raw. Agent note records omit absent
 * optional fields, spell the kind in snake_case and refuse malformed arrays.
 * `writeNoteAndTypoAnnotations` replaces only the note and typo rows of one conversation.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "memory/ColumnCodecs.h"
#include "memory/ConversationStore.h"
#include "tests/memory/StoreFixture.h"

namespace tavro::memory {
namespace {

using test::StoreFixture;

TEST(ColumnCodecTest, StringListsDecodeOnlyFromArraysOfStrings) {
  struct Case {
    const char* json;
    std::optional<std::vector<std::string>> expected;  // nothing: refused
  };
  // Refused inputs include a bare null, an object, non-string or null items, truncated JSON and an
  // empty string.
  const Case cases[] = {
      {"[]", std::vector<std::string>{}},
      {R"(["a\/b","café"," x "])", std::vector<std::string>{"a/b", "café", " x "}},
      {"null", std::nullopt},
      {"{}", std::nullopt},
      {R"(["a",1])", std::nullopt},
      {R"(["a",null])", std::nullopt},
      {"[\"a\"", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    try {
      // The second argument only names the data in the error message, as the "revision history"
      // case below shows.
      const std::vector<std::string> decoded = decodeStringList(c.json, "boosted words");
      ASSERT_TRUE(c.expected) << "decoded " << decoded.size() << " strings";
      EXPECT_EQ(decoded, *c.expected);
    } catch (const ConversationStoreError& error) {
      EXPECT_FALSE(c.expected);
      EXPECT_EQ(error, ConversationStoreError::unavailable("Conversation memory returned invalid boosted words."));
    }
  }
  // `EXPECT_THROW` needs the error to be rethrown after its message is checked.
  EXPECT_THROW(
      {
        try {
          decodeStringList("[1]", "revision history");
        } catch (const ConversationStoreError& error) {
          EXPECT_EQ(error.errorDescription(), "Conversation memory returned invalid revision history.");
          throw;
        }
      },
      ConversationStoreError);
}

TEST(ColumnCodecTest, StringListsEncodeCompactWithEscapedSlashesAndRawUnicode) {
  EXPECT_EQ(encodeStringList({}), "[]");
  // Only the slash is escaped beyond the quotes; "Zürich 東京" stays as UTF-8 bytes.
  EXPECT_EQ(encodeStringList({"a/b", "Zürich 東京", "say \"hi\""}),
            R"(["a\/b","Zürich 東京","say \"hi\""])");
  // A decomposed accent and a tab survive the round trip unchanged, so the codec does no
  // normalisation.
  const std::vector<std::string> roundTrip{"", "x/y/z", "\u00e9\u0301", "tab\there"};
  EXPECT_EQ(decodeStringList(encodeStringList(roundTrip), "agent notes"),
            roundTrip);
}

TEST(ColumnCodecTest, AgentNoteRecordsRoundTripAndRefuseBadArrays) {
  const std::vector<AgentNote> notes{
      {.id = "n1", .createdAt = 1000, .client = std::nullopt, .kind = std::nullopt, .text = "a/b"},
      {.id = "n2", .createdAt = 2000, .client = "Codex 1.0", .kind = AgentNoteKind::actionItem, .text = "ship"},
  };
  const std::string json = encodeAgentNoteRecords(notes);
  // Absent `client` and `kind` are left out rather than written as null. Keys follow the order id,
  // createdAt, client, kind, text, and `actionItem` is written "action_item".
  EXPECT_EQ(json, R"([{"id":"n1","createdAt":1000,"text":"a\/b"},)"
                  R"({"id":"n2","createdAt":2000,"client":"Codex 1.0","kind":"action_item","text":"ship"}])");
  EXPECT_EQ(decodeAgentNoteRecords(json), notes);
  EXPECT_EQ(agentNoteTextsJSON(notes), R"(["a\/b","ship"])");
  EXPECT_EQ(encodeAgentNoteRecords({}), "[]");

  // Refused are a bare null, an array of strings instead of records, a record without `createdAt`,
  // and an unknown kind "note".
  for (const char* bad : {"null", R"(["a"])", R"([{"id":"n1","text":"x"}])",
                          R"([{"id":"n1","createdAt":1,"text":"x","kind":"note"}])"}) {
    SCOPED_TRACE(bad);
    try {
      decodeAgentNoteRecords(bad);
      ADD_FAILURE() << "decoded";
    } catch (const ConversationStoreError& error) {
      EXPECT_EQ(error, ConversationStoreError::unavailable("Conversation memory returned invalid agent notes."));
    }
  }
}

class AnnotationWriteTest : public StoreFixture {};

TEST_F(AnnotationWriteTest, ReplacesNotesAndTyposButKeepsSpeakerNames) {
  auto store = openStore();
  const std::int64_t rowID = insertConversation(*store, {.id = "c1", .body = "x"});
  const std::int64_t otherRowID = insertConversation(*store, {.id = "c2", .body = "y"});
  auto& db = store->connection();
  // Rows are given four positional values: conversation row id, kind, ordinal and text. The other
  // conversation's note checks that the write is limited to one conversation.
  db.execute("INSERT INTO conversation_annotations VALUES (?, 'speaker', 0, 'Ann'), (?, 'note', 0, 'old'), "
             "(?, 'note', 1, 'older'), (?, 'note', 0, 'other')",
             {rowID, rowID, rowID, otherRowID});

  // Formats rows as kind, ordinal, ":" and text, sorted by kind and then ordinal, so one vector
  // compare covers all of them.
  const auto annotations = [&](std::int64_t row) {
    std::vector<std::string> out;
    for (const auto& r : db.query("SELECT kind, ordinal, text FROM conversation_annotations "
                                  "WHERE conversation_row_id = ? ORDER BY kind, ordinal",
                                  {row})) {
      out.push_back(*r.at("kind").asText() + std::to_string(*r.at("ordinal").asInteger()) + ":" +
                    *r.at("text").asText());
    }
    return out;
  };

  // The note " new " is stored untrimmed. Old notes at ordinals 0 and 1 are replaced, and typos
  // get their own ordinals from 0.
  db.writeTransaction([&] { store->writeNoteAndTypoAnnotations(rowID, {" new ", "second"}, {"teh -> the"}); });
  EXPECT_EQ(annotations(rowID),
            (std::vector<std::string>{"note0: new ", "note1:second", "speaker0:Ann", "typo0:teh -> the"}));

  // Empty lists delete all notes and typos for the row, but leave its speaker row and the other
  // conversation's note.
  db.writeTransaction([&] { store->writeNoteAndTypoAnnotations(rowID, {}, {}); });
  EXPECT_EQ(annotations(rowID), std::vector<std::string>{"speaker0:Ann"});
  EXPECT_EQ(annotations(otherRowID), std::vector<std::string>{"note0:other"});
}

}  // namespace
}  // namespace tavro::memory
