/*
 * Implements the memory-test helpers. StoreFixture opens the store at the default location of its
 * temporary home, and it writes or reads rows with SQL through the store's own connection.
 * RawDatabase drives SQLite directly, and createLegacySchema lays down the tables a file had at a
 * given version. Together they build older database files without going through the store's
 * migrations, so such a file holds only the SQL written here. runInChild runs code in a forked
 * process and reports how it exited.
 */
#include "tests/memory/StoreFixture.h"

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include "memory/DatabaseKeyProvider.h"
#include "platform/UnicodeText.h"

namespace tavro::test {

std::unique_ptr<memory::ConversationStore> StoreFixture::openStore(bool readOnly) {
  // nullopt selects the default location, the same path databasePath reports.
  return memory::ConversationStore::open(std::nullopt, readOnly);
}

std::string StoreFixture::databaseKey() { return memory::DatabaseKeyProvider().loadOrCreateKey(); }

std::int64_t StoreFixture::insertConversation(memory::ConversationStore& store, const ConversationRow& row) {
  // The row is written straight into the table, so no full-text entry is made.
  // last_persisted_at_ms reuses the start time. body_char_count counts Unicode scalars rather than
  // bytes: "é" stored as two UTF-8 bytes counts 1.
  store.connection().execute(
      "INSERT INTO conversations(id, started_at_ms, ended_at_ms, status, audio_source_mode, body, "
      "body_char_count, last_persisted_at_ms) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      {row.id, row.startedAtMS, row.endedAtMS, row.status, row.audioSourceMode, row.body,
       static_cast<std::int64_t>(platform::scalarCount(row.body)), row.startedAtMS});
  // The new row_id is looked up by id. at(0) throws when no row came back, and the dereference
  // expects the column to hold an integer.
  auto rows = store.connection().query("SELECT row_id FROM conversations WHERE id = ?", {row.id});
  return *rows.at(0).at("row_id").asInteger();
}

std::vector<std::string> StoreFixture::ftsMatches(memory::ConversationStore& store, const std::string& word) {
  std::vector<std::string> ids;
  // Joins each FTS rowid back to conversations.row_id to report public ids, sorted by id so
  // results compare deterministically. `word` is bound as an FTS5 MATCH expression, so query
  // syntax inside it is interpreted rather than taken literally.
  for (const memory::SQLiteRow& match : store.connection().query(
           "SELECT c.id AS id FROM conversation_fts JOIN conversations c ON c.row_id = conversation_fts.rowid "
           "WHERE conversation_fts MATCH ? ORDER BY c.id",
           {word})) {
    ids.push_back(*match.at("id").asText());
  }
  return ids;
}

void StoreFixture::expectIndexMatchesRows(memory::ConversationStore& store) {
  // The index's own check holds it against every row of the table it indexes, but a recording and
  // a conversation without transcript or notes are never indexed. They leave the table for the
  // length of the check.
  memory::SQLiteConnection& connection = store.connection();
  // The savepoint makes the deletions temporary. ROLLBACK TO undoes everything after it, and
  // RELEASE then ends the savepoint, so the table is left as it was.
  connection.execute("SAVEPOINT index_check");
  // The FTS5 'integrity-check' command with rank 1 also compares the index against its content
  // table, so a missing or stale entry raises an error. EXPECT_NO_THROW records that error as a
  // failure instead of throwing, so the rollback below still runs.
  EXPECT_NO_THROW({
    connection.execute("DELETE FROM conversations WHERE status = 'recording' OR (body = '' AND agent_notes_json = '[]')");
    connection.execute("INSERT INTO conversation_fts(conversation_fts, rank) VALUES ('integrity-check', 1)");
  });
  connection.execute("ROLLBACK TO index_check");
  connection.execute("RELEASE index_check");
}

int runInChild(const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    // Starts at the status reported for an escaped exception, since catch(...) leaves it
    // unchanged.
    int status = 100;
    try {
      status = body();
    } catch (...) {
    }
    // _exit skips atexit handlers and static destructors in the child's copy of the test process.
    _exit(status);
  }
  int status = 0;
  // Returns -1 when fork failed, when waitpid fails, or when the child ended by a signal. Only a
  // normal exit passes its status on, which WEXITSTATUS limits to 0 to 255.
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace tavro::test

namespace tavro::test {

RawDatabase::RawDatabase(const std::filesystem::path& path, const std::string& key) {
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    throw std::runtime_error("cannot open " + path.string());
  }
  // sqlite3_key is called right after open, before any statement reads the file.
  if (!key.empty() && sqlite3_key(db_, key.data(), static_cast<int>(key.size())) != SQLITE_OK) {
    throw std::runtime_error("cannot key " + path.string());
  }
}

RawDatabase::~RawDatabase() { sqlite3_close(db_); }

// sqlite3_exec runs each semicolon-separated statement in order and stops at the first error. The
// message SQLite allocated is copied and freed before throwing, with "?" when it gave none.
void RawDatabase::exec(const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message ? message : "?";
    sqlite3_free(message);
    throw std::runtime_error(text + " in: " + sql);
  }
}

