/*
 * Tests SQLiteConnection, the keyed SQLite wrapper beneath the conversation store. It covers
 * binding and reading values, mapping result codes to ConversationStoreError, opening and keying
 * files, prepared statements, write transactions, read snapshots and interrupt checks. Each test
 * opens connections on the temporary home's database path, whose directory SetUp creates.
 * lockIsFree probes the connection's mutex from another thread to show that a statement,
 * transaction or failure released it. storeErrorOf turns a thrown store error into a value to
 * compare.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "memory/SQLiteConnection.h"
#include "platform/Files.h"
#include "tests/support/TempHome.h"

namespace tavro::memory {
namespace {

using Case = ConversationStoreError::Case;

// A 32-byte key filled with one character; tests change single bytes of it to get a different key.
std::string keyOf(char fill) { return std::string(32, fill); }

// Whether another thread can take the connection's lock right now.
bool lockIsFree(SQLiteConnection& connection) {
  bool free = false;
  // try_lock runs on a separate thread, so a lock held by the calling thread shows as taken.
  std::thread probe([&] {
    if (connection.lock().try_lock()) {
      free = true;
      connection.lock().unlock();
    }
  });
  probe.join();
  return free;
}

template <class F>
ConversationStoreError storeErrorOf(F&& f) {
  try {
    f();
  } catch (const ConversationStoreError& error) {
    return error;
  }
  // Reaching this point means f threw nothing, so the test is marked failed.
  ADD_FAILURE() << "no ConversationStoreError was thrown";
  return ConversationStoreError::conversationNotFound();
}

class SQLiteConnectionTest : public ::testing::Test {
 protected:
  // The database's directory is created with mode 0700 before anything opens the file.
  void SetUp() override { platform::createDirectories(path().parent_path(), 0700); }

  std::filesystem::path path() const { return home_.databasePath(); }
  std::unique_ptr<SQLiteConnection> open(bool readOnly = false, const std::string& key = keyOf('k')) {
    return std::make_unique<SQLiteConnection>(path(), readOnly, key);
  }
  std::int64_t count(SQLiteConnection& connection, const std::string& table) {
    return *connection.query("SELECT count(*) AS n FROM " + table).at(0).at("n").asInteger();
  }

  test::TempHome home_;
};

TEST_F(SQLiteConnectionTest, ValuesRoundTripByKind) {
  auto db = open();
  db->execute("CREATE TABLE t (i INTEGER, r REAL, s TEXT, n TEXT, b BLOB)");
  const std::string withNul("c1\0x", 4);
  // -9007199254740993 lies beyond 2^53, where a double cannot hold every integer, so an exact
  // match shows integers travel as 64-bit. withNul is four bytes: "c1", NUL, "x".
  db->execute("INSERT INTO t VALUES (?, ?, ?, ?, x'00ff')", {std::int64_t{-9007199254740993}, 2.5, withNul, nullptr});

  auto rows = db->query("SELECT i, r, s, n, b, s AS alias FROM t");
  ASSERT_EQ(rows.size(), 1u);
  const SQLiteRow& row = rows[0];
  EXPECT_EQ(row.at("i"), SQLiteValue(std::int64_t{-9007199254740993}));
  EXPECT_EQ(row.at("r").asReal(), 2.5);
  ASSERT_NE(row.at("s").asText(), nullptr);
  EXPECT_EQ(*row.at("s").asText(), withNul);  // text is bound and read whole, past U+0000
  EXPECT_TRUE(row.at("n").isNull());
  // The blob column reads back as null because values have no blob case.
  EXPECT_TRUE(row.at("b").isNull());  // no blob case
  EXPECT_EQ(row.at("alias"), row.at("s"));
  // The accessors do not convert between kinds: text from an integer is nullptr, and an integer
  // from text is empty.
  EXPECT_EQ(row.at("i").asText(), nullptr);
  EXPECT_FALSE(row.at("s").asInteger());

  // An id with a NUL must not find the row of its prefix.
  EXPECT_TRUE(db->query("SELECT 1 FROM t WHERE s = ?", {"c1"}).empty());
  EXPECT_EQ(db->query("SELECT 1 FROM t WHERE s = ?", {withNul}).size(), 1u);
}

TEST_F(SQLiteConnectionTest, QueryShapes) {
  auto db = open();
  // Two columns named x collapse into one key, so the row has two entries and x reads 2.
  auto rows = db->query("SELECT 1 AS x, 2 AS x, 'a' AS y");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].size(), 2u);
  EXPECT_EQ(rows[0].at("x").asInteger(), 2);  // the later column of the same name wins

  db->execute("CREATE TABLE t (v INTEGER)");
  db->execute("INSERT INTO t VALUES (1), (2), (3)");
  rows = db->query("SELECT v FROM t ORDER BY v DESC");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].at("v").asInteger(), 3);
  EXPECT_EQ(rows[2].at("v").asInteger(), 1);
  EXPECT_TRUE(db->query("SELECT v FROM t WHERE v > ?", {10}).empty());

  // A statement that returns rows, run through execute, succeeds and discards them.
  EXPECT_NO_THROW(db->execute("SELECT v FROM t"));
  EXPECT_NO_THROW(db->execute("PRAGMA user_version"));
}

TEST_F(SQLiteConnectionTest, TextWithoutStatementIsUnavailable) {
  auto db = open();
  // SQL that compiles to no statement must fail as unavailable rather than quietly succeed, and
  // the lock must still be free afterwards.
  for (const char* sql : {"", "   ", "-- only a comment", "/* block */"}) {
    auto error = storeErrorOf([&] { db->execute(sql); });
    EXPECT_EQ(error, ConversationStoreError::unavailable("Conversation memory is unavailable.")) << sql;
  }
  EXPECT_TRUE(lockIsFree(*db));
}

