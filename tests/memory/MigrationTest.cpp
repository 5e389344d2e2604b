/*
 * Migration tests that build a database file at each older schema version, seed it with the data
 * that version would hold, and open it through ConversationStore. The result is then compared with
 * a freshly created store. describeSchema reduces a connection to a comparable map of tables and
 * indexes, and texts flattens query results to strings. seedLegacyData writes version-dependent
 * columns and rows and must run after the legacy schema exists. The failure tests damage one thing
 * per case, expect one exact ConversationStoreError, and check that schema and rows are unchanged
 * afterwards. The last two tests drop note-record columns from a version-10 file and check repair
 * or refusal.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "memory/ColumnCodecs.h"
#include "memory/ConversationStore.h"
#include "tests/memory/StoreFixture.h"

namespace tavro::memory {
namespace {

namespace fs = std::filesystem;
using test::RawDatabase;
using test::StoreFixture;

// Tables and indexes with their columns, order ignored: upgraded files append later columns.
std::map<std::string, std::set<std::string>> describeSchema(SQLiteConnection& db) {
  std::map<std::string, std::set<std::string>> schema;
  // Internal sqlite objects and the full-text shadow tables named conversation_fts_* are left out,
  // so only objects the schema defines directly are compared.
  for (const auto& object : db.query("SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' AND "
                                     "name NOT LIKE 'conversation_fts_%'")) {
    const std::string type = *object.at("type").asText();
    const std::string name = *object.at("name").asText();
    // Keys join type and name, so a missing or extra table or index shows up as a key difference.
    std::set<std::string>& entry = schema[type + " " + name];
    if (type == "table") {
      for (const auto& c : db.query("PRAGMA table_info(" + name + ")")) {
        const SQLiteValue& dflt = c.at("dflt_value");
        // Each column becomes one string of name, declared type, notnull flag, default text (or
        // NULL) and primary-key position, so a change to any of these alters the description.
        entry.insert(*c.at("name").asText() + " " + *c.at("type").asText() + " " +
                     std::to_string(*c.at("notnull").asInteger()) + " " + (dflt.asText() ? *dflt.asText() : "NULL") +
                     " " + std::to_string(*c.at("pk").asInteger()));
      }
      for (const auto& f : db.query("PRAGMA foreign_key_list(" + name + ")")) {
        // Foreign keys are described with their target and delete action, so a lost ON DELETE
        // cascade changes the result.
        entry.insert("references " + *f.at("table").asText() + "(" + *f.at("to").asText() + ") from " +
                     *f.at("from").asText() + " on delete " + *f.at("on_delete").asText());
      }
    } else {
      for (const auto& c : db.query("PRAGMA index_xinfo(" + name + ")")) {
        // index_xinfo also lists auxiliary columns; only key columns are kept, prefixed with their
        // position and marked DESC when descending, so index column order and direction are
        // compared.
        if (*c.at("key").asInteger() == 1) {
          entry.insert(std::to_string(*c.at("seqno").asInteger()) + " " + *c.at("name").asText() +
                       (*c.at("desc").asInteger() ? " DESC" : ""));
        }
      }
    }
  }
  return schema;
}

std::vector<std::string> texts(SQLiteConnection& db, const std::string& sql, const SQLiteBindings& bindings = {}) {
  std::vector<std::string> out;
  for (const auto& row : db.query(sql, bindings)) {
    // Takes the value of the row's first entry; every query passed here selects a single column.
    const SQLiteValue& value = row.begin()->second;
    if (value.asText()) {
      out.push_back(*value.asText());
    } else if (value.asInteger()) {
      out.push_back(std::to_string(*value.asInteger()));
    } else {
      // Any value that is neither text nor integer, NULL included, is rendered as "NULL".
      out.push_back("NULL");
    }
  }
  return out;
}

// The data an older app would have left at `version`: a stopped conversation with notes and
// annotations, one still recording with a body, one recording with none, the word-boosting list
// and a note revision; full-text entries for the stopped one only.
void seedLegacyData(RawDatabase& db, int version) {
  // Note columns appear from version 5, and from version 7 the meeting metadata JSON is no longer
  // part of the insert.
  const bool hasNotes = version >= 5;
  const bool hasCounts = version >= 7;
  std::string columns = "row_id, id, started_at_ms, ended_at_ms, status, audio_source_mode, body, last_persisted_at_ms";
  if (!hasCounts) columns += ", meeting_metadata_json";
  if (hasNotes) columns += ", agent_notes_json";
  // The metadata argument is inserted as given, so callers pass a quoted literal or NULL, while
  // notes are wrapped in quotes here.
  const auto row = [&](const std::string& values, const std::string& metadata, const std::string& notes) {
    std::string sql = "INSERT INTO conversations(" + columns + ") VALUES (" + values;
    if (!hasCounts) sql += ", " + metadata;
    if (hasNotes) sql += ", '" + notes + "'";
    db.exec(sql + ")");
  };
  // Row 1 is the stopped conversation: its accented body is what the later MATCH 'cafe' must find,
  // and its second note text holds an escaped slash that later reads as b/c.
  row("1, 'ready-1', 100, 200, 'ready', 'call', 'Planning in the café', 1000",
      R"('{"manualNotes":["n"],"manualTypos":["t"],"detectedNearEndSpeakerCount":2,"speakerNames":["Ann"]}')",
      R"(["a","b\/c"])");
  row("2, 'rec-1', 300, NULL, 'recording', 'call', 'live words so far', 3000", "NULL", "[]");
  row("3, 'rec-2', 400, NULL, 'recording', 'call', '', 4000", R"('{"manualNotes":[],"manualTypos":[]}')", "[]");
  if (version >= 2) db.exec(R"(UPDATE conversations SET boosted_phrases_json = '["Tavro"]' WHERE row_id = 1)");
  if (version >= 4) db.exec(R"(INSERT INTO boosted_phrase_state VALUES (1, '["Tavro","Norvane"]', 500))");
  // Only row 1 gets a full-text entry; the two recording rows are left out of the index.
  db.exec(hasNotes ? "INSERT INTO conversation_fts(rowid, body, agent_notes_json) "
                     "SELECT row_id, body, agent_notes_json FROM conversations WHERE row_id = 1"
                   : "INSERT INTO conversation_fts(rowid, body) SELECT row_id, body FROM conversations WHERE row_id = 1");
  if (version >= 6) {
    // From version 6 the revisions hold plain text lists with their own creation times, 900 and
    // 950.
    db.exec(R"(INSERT INTO agent_note_revisions(conversation_id, revision, notes_json, created_at_ms) )"
            R"(VALUES ('ready-1', 1, '["a"]', 900), ('ready-1', 2, '["a","b\/c"]', 950))");
  }
  if (version >= 7) {
    // From version 7 the near-end count sits in a column and notes, typos and speaker names are
    // annotation rows.
    db.exec("UPDATE conversations SET detected_near_end_speaker_count = 2 WHERE row_id = 1;"
            "INSERT INTO conversation_annotations VALUES (1, 'note', 0, 'n'), (1, 'typo', 0, 't'), "
            "(1, 'speaker', 0, 'Ann');");
  }
  if (version >= 9) {
    // Version 9 already keeps note records; a later revision holds records too.
    db.exec(R"(UPDATE conversations SET agent_notes_records_json = '[{"id":"n1","createdAt":1000,"text":"a"},)"
            R"({"id":"n2","createdAt":1000,"text":"b\/c"}]', agent_notes_next_id = 3 WHERE row_id = 1;)"
            R"(UPDATE agent_note_revisions SET notes_json = '[{"id":"n1","createdAt":900,"text":"a"}]' )"
            R"(WHERE revision = 1;)"
            R"(UPDATE agent_note_revisions SET notes_json = '[{"id":"n1","createdAt":950,"text":"a"},)"
            R"({"id":"n2","createdAt":950,"text":"b\/c"}]' WHERE revision = 2;)");
  }
}

// The parameter is the legacy schema version under test.
class MigrationTest : public StoreFixture, public ::testing::WithParamInterface<int> {
 protected:
  // Writes the legacy file at the fixture's database path with its key; extra can damage it on the
  // same raw connection, which goes out of scope before any store opens the file.
  void buildLegacy(int version, const std::function<void(RawDatabase&)>& extra = {}) {
    fs::create_directories(databasePath().parent_path());
    RawDatabase db(databasePath(), databaseKey());
    test::createLegacySchema(db, version);
    seedLegacyData(db, version);
    if (extra) extra(db);
  }
};

TEST_P(MigrationTest, EveryOlderVersionReachesTheFreshSchemaWithItsDataIntact) {
  const int version = GetParam();
  std::map<std::string, std::set<std::string>> freshSchema;
  {
    // The reference schema comes from a new store at a separate path, in its own scope so it is
    // released before the legacy file is built.
    auto fresh = ConversationStore::open(home_.root() / "fresh" / "conversations.sqlite3", false);
    freshSchema = describeSchema(fresh->connection());
  }
  buildLegacy(version);

  auto store = openStore();
  auto& db = store->connection();
  EXPECT_EQ(describeSchema(db), freshSchema);
  // All ten versions are recorded whatever the starting version, with no gaps or repeats.
  EXPECT_EQ(texts(db, "SELECT version FROM schema_migrations ORDER BY version"),
            (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}));
  EXPECT_EQ(store->minimumReaderSchemaVersion(0), 10);

  // Rows and their text survive.
  EXPECT_EQ(texts(db, "SELECT id || '|' || status || '|' || body FROM conversations ORDER BY row_id"),
            (std::vector<std::string>{"ready-1|ready|Planning in the café", "rec-1|recording|live words so far",
                                      "rec-2|recording|"}));
  EXPECT_EQ(texts(db, "SELECT boosted_phrases_json FROM conversations ORDER BY row_id"),
            (std::vector<std::string>{version >= 2 ? R"(["Tavro"])" : "[]", "[]", "[]"}));
  EXPECT_EQ(texts(db, "SELECT phrases_json FROM boosted_phrase_state"),
            version >= 4 ? std::vector<std::string>{R"(["Tavro","Norvane"])"} : std::vector<std::string>{});

  // Agent notes become records (or stay the records they were).
  const auto notes = decodeAgentNoteRecords(
      texts(db, "SELECT agent_notes_records_json FROM conversations WHERE row_id = 1").at(0));
  const auto nextID = texts(db, "SELECT agent_notes_next_id FROM conversations WHERE row_id = 1").at(0);
  if (version >= 5) {
    EXPECT_EQ(notes, (std::vector<AgentNote>{{"n1", 1000, std::nullopt, std::nullopt, "a"},
                                             {"n2", 1000, std::nullopt, std::nullopt, "b/c"}}));
    EXPECT_EQ(nextID, "3");
    EXPECT_EQ(texts(db, "SELECT agent_notes_json FROM conversations WHERE row_id = 1").at(0), R"(["a","b\/c"])");
  } else {
    EXPECT_TRUE(notes.empty());
    EXPECT_EQ(nextID, "1");
  }
  // Revisions are converted using their own creation times, 900 and 950, not the row's.
  std::vector<std::vector<AgentNote>> revisions;
  for (const std::string& json : texts(db, "SELECT notes_json FROM agent_note_revisions ORDER BY revision")) {
    revisions.push_back(decodeAgentNoteRecords(json));
  }
  if (version >= 6) {
    ASSERT_EQ(revisions.size(), 2u);
    EXPECT_EQ(revisions[0], (std::vector<AgentNote>{{"n1", 900, std::nullopt, std::nullopt, "a"}}));
    EXPECT_EQ(revisions[1], (std::vector<AgentNote>{{"n1", 950, std::nullopt, std::nullopt, "a"},
                                                    {"n2", 950, std::nullopt, std::nullopt, "b/c"}}));
  } else if (version == 5) {
    // Step 6 turns the notes present at the upgrade into the first revision.
    ASSERT_EQ(revisions.size(), 1u);
    EXPECT_EQ(revisions[0], notes);
  } else {
    EXPECT_TRUE(revisions.empty());
  }

  // Meeting metadata: counts in columns, notes and typos as annotation rows. Legacy speaker
  // names are not carried over; later ones stay.
  EXPECT_EQ(texts(db, "SELECT detected_near_end_speaker_count FROM conversations ORDER BY row_id"),
            (std::vector<std::string>{"2", "NULL", "NULL"}));
  EXPECT_EQ(texts(db, "SELECT detected_far_end_speaker_count FROM conversations WHERE row_id = 1"),
            std::vector<std::string>{"NULL"});
  // Annotations from legacy JSON come out with ordinal 0; the speaker row appears only where
  // version 7 or later seeded it.
  std::vector<std::string> annotations{"1 note 0 n", "1 typo 0 t"};
  if (version >= 7) annotations.insert(annotations.begin(), "1 speaker 0 Ann");
  EXPECT_THAT(texts(db, "SELECT conversation_row_id || ' ' || kind || ' ' || ordinal || ' ' || text "
                        "FROM conversation_annotations"),
              ::testing::UnorderedElementsAreArray(annotations));

  // A conversation still recording gets its body as the first live line; an empty body none.
  EXPECT_EQ(texts(db, "SELECT conversation_row_id || ' ' || seq || ' ' || text FROM conversation_live_lines"),
            std::vector<std::string>{"2 1 live words so far"});

  // The full-text index finds the stopped conversation by its body (and, once notes exist, by
  // them) and leaves the recording one out.
  EXPECT_EQ(texts(db, "SELECT rowid FROM conversation_fts WHERE conversation_fts MATCH 'cafe'"),
            std::vector<std::string>{"1"});
  EXPECT_TRUE(texts(db, "SELECT rowid FROM conversation_fts WHERE conversation_fts MATCH 'live'").empty());
  if (version >= 5) {
    EXPECT_EQ(texts(db, "SELECT rowid FROM conversation_fts WHERE conversation_fts MATCH 'agent_notes_json : b'"),
              std::vector<std::string>{"1"});
  }

  // The annotation table has its version-10 checks and cascade, whatever version it came from.
  EXPECT_THROW(db.execute("INSERT INTO conversation_annotations VALUES (3, 'comment', 0, 'x')"), ConversationStoreError);
  // Gives row 3 an annotation so the following delete has something to cascade.
  db.execute("INSERT INTO conversation_annotations VALUES (3, 'note', 0, 'x')");
  db.execute("DELETE FROM conversations WHERE row_id = 3");
  EXPECT_TRUE(texts(db, "SELECT text FROM conversation_annotations WHERE conversation_row_id = 3").empty());

  // A second read-write open finds nothing left to do.
  store.reset();
  auto again = openStore();
  // Still ten migration rows, so the reopen recorded no new versions; a read-only open must then
  // also succeed.
  EXPECT_EQ(texts(again->connection(), "SELECT COUNT(*) FROM schema_migrations"), std::vector<std::string>{"10"});
  EXPECT_NO_THROW(openStore(/*readOnly=*/true));
}

