/*
 * Tests opening the conversation store. A fresh read-write open builds an encrypted, WAL-mode
 * version-10 schema with owner-only modes, and the tests check its columns, indexes, constraints
 * and full-text behaviour through the store's raw connection. Other tests cover read-only opens,
 * refusal of a newer schema, a foreign key, an explicit location, a FIFO where a regular file
 * belongs, a stuck opener holding the lock file, and an opener switching the file to WAL while
 * another waits. Opens that could hang, or that must not share a connection across fork, run in a
 * forked child, and the test reads the child's exit status. StoreFixture supplies databasePath(),
 * databaseKey() and openStore().
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "memory/ConversationStore.h"
#include "memory/PlaintextDatabaseMove.h"
#include "platform/Files.h"
#include "tests/memory/StoreFixture.h"
#include "tests/support/FileMode.h"

namespace tavro::memory {
namespace {

namespace fs = std::filesystem;
using test::StoreFixture;

using test::modeOf;

// Appends to the last name with no separator, so "x.sqlite3" plus "-wal" gives "x.sqlite3-wal".
// The path is taken by value, so the caller's path is not modified.
fs::path withSuffix(fs::path path, const char* suffix) {
  path += suffix;
  return path;
}

// Returns the applied versions in ascending order. Dereferencing asInteger() relies on every
// version being non-NULL.
std::vector<std::int64_t> recordedVersions(ConversationStore& store) {
  std::vector<std::int64_t> versions;
  for (const auto& row : store.connection().query("SELECT version FROM schema_migrations ORDER BY version")) {
    versions.push_back(*row.at("version").asInteger());
  }
  return versions;
}

// "name type notnull default pk" per column, in table order.
std::vector<std::string> columnsOf(ConversationStore& store, const std::string& table) {
  std::vector<std::string> columns;
  for (const auto& row : store.connection().query("PRAGMA table_info(" + table + ")")) {
    const SQLiteValue& dflt = row.at("dflt_value");
    columns.push_back(*row.at("name").asText() + " " + *row.at("type").asText() + " " +
                      std::to_string(*row.at("notnull").asInteger()) + " " +
                      (dflt.asText() ? *dflt.asText() : "NULL") + " " + std::to_string(*row.at("pk").asInteger()));
  }
  return columns;
}

// Empty subclass that only gives these tests their own suite name over StoreFixture.
class OpenStoreTest : public StoreFixture {};

TEST_F(OpenStoreTest, FreshReadWriteOpenCreatesAnEncryptedVersion10DatabaseWithOwnerOnlyModes) {
  auto store = openStore();
  EXPECT_EQ(store->databaseURL(), databasePath());
  EXPECT_FALSE(store->readOnly());
  EXPECT_EQ(recordedVersions(*store), std::vector<std::int64_t>{10});
  EXPECT_EQ(store->minimumReaderSchemaVersion(0), 10);
  // The file is not recognised as plaintext SQLite, which shows the key took effect on the first
  // write.
  EXPECT_FALSE(PlaintextDatabaseMove::isPlaintextSQLiteFile(databasePath()));
  auto journal = store->connection().query("PRAGMA journal_mode");
  EXPECT_EQ(*journal.at(0).at("journal_mode").asText(), "wal");

  // The folder must be 0700 and the database and both WAL sidecars 0600. The sidecars are asserted
  // to exist first, since they are present while the WAL-mode connection stays open.
  EXPECT_EQ(modeOf(databasePath().parent_path()), 0700u);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    SCOPED_TRACE(suffix);
    ASSERT_TRUE(fs::exists(withSuffix(databasePath(), suffix)));
    EXPECT_EQ(modeOf(withSuffix(databasePath(), suffix)), 0600u);
  }
  // No attachments folder, so nothing was sealed and no marker claims it was.
  EXPECT_FALSE(fs::exists(databasePath().parent_path() / ".attachments-encrypted-v1"));

  // Closing the writer first checks that a read-only open accepts exactly the file a fresh open
  // left behind.
  store.reset();
  EXPECT_NO_THROW(openStore(/*readOnly=*/true));
}