TEST_F(SQLiteConnectionTest, ResultCodesMapByPrimaryCode) {
  struct Row {
    int code;
    std::optional<std::string> message;  // nothing: the busy error
  };
  // Extended codes carry their primary code in the low eight bits, so each must map like its
  // primary. Busy and locked give databaseBusy; every other code gives unavailable with the listed
  // message, which sqliteErrorMessage must return as well.
  const std::vector<Row> rows = {
      {SQLITE_BUSY, std::nullopt},
      {SQLITE_LOCKED, std::nullopt},
      {517 /* SQLITE_BUSY_SNAPSHOT */, std::nullopt},
      {261 /* SQLITE_BUSY_RECOVERY */, std::nullopt},
      {262 /* SQLITE_LOCKED_SHAREDCACHE */, std::nullopt},
      {SQLITE_READONLY, "Conversation memory is read-only."},
      {1032 /* SQLITE_READONLY_DBMOVED */, "Conversation memory is read-only."},
      {SQLITE_CORRUPT, "Conversation memory is damaged."},
      {SQLITE_NOTADB, "Conversation memory is damaged."},
      {SQLITE_FULL, "The disk is full; conversation memory could not be saved."},
      {SQLITE_CANTOPEN, "Conversation memory could not be opened."},
      {SQLITE_CONSTRAINT, "Conversation memory rejected an invalid state transition."},
      {2067 /* SQLITE_CONSTRAINT_UNIQUE */, "Conversation memory rejected an invalid state transition."},
      {SQLITE_ERROR, "Conversation memory is unavailable."},
      {SQLITE_IOERR, "Conversation memory is unavailable."},
      {266 /* SQLITE_IOERR_READ */, "Conversation memory is unavailable."},
      {SQLITE_MISUSE, "Conversation memory is unavailable."},
      {SQLITE_PERM, "Conversation memory is unavailable."},
      {SQLITE_INTERRUPT, "The operation was cancelled."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.code);
    ConversationStoreError error = SQLiteConnection::errorForResultCode(row.code);
    if (row.message) {
      EXPECT_EQ(error, ConversationStoreError::unavailable(*row.message));
      EXPECT_EQ(SQLiteConnection::sqliteErrorMessage(row.code), *row.message);
    } else {
      EXPECT_EQ(error, ConversationStoreError::databaseBusy());
    }
  }
}

TEST_F(SQLiteConnectionTest, RealFailuresMapThroughExtendedCodes) {
  {
    auto db = open();
    db->execute("CREATE TABLE t (id TEXT PRIMARY KEY)");
    db->execute("INSERT INTO t VALUES ('a')");
    // The duplicate primary key is a constraint failure, while the unknown column is a prepare
    // error that falls to the generic message. The lock is released after both.
    EXPECT_EQ(storeErrorOf([&] { db->execute("INSERT INTO t VALUES (?)", {"a"}); }),
              ConversationStoreError::unavailable("Conversation memory rejected an invalid state transition."));
    EXPECT_EQ(storeErrorOf([&] { db->query("SELECT nope FROM t"); }),
              ConversationStoreError::unavailable("Conversation memory is unavailable."));
    EXPECT_TRUE(lockIsFree(*db));
  }
  // The writable connection is closed by now. The read-only one still sees the committed row but
  // refuses the insert.
  auto readOnly = open(true);
  EXPECT_EQ(storeErrorOf([&] { readOnly->execute("INSERT INTO t VALUES ('b')"); }),
            ConversationStoreError::unavailable("Conversation memory is read-only."));
  EXPECT_EQ(readOnly->query("SELECT id FROM t").size(), 1u);
}