// Each block adds only the change its version made, so a call with version N runs blocks 1 through
// N in order. Version 5, for example, gets the boosted-phrase column, the compatibility row of 2,
// the phrase-state table, and the full-text index rebuilt over body and agent notes.
void createLegacySchema(RawDatabase& db, int version) {
  // Version 1: the first shipped shape, with meeting metadata as one JSON column and a
  // single-column full-text index.
  db.exec(
      "CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY, applied_at_ms INTEGER NOT NULL);"
      "CREATE TABLE conversations ("
      " row_id INTEGER PRIMARY KEY, id TEXT NOT NULL UNIQUE, started_at_ms INTEGER NOT NULL,"
      " ended_at_ms INTEGER,"
      " status TEXT NOT NULL CHECK (status IN ('recording', 'finalizing', 'ready', 'interrupted', 'degraded')),"
      " audio_source_mode TEXT NOT NULL, meeting_metadata_json TEXT,"
      " body_format TEXT NOT NULL DEFAULT 'tavro-transcript-v1', body TEXT NOT NULL DEFAULT '',"
      " body_revision INTEGER NOT NULL DEFAULT 0, body_char_count INTEGER NOT NULL DEFAULT 0,"
      " finalized_at_ms INTEGER, last_persisted_at_ms INTEGER NOT NULL, failure_code TEXT);"
      "CREATE INDEX conversations_recent ON conversations(started_at_ms DESC, row_id DESC);"
      "CREATE VIRTUAL TABLE conversation_fts USING fts5(body, content='conversations', content_rowid='row_id',"
      " tokenize='unicode61 remove_diacritics 2');");
  if (version >= 2) db.exec("ALTER TABLE conversations ADD COLUMN boosted_phrases_json TEXT NOT NULL DEFAULT '[]'");
  if (version >= 3) {
    // The CHECK keeps this table to one row, whose value starts at 2 and is raised to 7 in the
    // version 7 block.
    db.exec(
        "CREATE TABLE schema_compatibility (id INTEGER PRIMARY KEY CHECK (id = 1),"
        " minimum_reader_schema_version INTEGER NOT NULL);"
        "INSERT INTO schema_compatibility VALUES (1, 2);");
  }
  if (version >= 4) {
    db.exec(
        "CREATE TABLE boosted_phrase_state (id INTEGER PRIMARY KEY CHECK (id = 1),"
        " phrases_json TEXT NOT NULL DEFAULT '[]', updated_at_ms INTEGER NOT NULL)");
  }
  if (version >= 5) {
    // A virtual table cannot take ALTER TABLE ADD COLUMN, so the index is dropped and recreated
    // with the notes column, and it is left unpopulated.
    db.exec(
        "ALTER TABLE conversations ADD COLUMN agent_notes_json TEXT NOT NULL DEFAULT '[]';"
        "DROP TABLE conversation_fts;"
        "CREATE VIRTUAL TABLE conversation_fts USING fts5(body, agent_notes_json, content='conversations',"
        " content_rowid='row_id', tokenize='unicode61 remove_diacritics 2');");
  }
  if (version >= 6) {
    db.exec(
        "CREATE TABLE agent_note_revisions (id INTEGER PRIMARY KEY, conversation_id TEXT NOT NULL,"
        " revision INTEGER NOT NULL, notes_json TEXT NOT NULL, created_at_ms INTEGER NOT NULL,"
        " UNIQUE (conversation_id, revision));"
        "CREATE INDEX agent_note_revisions_conversation ON agent_note_revisions(conversation_id, revision DESC);");
  }
  if (version >= 7) {
    // The annotation table of version 7 had neither the kind check nor the cascade.
    db.exec(
        "ALTER TABLE conversations ADD COLUMN detected_near_end_speaker_count INTEGER;"
        "ALTER TABLE conversations ADD COLUMN detected_far_end_speaker_count INTEGER;"
        "CREATE TABLE conversation_annotations (conversation_row_id INTEGER NOT NULL, kind TEXT NOT NULL,"
        " ordinal INTEGER NOT NULL, text TEXT NOT NULL, PRIMARY KEY (conversation_row_id, kind, ordinal));"
        "ALTER TABLE conversations DROP COLUMN meeting_metadata_json;"
        "UPDATE schema_compatibility SET minimum_reader_schema_version = 7;");
  }
  // SQLite cannot add a foreign key or a CHECK to an existing table, so the table is replaced
  // whole. Any rows from the version 7 step would be lost, but nothing is seeded.
  if (version >= 8) {
    db.exec(
        "DROP TABLE conversation_annotations;"
        "CREATE TABLE conversation_annotations ("
        " conversation_row_id INTEGER NOT NULL REFERENCES conversations(row_id) ON DELETE CASCADE,"
        " kind TEXT NOT NULL CHECK (kind IN ('note', 'typo', 'speaker')), ordinal INTEGER NOT NULL,"
        " text TEXT NOT NULL, PRIMARY KEY (conversation_row_id, kind, ordinal));");
  }
  if (version >= 9) {
    db.exec(
        "ALTER TABLE agent_note_revisions ADD COLUMN client TEXT;"
        "CREATE TABLE speaker_name_revisions (id INTEGER PRIMARY KEY, conversation_id TEXT NOT NULL,"
        " revision INTEGER NOT NULL, names_json TEXT NOT NULL, created_at_ms INTEGER NOT NULL, client TEXT,"
        " UNIQUE (conversation_id, revision));"
        "CREATE INDEX speaker_name_revisions_conversation ON speaker_name_revisions(conversation_id, revision DESC);"
        "CREATE TABLE boosted_phrase_revisions (revision INTEGER PRIMARY KEY, phrases_json TEXT NOT NULL,"
        " created_at_ms INTEGER NOT NULL, client TEXT);"
        "ALTER TABLE conversations ADD COLUMN agent_notes_records_json TEXT NOT NULL DEFAULT '[]';"
        "ALTER TABLE conversations ADD COLUMN agent_notes_next_id INTEGER NOT NULL DEFAULT 1;");
  }
  // Each version from 1 to `version` gets a row with a fixed applied_at_ms of 1000. A version of 0
  // or below leaves schema_migrations empty even though the version 1 tables exist.
  for (int v = 1; v <= version; ++v) {
    db.exec("INSERT INTO schema_migrations VALUES (" + std::to_string(v) + ", 1000)");
  }
}

}  // namespace tavro::test