TEST_F(OpenStoreTest, FreshSchemaHasEveryColumnInOrder) {
  auto store = openStore();
  EXPECT_THAT(columnsOf(*store, "conversations"),
              ::testing::ElementsAre("row_id INTEGER 0 NULL 1", "id TEXT 1 NULL 0", "started_at_ms INTEGER 1 NULL 0",
                                     "ended_at_ms INTEGER 0 NULL 0", "status TEXT 1 NULL 0",
                                     "audio_source_mode TEXT 1 NULL 0", "boosted_phrases_json TEXT 1 '[]' 0",
                                     "detected_near_end_speaker_count INTEGER 0 NULL 0",
                                     "detected_far_end_speaker_count INTEGER 0 NULL 0",
                                     "agent_notes_json TEXT 1 '[]' 0", "agent_notes_records_json TEXT 1 '[]' 0",
                                     "agent_notes_next_id INTEGER 1 1 0",
                                     "body_format TEXT 1 'tavro-transcript-v1' 0", "body TEXT 1 '' 0",
                                     "body_revision INTEGER 1 0 0", "body_char_count INTEGER 1 0 0",
                                     "finalized_at_ms INTEGER 0 NULL 0", "last_persisted_at_ms INTEGER 1 NULL 0",
                                     "failure_code TEXT 0 NULL 0"));
  EXPECT_THAT(columnsOf(*store, "conversation_annotations"),
              ::testing::ElementsAre("conversation_row_id INTEGER 1 NULL 1", "kind TEXT 1 NULL 2",
                                     "ordinal INTEGER 1 NULL 3", "text TEXT 1 NULL 0"));
  EXPECT_THAT(columnsOf(*store, "conversation_live_lines"),
              ::testing::ElementsAre("conversation_row_id INTEGER 1 NULL 1", "seq INTEGER 1 NULL 2",
                                     "text TEXT 1 NULL 0"));
  EXPECT_THAT(columnsOf(*store, "boosted_phrase_state"),
              ::testing::ElementsAre("id INTEGER 0 NULL 1", "phrases_json TEXT 1 '[]' 0",
                                     "updated_at_ms INTEGER 1 NULL 0"));
  const auto revisionColumns = [](const char* list) {
    return std::vector<std::string>{"id INTEGER 0 NULL 1",          "conversation_id TEXT 1 NULL 0",
                                    "revision INTEGER 1 NULL 0",    std::string(list) + " TEXT 1 NULL 0",
                                    "created_at_ms INTEGER 1 NULL 0", "client TEXT 0 NULL 0"};
  };
  EXPECT_EQ(columnsOf(*store, "agent_note_revisions"), revisionColumns("notes_json"));
  EXPECT_EQ(columnsOf(*store, "speaker_name_revisions"), revisionColumns("names_json"));
  EXPECT_THAT(columnsOf(*store, "boosted_phrase_revisions"),
              ::testing::ElementsAre("revision INTEGER 0 NULL 1", "phrases_json TEXT 1 NULL 0",
                                     "created_at_ms INTEGER 1 NULL 0", "client TEXT 0 NULL 0"));
  EXPECT_THAT(columnsOf(*store, "schema_compatibility"),
              ::testing::ElementsAre("id INTEGER 0 NULL 1", "minimum_reader_schema_version INTEGER 1 NULL 0"));
  EXPECT_THAT(columnsOf(*store, "schema_migrations"),
              ::testing::ElementsAre("version INTEGER 0 NULL 1", "applied_at_ms INTEGER 1 NULL 0"));
  // FTS table columns report an empty declared type, which produces the double space.
  EXPECT_THAT(columnsOf(*store, "conversation_fts"), ::testing::ElementsAre("body  0 NULL 0", "agent_notes_json  0 NULL 0"));

  // Filtering on sql IS NOT NULL drops the automatic indexes SQLite builds for PRIMARY KEY and
  // UNIQUE constraints, leaving only the declared ones.
  std::vector<std::string> indexes;
  for (const auto& row : store->connection().query(
           "SELECT name, tbl_name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL ORDER BY name")) {
    indexes.push_back(*row.at("name").asText() + " on " + *row.at("tbl_name").asText());
  }
  EXPECT_THAT(indexes, ::testing::ElementsAre("agent_note_revisions_conversation on agent_note_revisions",
                                              "conversations_recent on conversations",
                                              "speaker_name_revisions_conversation on speaker_name_revisions"));
  // index_xinfo also lists auxiliary columns such as the rowid. Keeping key == 1 leaves only the
  // indexed columns in order, each tagged DESC if sorted descending. conversations_recent
  // therefore contributes "started_at_ms DESC" then "row_id DESC".
  std::vector<std::string> descending;
  for (const char* index :
       {"conversations_recent", "agent_note_revisions_conversation", "speaker_name_revisions_conversation"}) {
    for (const auto& row : store->connection().query(std::string("PRAGMA index_xinfo(") + index + ")")) {
      if (*row.at("key").asInteger() == 1) {
        descending.push_back(*row.at("name").asText() + (*row.at("desc").asInteger() ? " DESC" : ""));
      }
    }
  }
  EXPECT_THAT(descending, ::testing::ElementsAre("started_at_ms DESC", "row_id DESC", "conversation_id",
                                                 "revision DESC", "conversation_id", "revision DESC"));
}