// Range is half-open, so versions 1 through 9 are migrated; 10 is the fresh schema.
INSTANTIATE_TEST_SUITE_P(FromVersion, MigrationTest, ::testing::Range(1, 10));

class MigrationFailureTest : public MigrationTest {};

TEST_F(MigrationFailureTest, AFailedStepLeavesTheFileExactlyAsItWas) {
  struct Case {
    const char* what;
    int version;
    std::string sql;
    ConversationStoreError expected;
  };
  // Each case names a starting version, one damaging SQL statement and the exact error expected.
  // An empty version table beside a conversations table is refused as unavailable, and a negative
  // version is reported as schemaTooOld with that number.
  const Case cases[] = {
      {"version 4 without its full-text table", 4, "DROP TABLE conversation_fts",
       ConversationStoreError::unavailable("Conversation memory is unavailable.")},
      {"meeting metadata without manual notes", 6,
       R"(UPDATE conversations SET meeting_metadata_json = '{"manualTypos":[]}' WHERE row_id = 2)",
       ConversationStoreError::unavailable("Conversation memory returned invalid meeting metadata.")},
      {"meeting metadata that is not JSON", 3, "UPDATE conversations SET meeting_metadata_json = 'nope' WHERE row_id = 2",
       ConversationStoreError::unavailable("Conversation memory returned invalid meeting metadata.")},
      {"note texts that are not a list", 8, R"(UPDATE conversations SET agent_notes_json = '{"a":1}' WHERE row_id = 1)",
       ConversationStoreError::unavailable("Conversation memory returned invalid agent notes.")},
      {"revision that is neither texts nor records", 8,
       R"(UPDATE agent_note_revisions SET notes_json = '[{"id":"n1"}]' WHERE revision = 2)",
       ConversationStoreError::unavailable("Conversation memory returned invalid agent notes.")},
      {"revision that is not text", 8, "UPDATE agent_note_revisions SET notes_json = X'00' WHERE revision = 2",
       ConversationStoreError::unavailable("Conversation memory contains an invalid agent-note revision.")},
      {"negative version", 1, "DELETE FROM schema_migrations; INSERT INTO schema_migrations VALUES (-1, 1)",
       ConversationStoreError::schemaTooOld(-1)},
      {"no version but a conversations table", 1, "DELETE FROM schema_migrations",
       ConversationStoreError::unavailable("Conversation memory is unavailable.")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempHome home;
    std::map<std::string, std::set<std::string>> before;
    std::vector<std::string> rowsBefore;
    // Joins the id and body of every row into one string, so any changed, added or removed row
    // alters it.
    const auto snapshot = [](SQLiteConnection& db) {
      return texts(db, "SELECT group_concat(id || body, ';') FROM conversations");
    };
    {
      fs::create_directories(home.databasePath().parent_path());
      RawDatabase db(home.databasePath(), databaseKey());
      test::createLegacySchema(db, c.version);
      seedLegacyData(db, c.version);
      // The damage is applied after seeding, on the raw connection, before any store sees the
      // file.
      db.exec(c.sql);
    }
    {
      SQLiteConnection db(home.databasePath(), true, databaseKey());
      before = describeSchema(db);
      rowsBefore = snapshot(db);
    }
    try {
      openStore();
      ADD_FAILURE() << "migrated";
    } catch (const ConversationStoreError& error) {
      // The comparison covers the whole error, including its message.
      EXPECT_EQ(error, c.expected) << error.errorDescription();
    }
    SQLiteConnection db(home.databasePath(), true, databaseKey());
    // After the failed open the schema and rows must match the earlier snapshot, so steps that ran
    // before the failing one must not stay applied.
    EXPECT_EQ(describeSchema(db), before);
    EXPECT_EQ(snapshot(db), rowsBefore);
  }
}

// A version-10 file missing both note-record columns is refused read-only. A read-write open
// rebuilds the records from the text list without adding a version: last_persisted_at_ms, 1000,
// becomes createdAt and two notes give next id 3.
TEST_F(MigrationFailureTest, Version10WithoutNoteRecordsIsRepairedWithoutANewVersion) {
  {
    auto store = openStore();
    auto& db = store->connection();
    insertConversation(*store, {.id = "c1", .body = "x"});
    db.execute(R"(UPDATE conversations SET agent_notes_json = '["first","second"]', last_persisted_at_ms = 1000)");
    db.execute("ALTER TABLE conversations DROP COLUMN agent_notes_records_json");
    db.execute("ALTER TABLE conversations DROP COLUMN agent_notes_next_id");
  }
  EXPECT_THROW(openStore(/*readOnly=*/true), ConversationStoreError);

  auto store = openStore();
  auto& db = store->connection();
  EXPECT_EQ(texts(db, "SELECT version FROM schema_migrations"), std::vector<std::string>{"10"});
  EXPECT_EQ(decodeAgentNoteRecords(texts(db, "SELECT agent_notes_records_json FROM conversations").at(0)),
            (std::vector<AgentNote>{{"n1", 1000, std::nullopt, std::nullopt, "first"},
                                    {"n2", 1000, std::nullopt, std::nullopt, "second"}}));
  EXPECT_EQ(texts(db, "SELECT agent_notes_next_id FROM conversations"), std::vector<std::string>{"3"});
}

// With only one of the two note-record columns dropped, the open is refused with an error asking
// for repair instead of being repaired.
TEST_F(MigrationFailureTest, Version10WithOneNoteRecordColumnIsRefused) {
  {
    auto store = openStore();
    store->connection().execute("ALTER TABLE conversations DROP COLUMN agent_notes_next_id");
  }
  try {
    openStore();
    FAIL() << "opened";
  } catch (const ConversationStoreError& error) {
    EXPECT_EQ(error, ConversationStoreError::unavailable(
                         "Conversation memory has an incomplete agent-note schema. Repair is required."));
  }
}

}  // namespace
}  // namespace tavro::memory
