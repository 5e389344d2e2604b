/*
 * Checks what a read-only open does with the databases it is handed, and how the store probes
 * columns and records migrations. Each gate case writes its database through a read-write store,
 * then opens it read-only and compares any refusal. It also checks that the file's modification
 * time is unchanged, so an open that writes is caught. The other tests check that column probes
 * match names exactly and that a migration version cannot be recorded twice.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "memory/ConversationStore.h"
#include "tests/memory/StoreFixture.h"

namespace tavro::memory {
namespace {

using test::StoreFixture;

class SchemaTest : public StoreFixture {
 protected:
  // A fresh version-10 database changed by `sql`, written through a plain read-write store.
  void prepare(const std::vector<std::string>& sql) {
    // The store is local, so it goes out of scope before the caller opens its read-only reader.
    auto store = openStore();
    for (const std::string& statement : sql) store->connection().execute(statement);
  }
};

TEST_F(SchemaTest, ReaderGateRefusesWhatThisVersionCannotRead) {
  struct Case {
    const char* what;
    std::vector<std::string> sql;
    std::optional<ConversationStoreError> expected;  // nothing: the open succeeds
  };
  // A prefix completed by a value, so compatibility + "11" requires readers of version 11.
  const std::string compatibility = "UPDATE schema_compatibility SET minimum_reader_schema_version = ";
  // As the cases show, the refusal triple holds the highest migration, the minimum reader version
  // and 10. For example, the file at 9 with a minimum of 7 gives {9, 7, 10]. With the
  // compatibility table dropped, the minimum falls back to the file's own version, giving {8, 8,
  // 10}.
  const Case cases[] = {
      {"never set up", {"DELETE FROM schema_migrations"},
       ConversationStoreError::unavailable("Launch Tavro once to create conversation memory.")},
      {"no version table", {"DROP TABLE schema_migrations"},
       ConversationStoreError::unavailable("Conversation memory is unavailable.")},
      {"newer writer admitting version-10 readers", {"INSERT INTO schema_migrations VALUES (11, 1)"}, std::nullopt},
      {"newer writer requiring a newer reader",
       {"INSERT INTO schema_migrations VALUES (11, 1)", compatibility + "11"},
       ConversationStoreError::schemaIncompatible({11, 11, 10})},
      {"older file", {"DELETE FROM schema_migrations", "INSERT INTO schema_migrations VALUES (9, 1)", compatibility + "7"},
       ConversationStoreError::schemaIncompatible({9, 7, 10})},
      {"older file without a compatibility table",
       {"DELETE FROM schema_migrations", "INSERT INTO schema_migrations VALUES (8, 1)", "DROP TABLE schema_compatibility"},
       ConversationStoreError::schemaIncompatible({8, 8, 10})},
      {"compatibility value that is not an integer", {compatibility + "'eleven'"}, std::nullopt},
      {"note records missing", {"ALTER TABLE conversations DROP COLUMN agent_notes_records_json",
                                "ALTER TABLE conversations DROP COLUMN agent_notes_next_id"},
       ConversationStoreError::agentNotesUpgradeRequired()},
      {"one note-record column missing", {"ALTER TABLE conversations DROP COLUMN agent_notes_records_json"},
       ConversationStoreError::unavailable(
           "Conversation memory has an incomplete agent-note schema. Repair is required.")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempHome home;  // each case on a database of its own
    prepare(c.sql);
    // Taken after prepare, so only writes made by the read-only open change it.
    const auto before = std::filesystem::last_write_time(home.databasePath());
    try {
      openStore(/*readOnly=*/true);
      // The message is built only when the check fails, which is exactly when expected holds a
      // refusal, so dereferencing it is sound.
      EXPECT_FALSE(c.expected) << "opened, expected: " << c.expected->errorDescription();
    } catch (const ConversationStoreError& error) {
      // ASSERT ends the whole test, so later cases are skipped after an unexpected refusal.
      ASSERT_TRUE(c.expected) << "refused with: " << error.errorDescription();
      EXPECT_EQ(error, *c.expected);
    }
    // Holds for opens that succeed and for opens that are refused.
    EXPECT_EQ(std::filesystem::last_write_time(home.databasePath()), before);
  }
}

TEST_F(SchemaTest, ColumnProbeIsExactAndCaseSensitive) {
  auto store = openStore();
  EXPECT_TRUE(store->tableHasColumn(ConversationStore::ProbedTable::conversations, "agent_notes_next_id"));
  EXPECT_FALSE(store->tableHasColumn(ConversationStore::ProbedTable::conversations, "AGENT_NOTES_NEXT_ID"));
  // A prefix of an existing column is not a match.
  EXPECT_FALSE(store->tableHasColumn(ConversationStore::ProbedTable::conversations, "agent_notes"));
  EXPECT_TRUE(store->tableHasColumn(ConversationStore::ProbedTable::agentNoteRevisions, "client"));
}

TEST_F(SchemaTest, RecordingAVersionTwiceIsRefused) {
  auto store = openStore();
  store->recordMigration(11);
  EXPECT_EQ(store->currentSchemaVersion(), 11);
  // The second call repeats the version just recorded, so it is refused.
  EXPECT_THROW(store->recordMigration(11), ConversationStoreError);
}

}  // namespace
}  // namespace tavro::memory