TEST_F(OpenStoreTest, FreshSchemaEnforcesItsConstraints) {
  auto store = openStore();
  const std::int64_t rowID = insertConversation(*store, {.id = "c1", .body = "hello"});
  auto& db = store->connection();
  struct Case {
    const char* what;
    const char* sql;
  };
  // Each statement must hit a constraint, and the connection reports that as
  // ConversationStoreError. The duplicate note revision puts both rows in one statement, so the
  // second row collides with the first. Conversation 99 does not exist, so its annotation has no
  // parent row.
  const Case refused[] = {
      {"unknown status", "INSERT INTO conversations(id, started_at_ms, status, audio_source_mode, last_persisted_at_ms) "
                         "VALUES ('c2', 1, 'paused', 'm', 1)"},
      {"duplicate id", "INSERT INTO conversations(id, started_at_ms, status, audio_source_mode, last_persisted_at_ms) "
                       "VALUES ('c1', 1, 'ready', 'm', 1)"},
      {"unknown annotation kind", "INSERT INTO conversation_annotations VALUES (1, 'comment', 0, 'x')"},
      {"annotation of no conversation", "INSERT INTO conversation_annotations VALUES (99, 'note', 0, 'x')"},
      {"second word-boosting row", "INSERT INTO boosted_phrase_state(id, updated_at_ms) VALUES (2, 1)"},
      {"second compatibility row", "INSERT INTO schema_compatibility VALUES (2, 10)"},
      {"duplicate note revision", "INSERT INTO agent_note_revisions(conversation_id, revision, notes_json, "
                                  "created_at_ms) VALUES ('c1', 1, '[]', 1), ('c1', 1, '[]', 2)"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    EXPECT_THROW(db.execute(c.sql), ConversationStoreError);
  }

  // Deleting a conversation takes its annotations and live lines with it.
  db.execute("INSERT INTO conversation_annotations VALUES (?, 'speaker', 0, 'Ann')", {rowID});
  db.execute("INSERT INTO conversation_live_lines VALUES (?, 1, 'line')", {rowID});
  // Deleting the parent row must cascade to both child tables, and the two empty queries confirm
  // it.
  db.execute("DELETE FROM conversations WHERE id = 'c1'");
  EXPECT_TRUE(db.query("SELECT * FROM conversation_annotations").empty());
  EXPECT_TRUE(db.query("SELECT * FROM conversation_live_lines").empty());
}

TEST_F(OpenStoreTest, FullTextIndexFoldsDiacriticsAndKeysOnTheRowID) {
  auto store = openStore();
  const std::int64_t rowID = insertConversation(*store, {.id = "c1", .body = "Meeting in Zürich about the café"});
  auto& db = store->connection();
  // The index row is filled by hand from the conversation, keyed by its row_id. This is why the
  // hit below can be compared to rowID.
  db.execute(
      "INSERT INTO conversation_fts(rowid, body, agent_notes_json) "
      "SELECT row_id, body, agent_notes_json FROM conversations WHERE id = 'c1'");
  // The query is written without diacritics, so it matches only if the tokenizer folds "Zürich"
  // and "café".
  auto hits = db.query("SELECT rowid FROM conversation_fts WHERE conversation_fts MATCH ?", {"zurich cafe"});
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(*hits[0].at("rowid").asInteger(), rowID);
  // The index keeps no text of its own: it reads the conversation row, so a change there shows.
  db.execute("UPDATE conversations SET body = 'changed' WHERE id = 'c1'");
  EXPECT_EQ(*db.query("SELECT body FROM conversation_fts WHERE rowid = ?", {rowID}).at(0).at("body").asText(),
            "changed");
}

TEST_F(OpenStoreTest, ReadOnlyOpenOfAMissingDatabaseFailsAndCreatesNothing) {
  try {
    // Reaching the next line would mean a read-only open succeeded with no file on disk.
    openStore(/*readOnly=*/true);
    FAIL() << "opened a missing database";
  } catch (const ConversationStoreError& error) {
    EXPECT_EQ(error, ConversationStoreError::unavailable("Conversation memory could not be opened."));
  }
  // Not even the parent folder may be created by a read-only attempt.
  EXPECT_FALSE(fs::exists(databasePath().parent_path()));
}

TEST_F(OpenStoreTest, ReadOnlyStoreCannotWrite) {
  // Creates the database first, so the read-only open below has a file to open.
  openStore();
  auto store = openStore(/*readOnly=*/true);
  EXPECT_TRUE(store->readOnly());
  try {
    // The engine refuses the write, and the connection maps that refusal to the read-only error
    // checked below.
    store->connection().execute("INSERT INTO schema_migrations VALUES (11, 1)");
    FAIL() << "a read-only store wrote";
  } catch (const ConversationStoreError& error) {
    EXPECT_EQ(error, ConversationStoreError::unavailable("Conversation memory is read-only."));
  }
}

TEST_F(OpenStoreTest, ReadWriteOpenRefusesANewerSchemaAndLeavesItUnchangedButRestrictsTheFolder) {
  {
    // The scope closes the store before reopening, leaving a row plus a migration row for version
    // 11, as a newer writer would.
    auto store = openStore();
    insertConversation(*store, {.id = "c1", .body = "kept"});
    store->connection().execute("INSERT INTO schema_migrations VALUES (11, 5)");
  }
  // The folder is loosened so the check after the refused open shows the open restricts it again
  // to 0700 even when it fails.
  fs::permissions(databasePath().parent_path(), fs::perms(0755));
  try {
    openStore();
    FAIL() << "opened a newer schema read-write";
  } catch (const ConversationStoreError& error) {
    // schemaTooNew carries the newest version found, here 11.
    EXPECT_EQ(error, ConversationStoreError::schemaTooNew(11));
  }
  EXPECT_EQ(modeOf(databasePath().parent_path()), 0700u);
  // A newer writer that still admits version-10 readers stays readable.
  auto reader = openStore(/*readOnly=*/true);
  EXPECT_EQ(recordedVersions(*reader), (std::vector<std::int64_t>{10, 11}));
  EXPECT_EQ(reader->connection().query("SELECT id FROM conversations").size(), 1u);
}

// Two connections switching a rollback-journal file to WAL at once can hand one of them an
// instant busy that no busy timeout waits out, so a read-write opener keeps the other openers out
// (the lock file beside the database) until its switch is done.
TEST_F(OpenStoreTest, ReadWriteOpenKeepsOtherOpenersOutWhileSwitchingTheFileToWAL) {
  // The folder and an empty database file are made directly, so the child opens a new file still
  // in rollback-journal mode.
  fs::create_directories(databasePath().parent_path());
  // Kept open until the reader is done: closing any descriptor of the file would drop the
  // reader's locks, which belong to this process.
  platform::FileDescriptor probe = platform::openFile(databasePath(), O_RDWR | O_CREAT, 0600);
  // Creating the key before the fork gives the child and the reader the same key.
  databaseKey();
  // The child blocks on go[0] until the parent writes one byte.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  // The opener is forked before this process opens a connection (one must not cross a fork) and
  // starts once the reader holds its lock.
  const pid_t pid = fork();
  // Child exit codes: 2 if the pipe closes with no byte, 1 if the open throws, 0 if it succeeds.
  if (pid == 0) {
    ::close(go[1]);
    char byte;
    int status = 2;
    if (::read(go[0], &byte, 1) == 1) {
      try {
        ConversationStore::open(std::nullopt, /*readOnly=*/false);
        status = 0;
      } catch (const std::exception& error) {
        std::fprintf(stderr, "opener failed: %s\n", error.what());
        status = 1;
      }
    }
    // _exit skips atexit handlers and stdio flushing, so the child leaves without running the
    // parent's test teardown.
    _exit(status);
  }
  ::close(go[0]);
  // A reader of the new, still rollback-journal file stops the switch halfway: the opener holds
  // SQLite's reserved lock and waits within its busy timeout for the reader to finish.
  std::optional<test::RawDatabase> reader;
  // BEGIN plus a read takes SQLite's shared lock and holds it until reader.reset(), which stalls
  // the child's switch to WAL.
  reader.emplace(databasePath(), databaseKey());
  reader->exec("BEGIN; SELECT COUNT(*) FROM sqlite_master;");
  // Releases the child only now that the reader holds its lock.
  EXPECT_EQ(::write(go[1], "x", 1), 1);
  ::close(go[1]);
  ASSERT_GT(pid, 0);

  // SQLite's reserved-lock byte of the database file (PENDING_BYTE + 1); no statement of the open
  // writes before the switch.
  const auto switchInProgress = [&] {
    // F_GETLK reports only locks held by other processes, so the reader's own locks never show
    // here. A hit can only be the child's reserved lock.
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0x40000001;
    lock.l_len = 1;
    return ::fcntl(probe.get(), F_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
  };
  bool switching = false;
  bool ended = false;
  int status = 0;
  // At most 60000 polls of 500 µs, about 30 seconds. The loop stops as soon as the switch is seen
  // or the child has exited; the child is reaped in the loop if it exits.
  for (int polls = 0; polls < 60000 && !switching && !ended; ++polls) {
    switching = switchInProgress();
    if (!switching) {
      ended = ::waitpid(pid, &status, WNOHANG) == pid;
      ::usleep(500);
    }
  }
  EXPECT_TRUE(switching) << "the opener never started switching the file to WAL";
  {
    fs::path lockPath = databasePath();
    lockPath += ".lock";
    // flock locks belong to the open file description, so a new descriptor in this process still
    // conflicts with the child's lock. Failure to lock proves the child holds the opener lock
    // mid-switch.
    platform::FileDescriptor other = platform::openFile(lockPath, O_RDWR | O_CREAT, 0600);
    EXPECT_NE(::flock(other.get(), LOCK_EX | LOCK_NB), 0) << "another opener could get in";
  }
  // Dropping the reader's shared lock lets the child finish the switch and exit.
  reader.reset();
  // Reap the child here unless the polling loop already did.
  if (!ended) {
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The file must end in WAL mode after the child's open.
  EXPECT_EQ(*openStore()->connection().query("PRAGMA journal_mode").at(0).at("journal_mode").asText(), "wal");
}

// Opens the default store in a forked child that an alarm ends if the open hangs. Returns 0 when
// the open failed with an error that `expected` accepts, another number otherwise.
int openInChild(bool readOnly, const std::function<bool(const std::exception&)>& expected) {
  // The alarm's default action ends a hung child by signal, so a blocked open cannot stall the
  // suite.
  return test::runInChild([&] {
    ::alarm(60);
    try {
      ConversationStore::open(std::nullopt, readOnly);
      // A successful open counts as failure: every caller expects the open to throw.
      return 1;
    } catch (const std::exception& error) {
      return expected(error) ? 0 : 2;
    }
  });
}

// Requires both the error type and an equal value; any other exception type gives false.
bool isStoreError(const std::exception& error, const ConversationStoreError& expected) {
  const auto* storeError = dynamic_cast<const ConversationStoreError*>(&error);
  return storeError != nullptr && *storeError == expected;
}

// Accepts only a platform FileSystemError carrying EINVAL, the error the tests below expect when a
// FIFO sits where a regular file belongs.
bool isNotARegularFile(const std::exception& error) {
  const auto* fileError = dynamic_cast<const platform::FileSystemError*>(&error);
  return fileError != nullptr && fileError->errorNumber() == EINVAL;
}

// A blocking open of a FIFO waits for a writer that never comes; every open would hang with it.
TEST_F(OpenStoreTest, FIFOWhereTheDatabaseOrItsBackupBelongsIsRefusedAtOnce) {
  fs::create_directories(databasePath().parent_path());
  // Creates the key before forking so each child finds the same one.
  databaseKey();
  ASSERT_EQ(::mkfifo(databasePath().c_str(), 0600), 0);
  EXPECT_EQ(openInChild(true,
                        [](const std::exception& error) {
                          return isStoreError(error, ConversationStoreError::unavailable(
                                                         "Conversation memory could not be opened."));
                        }),
            0)
      << "read-only";
  // A read-write open must fail with the platform error rather than the store's unavailable error
  // seen by the read-only open.
  EXPECT_EQ(openInChild(false, isNotARegularFile), 0) << "read-write";

  // During the recovery of a move, the backup is opened to see whether it is still plaintext.
  // The database beside it is left alone when that fails.
  fs::remove(databasePath());
  {
    // A 4096-byte regular file with no SQLite header takes the database's place. This leaves the
    // FIFO backup as the only obstacle.
    std::ofstream(databasePath(), std::ios::binary) << std::string(4096, '\x5a');
  }
  ASSERT_EQ(::mkfifo(withSuffix(databasePath(), ".bak").c_str(), 0600), 0);
  // The FIFO backup must be refused at once, not opened blocking.
  EXPECT_EQ(openInChild(false, isNotARegularFile), 0) << "backup";
  // The database file beside the refused backup must still be there as a regular file.
  EXPECT_TRUE(fs::is_regular_file(databasePath()));
}

// The opener lock is held only for a moment by a healthy opener; one that is stuck must not stop
// every later read-write open for good.
TEST_F(OpenStoreTest, ReadWriteOpenGivesUpOnAStuckOpenerAsBusy) {
  openStore();
  // No O_CREAT here: the lock file must already exist from the open above.
  platform::FileDescriptor stuck = platform::openFile(withSuffix(databasePath(), ".lock"), O_RDWR, 0600);
  // A blocking lock succeeds at once because no opener holds it, then stays held to mimic a stuck
  // opener.
  ASSERT_EQ(::flock(stuck.get(), LOCK_EX), 0);
  // The child must give up after its wait and report databaseBusy, not hang until the alarm.
  EXPECT_EQ(openInChild(false,
                        [](const std::exception& error) {
                          return isStoreError(error, ConversationStoreError::databaseBusy());
                        }),
            0);
  EXPECT_NO_THROW(openStore(/*readOnly=*/true)) << "readers never take the lock";
  // Once the lock is released, a read-write open must succeed again.
  stuck.reset();
  EXPECT_NO_THROW(openStore());
}

TEST_F(OpenStoreTest, ExplicitLocationIsUsedAndItsFolderCreated) {
  // Two missing folder levels, both created by the open.
  const fs::path path = home_.root() / "elsewhere" / "deep" / "memory.sqlite3";
  auto store = ConversationStore::open(path, /*readOnly=*/false);
  EXPECT_EQ(store->databaseURL(), path);
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(modeOf(path.parent_path()), 0700u);
  // The default location must stay untouched when an explicit path is given.
  EXPECT_FALSE(fs::exists(databasePath()));
}

TEST_F(OpenStoreTest, DatabaseEncryptedWithAnotherKeyIsReportedDamaged) {
  openStore();
  for (bool readOnly : {true, false}) {
    SCOPED_TRACE(readOnly);
    try {
      // A 32-byte key that differs from the fixture's. Both read-only and read-write opens must
      // report the file damaged, not busy or missing.
      ConversationStore::open(std::nullopt, readOnly, std::string(32, 'x'));
      FAIL() << "opened with the wrong key";
    } catch (const ConversationStoreError& error) {
      EXPECT_EQ(error, ConversationStoreError::unavailable("Conversation memory is damaged."));
    }
  }
}

}  // namespace
}  // namespace tavro::memory