TEST_F(SQLiteConnectionTest, OpeningAndKeying) {
  // Read-only never creates the file.
  EXPECT_EQ(storeErrorOf([&] { open(true); }),
            ConversationStoreError::unavailable("Conversation memory could not be opened."));
  EXPECT_FALSE(std::filesystem::exists(path()));

  // A key whose first byte is NUL: the whole 32 bytes must count, not a C string.
  std::string key = keyOf('a');
  key[0] = '\0';
  {
    auto db = open(false, key);
    db->execute("CREATE TABLE t (v TEXT)");
    db->execute("INSERT INTO t VALUES ('secret words')");
  }
  std::ifstream file(path(), std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // "SQLite format 3" opens every unencrypted SQLite file, so finding neither it nor the stored
  // text shows the file is encrypted, with the NUL-led key counted in full.
  EXPECT_EQ(bytes.find("SQLite format 3"), std::string::npos);
  EXPECT_EQ(bytes.find("secret words"), std::string::npos);

  // A wrong key opens and keys fine; the first read reports damage.
  std::string otherKey = key;
  // Only the last byte differs. Opening and keying succeed, and the mismatch shows up on the first
  // read.
  otherKey[31] = 'b';
  auto wrong = open(true, otherKey);
  EXPECT_EQ(storeErrorOf([&] { wrong->query("SELECT v FROM t"); }),
            ConversationStoreError::unavailable("Conversation memory is damaged."));

  auto right = open(true, key);
  EXPECT_EQ(*right->query("SELECT v FROM t").at(0).at("v").asText(), "secret words");
}

TEST_F(SQLiteConnectionTest, KeyIsAPassphraseOfRawBytes) {
  const std::string key = keyOf('\x07');
  {
    auto db = open(false, key);
    db->execute("CREATE TABLE t (v INTEGER)");
  }
  // Another program keying with the same 32 bytes as its passphrase reads the file.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path().c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  // The key goes in as a pointer and a length, so all 32 bytes are used with no terminator.
  ASSERT_EQ(sqlite3_key(raw, key.data(), static_cast<int>(key.size())), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(raw, "SELECT count(*) FROM t", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(raw);
}

// The plaintext open must never create a file (a vanished plaintext database is no new one), and
// a copy attached to it is encrypted with the key handed over outside the SQL.
TEST_F(SQLiteConnectionTest, PlaintextOpenAndKeyedAttachedCopy) {
  EXPECT_EQ(storeErrorOf([&] { SQLiteConnection::openPlaintext(path()); }),
            ConversationStoreError::unavailable("Conversation memory could not be opened."));
  EXPECT_FALSE(std::filesystem::exists(path()));

  // Without the right to create, an attached file must exist too.
  const std::filesystem::path copy = path().parent_path() / "copy.sqlite3";
  // Empty files are created first, because neither the plaintext open nor the attach may create
  // one.
  std::ofstream(path()).close();
  std::ofstream(copy).close();
  {
    auto plain = SQLiteConnection::openPlaintext(path());
    plain->execute("CREATE TABLE t (v TEXT)");
    plain->execute("INSERT INTO t VALUES ('secret words')");
    plain->execute("ATTACH DATABASE ? AS copy KEY ?", {copy.string(), ""});
    plain->keyAttachedDatabase("copy", keyOf('k'));
    // sqlcipher_export copies main's schema and rows into the attached copy, encrypted under the
    // key set just before.
    plain->execute("SELECT sqlcipher_export('copy')");
    plain->execute("DETACH DATABASE copy");
  }
  std::ifstream plainFile(path(), std::ios::binary);
  // The plaintext file holds the text readably, and the encrypted copy does not.
  EXPECT_NE(std::string(std::istreambuf_iterator<char>(plainFile), {}).find("secret words"), std::string::npos);
  std::ifstream copyFile(copy, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(copyFile), {}).find("secret words"), std::string::npos);

  // Opening the copy as a normal keyed connection reads the exported row, so the copy is a
  // complete database.
  SQLiteConnection keyed(copy, /*readOnly=*/true, keyOf('k'));
  EXPECT_EQ(*keyed.query("SELECT v FROM t").at(0).at("v").asText(), "secret words");
}

TEST_F(SQLiteConnectionTest, PreparedStatementsHoldTheLockAndRunInLoops) {
  auto db = open();
  db->execute("CREATE TABLE t (k INTEGER, v TEXT)");
  {
    // prepare binds at once and holds the connection lock until the statement is destroyed at the
    // end of the block. rebind replaces every parameter, so one statement runs three inserts, and
    // an empty optional binds NULL.
    SQLiteStatement insert = db->prepare("INSERT INTO t VALUES (?, ?)", {1, "one"});
    EXPECT_FALSE(lockIsFree(*db));
    insert.run();
    insert.rebind({2, "two"});
    insert.run();
    insert.rebind({1, std::optional<std::string>()});
    insert.run();
  }
  EXPECT_TRUE(lockIsFree(*db));
  auto rows = db->query("SELECT k, v FROM t ORDER BY rowid");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(*rows[1].at("v").asText(), "two");
  EXPECT_TRUE(rows[2].at("v").isNull());

  // k = 1 matches two rows, "one" and then NULL, so the third step returns false.
  SQLiteStatement select = db->prepare("SELECT v FROM t WHERE k = ? ORDER BY rowid", {1});
  ASSERT_TRUE(select.step());
  EXPECT_EQ(*select.row().at("v").asText(), "one");
  ASSERT_TRUE(select.step());
  EXPECT_FALSE(select.step());

  // A failing bind (parameter out of range) finalizes and releases everything.
  EXPECT_EQ(storeErrorOf([&] { db->prepare("SELECT ?", {1, 2}); }).errorCase(), Case::unavailable);
}

TEST_F(SQLiteConnectionTest, WriteTransactionCommitsAndReturns) {
  auto db = open();
  db->execute("CREATE TABLE t (v INTEGER)");
  // The body runs with the lock held, and writeTransaction returns whatever the body returns.
  int result = db->writeTransaction([&] {
    EXPECT_FALSE(lockIsFree(*db));
    db->execute("INSERT INTO t VALUES (1)");
    return 42;
  });
  EXPECT_EQ(result, 42);
  EXPECT_EQ(count(*db, "t"), 1);
  EXPECT_TRUE(lockIsFree(*db));
}

TEST_F(SQLiteConnectionTest, FailingBodyRollsBackAndKeepsItsError) {
  auto db = open();
  db->execute("CREATE TABLE t (v INTEGER)");

  // Any exception type rolls back and comes out unchanged.
  EXPECT_THROW(db->writeTransaction([&] {
    db->execute("INSERT INTO t VALUES (1)");
    throw std::runtime_error("body failed");
  }),
               std::runtime_error);
  EXPECT_EQ(count(*db, "t"), 0);
  // Autocommit being on again shows the rollback closed the transaction.
  EXPECT_TRUE(sqlite3_get_autocommit(db->handle()));

  // The body ends the transaction itself, so ROLLBACK fails: the body's error still wins.
  auto error = storeErrorOf([&] {
    db->writeTransaction([&] {
      db->execute("INSERT INTO t VALUES (2)");
      db->execute("ROLLBACK");
      throw ConversationStoreError::conversationNotFound();
    });
  });
  EXPECT_EQ(error, ConversationStoreError::conversationNotFound());
  // Row 2 is gone, undone by the body's own ROLLBACK.
  EXPECT_EQ(count(*db, "t"), 0);
  EXPECT_TRUE(lockIsFree(*db));

  // A failing statement in the body undoes the statements before it.
  error = storeErrorOf([&] {
    db->writeTransaction([&] {
      db->execute("INSERT INTO t VALUES (3)");
      db->execute("INSERT INTO missing VALUES (3)");
    });
  });
  // The failed insert into a missing table rolls back the earlier insert of 3 as well.
  EXPECT_EQ(error, ConversationStoreError::unavailable("Conversation memory is unavailable."));
  EXPECT_EQ(count(*db, "t"), 0);
}

TEST_F(SQLiteConnectionTest, FailingCommitRollsBack) {
  auto db = open();
  db->execute("PRAGMA foreign_keys = ON");
  db->execute("CREATE TABLE parent (id INTEGER PRIMARY KEY)");
  // A deferred foreign key is checked only at COMMIT, and parent 99 does not exist.
  db->execute("CREATE TABLE child (parent_id INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED)");

  // A deferred key is checked only at COMMIT, which then fails and leaves the transaction open.
  auto error = storeErrorOf([&] { db->writeTransaction([&] { db->execute("INSERT INTO child VALUES (99)"); }); });
  EXPECT_EQ(error, ConversationStoreError::unavailable("Conversation memory rejected an invalid state transition."));
  // COMMIT fails, the wrapper rolls back, and no transaction stays open.
  EXPECT_TRUE(sqlite3_get_autocommit(db->handle()));
  EXPECT_EQ(count(*db, "child"), 0);
  EXPECT_TRUE(lockIsFree(*db));
}

TEST_F(SQLiteConnectionTest, ReadOnlyRefusesWriteBeforeAnythingRuns) {
  // A temporary writable connection creates the table and is destroyed at the end of the
  // statement.
  open()->execute("CREATE TABLE t (v INTEGER)");
  auto db = open(true);
  bool ran = false;
  // A read-only connection refuses writeTransaction before the body runs.
  auto error = storeErrorOf([&] { db->writeTransaction([&] { ran = true; }); });
  EXPECT_EQ(error, ConversationStoreError::unavailable("Conversation memory is read-only."));
  EXPECT_FALSE(ran);

  // Reads still run in a snapshot, also with the query-only pragma the store sets.
  db->execute("PRAGMA query_only = 1");
  EXPECT_EQ(db->readSnapshot([&] { return db->query("SELECT v FROM t").size(); }), 0u);
}

TEST_F(SQLiteConnectionTest, BusyBeginLeavesNothingToRollBack) {
  auto holder = open();
  holder->execute("CREATE TABLE t (v INTEGER)");
  auto other = open();
  // holder keeps the write lock with BEGIN IMMEDIATE, so other's BEGIN fails as busy.
  holder->execute("BEGIN IMMEDIATE");

  bool ran = false;
  auto error = storeErrorOf([&] { other->writeTransaction([&] { ran = true; }); });
  EXPECT_EQ(error, ConversationStoreError::databaseBusy());
  EXPECT_FALSE(ran);
  // The failed BEGIN leaves no transaction to roll back and the lock free.
  EXPECT_TRUE(sqlite3_get_autocommit(other->handle()));
  EXPECT_TRUE(lockIsFree(*other));

  holder->execute("COMMIT");
  // Once holder commits, the same connection writes normally.
  other->writeTransaction([&] { other->execute("INSERT INTO t VALUES (1)"); });
  EXPECT_EQ(count(*holder, "t"), 1);
}

TEST_F(SQLiteConnectionTest, ReadSnapshotReturnsAndKeepsFirstError) {
  auto db = open();
  db->execute("CREATE TABLE t (v INTEGER)");
  db->execute("INSERT INTO t VALUES (7)");

  // The snapshot holds the lock while its body runs and returns the body's value.
  auto value = db->readSnapshot([&] {
    EXPECT_FALSE(lockIsFree(*db));
    return *db->query("SELECT v FROM t").at(0).at("v").asInteger();
  });
  EXPECT_EQ(value, 7);
  EXPECT_TRUE(sqlite3_get_autocommit(db->handle()));

  // The read releases the savepoint itself, so ROLLBACK TO and RELEASE fail: its error wins.
  auto error = storeErrorOf([&] {
    db->readSnapshot([&] {
      // The body releases the savepoint named read_snapshot itself.
      db->execute("RELEASE read_snapshot");
      throw ConversationStoreError::cursorStale();
    });
  });
  EXPECT_EQ(error, ConversationStoreError::cursorStale());
  EXPECT_TRUE(sqlite3_get_autocommit(db->handle()));
  EXPECT_TRUE(lockIsFree(*db));
}

TEST_F(SQLiteConnectionTest, SnapshotInsideTransactionUndoesOnlyItsOwnWork) {
  auto db = open();
  db->execute("CREATE TABLE t (v INTEGER)");
  // The snapshot nests inside the write as a savepoint. Its failure undoes only the insert of 2,
  // and the outer transaction still commits 1.
  db->writeTransaction([&] {
    db->execute("INSERT INTO t VALUES (1)");
    EXPECT_THROW(db->readSnapshot([&] {
      db->execute("INSERT INTO t VALUES (2)");
      throw std::logic_error("read failed");
    }),
                 std::logic_error);
  });
  auto rows = db->query("SELECT v FROM t");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].at("v").asInteger(), 1);
}

TEST_F(SQLiteConnectionTest, TransactionsOnOneConnectionNeverInterleave) {
  auto db = open();
  db->execute("CREATE TABLE t (v INTEGER)");
  // 4 threads × 25 transactions × 2 rows gives 200 rows. Each transaction holds the connection
  // lock, so no BEGIN meets another thread's open transaction.
  std::atomic<int> failures = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        try {
          db->writeTransaction([&] {
            db->execute("INSERT INTO t VALUES (?)", {t * 100 + i});
            db->execute("INSERT INTO t VALUES (?)", {t * 100 + i});
          });
        } catch (...) {
          ++failures;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(count(*db, "t"), 200);
}

TEST_F(SQLiteConnectionTest, AnInterruptCheckStopsStatementsButNeverTheBracketsCleanup) {
  auto db = open();
  db->execute("CREATE TABLE t (v INTEGER)");
  const auto cancelled = ConversationStoreError::unavailable("The operation was cancelled.");
  // Minutes of work in one step, unless something stops it.
  const std::string counting =
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 10000000000) ";
  std::atomic<bool> stop = false;
  // Flips the check while a statement runs, as a client's cancellation arrives on another thread.
  const auto stopSoon = [&] {
    // The flip comes 100 ms later, while the long statement is already running.
    return std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      stop = true;
    });
  };
  {
    // interruptWhen installs a check polled while statements run, and it stays until the scope
    // object is destroyed. Only one check is allowed at a time.
    const SQLiteInterruptScope scope = db->interruptWhen([&] { return stop.load(); });
    EXPECT_THROW((void)db->interruptWhen([] { return false; }), std::logic_error) << "one check at a time";

    std::thread flip = stopSoon();
    // The count is stopped mid-step and reported as cancelled, and the lock is free again.
    EXPECT_EQ(storeErrorOf([&] { db->query(counting + "SELECT count(*) FROM c"); }), cancelled);
    flip.join();
    EXPECT_TRUE(lockIsFree(*db));

    // Between the statements of a write, and inside one: either way nothing of it stays, and the
    // ROLLBACK runs although the check still says stop.
    stop = false;
    EXPECT_EQ(storeErrorOf([&] {
                db->writeTransaction([&] {
                  db->execute("INSERT INTO t VALUES (1)");
                  // stop is set between two inserts, so the second execute fails cancelled, yet
                  // the ROLLBACK still runs.
                  stop = true;
                  db->execute("INSERT INTO t VALUES (2)");
                });
              }),
              cancelled);
    EXPECT_TRUE(sqlite3_get_autocommit(db->handle()));
    stop = false;
    // This time stop flips during the long insert itself.
    flip = stopSoon();
    EXPECT_EQ(storeErrorOf([&] {
                db->writeTransaction([&] {
                  db->execute("INSERT INTO t VALUES (1)");
                  db->execute("INSERT INTO t " + counting + "SELECT x FROM c");
                });
              }),
              cancelled);
    flip.join();
    EXPECT_TRUE(sqlite3_get_autocommit(db->handle()));

    // A stopped snapshot releases its savepoint.
    EXPECT_EQ(storeErrorOf([&] { db->readSnapshot([&] { return db->query("SELECT v FROM t"); }); }), cancelled);
    EXPECT_TRUE(sqlite3_get_autocommit(db->handle()));

    // After the body's last statement the check still has its word before COMMIT. (Last in the
    // scope: a write that got through would end the stopping for the rest of it.)
    stop = false;
    EXPECT_EQ(storeErrorOf([&] {
                db->writeTransaction([&] {
                  db->execute("INSERT INTO t VALUES (1)");
                  stop = true;
                });
              }),
              cancelled);
    // Every write in the scope was cancelled and rolled back.
    EXPECT_TRUE(sqlite3_get_autocommit(db->handle()));
  }
  // The check ends with its scope.
  EXPECT_EQ(count(*db, "t"), 0);
  // A new check can be installed now that the earlier scope has ended.
  const SQLiteInterruptScope again = db->interruptWhen([] { return false; });
  EXPECT_EQ(count(*db, "t"), 0);
}

}  // namespace
}  // namespace tavro::memory
