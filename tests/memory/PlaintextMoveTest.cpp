/*
 * Tests moving a plaintext database left by an older app into an encrypted one, and sealing stored
 * attachments once. buildPlaintextDatabase makes the version-9 plaintext source. Each test then
 * opens the store, which runs the move, and expectMovedWithAllRows checks the result: encrypted,
 * every row, user_version kept, no copy or backup left, mode 0600. Crash tests install a step hook
 * in a forked child that calls _exit at a chosen Step, so the next open must recover from the
 * files left on disk. Other tests plant interrupted states, a busy copy, an incomplete checkpoint,
 * two racing movers and an unlistable attachment folder.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "memory/AttachmentCipher.h"
#include "memory/AttachmentSealing.h"
#include "memory/ConversationStore.h"
#include "memory/PlaintextDatabaseMove.h"
#include "platform/Files.h"
#include "tests/memory/StoreFixture.h"
#include "tests/support/FileMode.h"

namespace tavro::memory {
namespace {

namespace fs = std::filesystem;
using Step = PlaintextDatabaseMove::Step;
using test::RawDatabase;
using test::StoreFixture;

using test::modeOf;

// Appends to the last name with no separator, for example ".bak" after the database name.
fs::path withSuffix(fs::path path, const char* suffix) {
  path += suffix;
  return path;
}

// Reads the whole file as raw bytes. A file that cannot be opened yields an empty string.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates missing parent folders, then replaces any existing content with the given bytes.
void writeFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Because the third id contains "recording", buildPlaintextDatabase gives it recording status and
// leaves it out of the index.
const std::vector<std::string> kConversationIDs{"c1", "c2", "c3-recording"};

// A plaintext version-9 database as an older app left it, in WAL mode, with user_version 7,
// two stopped conversations (indexed) and one still recording (not indexed).
void buildPlaintextDatabase(const fs::path& path, const std::vector<std::string>& ids = kConversationIDs) {
  fs::create_directories(path.parent_path());
  RawDatabase db(path, "");
  db.exec("PRAGMA journal_mode = WAL");
  // Lays out the version-9 schema.
  test::createLegacySchema(db, 9);
  for (const std::string& id : ids) {
    const bool recording = id.find("recording") != std::string::npos;
    // Ids are spliced into the SQL text, so they must contain no single quote.
    db.exec("INSERT INTO conversations(id, started_at_ms, status, audio_source_mode, body, last_persisted_at_ms) "
            "VALUES ('" + id + "', 1, '" + (recording ? "recording" : "ready") + "', 'call', 'body of " + id +
            "', 1)");
  }
  // Only stopped conversations get an index row, as the older app left them.
  db.exec("INSERT INTO conversation_fts(rowid, body, agent_notes_json) SELECT row_id, body, agent_notes_json "
          "FROM conversations WHERE status != 'recording'");
  // user_version 7 must survive the move; expectMovedWithAllRows checks it.
  db.exec("PRAGMA user_version = 7");
}

class PlaintextMoveTest : public StoreFixture {
 protected:
  // Where the move writes its encrypted copy before putting it in place.
  fs::path copyPath() const { return withSuffix(databasePath(), ".encrypted-migration"); }
  // Where the plaintext original waits while the copy takes its place.
  fs::path backupPath() const { return withSuffix(databasePath(), ".bak"); }

  // The database at the default location is encrypted, holds every conversation of the original
  // and nothing of an interrupted move is left.
  void expectMovedWithAllRows(const std::vector<std::string>& ids = kConversationIDs) {
    auto store = openStore();
    EXPECT_FALSE(PlaintextDatabaseMove::isPlaintextSQLiteFile(databasePath()));
    std::vector<std::string> found;
    for (const auto& row : store->connection().query("SELECT id FROM conversations ORDER BY row_id")) {
      found.push_back(*row.at("id").asText());
    }
    EXPECT_EQ(found, ids);
    // user_version must carry across from the plaintext original.
    EXPECT_EQ(*store->connection().query("PRAGMA user_version").at(0).at("user_version").asInteger(), 7);
    EXPECT_FALSE(fs::exists(copyPath()));
    EXPECT_FALSE(fs::exists(backupPath()));
    EXPECT_EQ(modeOf(databasePath()), 0600u);
  }

  // An encrypted copy of the plaintext database at `from`, written to `to` with `key`.
  static void encryptedCopy(const fs::path& from, const fs::path& to, const std::string& key) {
    PlaintextDatabaseMove::exportPlaintextToEncrypted(from, to, key);
  }
};

TEST_F(PlaintextMoveTest, PlaintextDatabaseAndAttachmentsAreEncryptedOnce) {
  buildPlaintextDatabase(databasePath());
  const fs::path folder = databasePath().parent_path();
  const fs::path attachments = folder / "Attachments" / "c1";
  const std::string key = databaseKey();
  // A file already sealed with the key must come through byte-identical, not sealed twice.
  const std::string sealed = AttachmentCipher::seal("already sealed", key);
  writeFile(attachments / "plain.bin", "plain bytes");
  writeFile(attachments / "nested" / "deeper.txt", "deeper bytes");
  writeFile(attachments / "sealed.bin", sealed);
  // Files whose names start with a dot must be left as they are, mode included.
  writeFile(attachments / ".x", "hidden");
  writeFile(home_.root() / "outside.txt", "outside");
  // A symlink to a file outside the folder; the pass must neither follow it nor replace it.
  fs::create_symlink(home_.root() / "outside.txt", attachments / "link");
  // Loosened modes show that sealed files end at 0600 while the skipped hidden file keeps 0644.
  fs::permissions(attachments / "plain.bin", fs::perms(0644));
  fs::permissions(attachments / ".x", fs::perms(0644));

  expectMovedWithAllRows();

  EXPECT_EQ(AttachmentCipher::open(readFile(attachments / "plain.bin"), key), "plain bytes");
  EXPECT_EQ(AttachmentCipher::open(readFile(attachments / "nested" / "deeper.txt"), key), "deeper bytes");
  EXPECT_EQ(readFile(attachments / "sealed.bin"), sealed);
  for (const char* name : {"plain.bin", "sealed.bin", "nested/deeper.txt"}) {
    EXPECT_EQ(modeOf(attachments / name), 0600u) << name;
  }
  EXPECT_EQ(readFile(attachments / ".x"), "hidden");
  EXPECT_EQ(modeOf(attachments / ".x"), 0644u);
  EXPECT_TRUE(fs::is_symlink(attachments / "link"));
  EXPECT_EQ(readFile(home_.root() / "outside.txt"), "outside");
  // An empty marker file, mode 0600, records that the pass finished.
  EXPECT_EQ(modeOf(folder / ".attachments-encrypted-v1"), 0600u);
  EXPECT_EQ(readFile(folder / ".attachments-encrypted-v1"), "");

  // The pass ran once: a plaintext file that arrives later is left alone.
  writeFile(attachments / "late.bin", "late");
  openStore();
  EXPECT_EQ(readFile(attachments / "late.bin"), "late");
}

TEST_F(PlaintextMoveTest, PathWithAQuoteIsAttachedAsAParameter) {
  // Quotes in both the folder and file names would break SQL if the path were spliced into the
  // text.
  const fs::path path = home_.dataHome() / "Ta'vro" / "it's.sqlite3";
  buildPlaintextDatabase(path);
  auto store = ConversationStore::open(path, /*readOnly=*/false);
  EXPECT_FALSE(PlaintextDatabaseMove::isPlaintextSQLiteFile(path));
  EXPECT_EQ(store->connection().query("SELECT id FROM conversations").size(), kConversationIDs.size());
  EXPECT_FALSE(fs::exists(withSuffix(path, ".bak")));
}

// Each sequence crashes one open after another at the given steps (a forked child leaves with
// _exit there); the next open must still end with every row.
TEST_F(PlaintextMoveTest, EveryCrashPointRecoversWithoutLosingARow) {
  // Each inner list is a run of opens, each crashing at the next listed step. For example,
  // {movedPlaintextAside, recoveredBackup} crashes once after moving the original aside, then
  // again inside the recovery of that state.
  const std::vector<std::vector<Step>> sequences{
      {Step::removedLeftoverCopy},
      {Step::exported},
      {Step::verified},
      {Step::removedOldBackup},
      {Step::movedPlaintextAside},
      {Step::protectedBackup},
      {Step::movedCopyInPlace},
      {Step::removedSidecars},
      {Step::removedBackup},
      {Step::movedPlaintextAside, Step::recoveredBackup},
      {Step::movedPlaintextAside, Step::recoveredBackup, Step::exported},
      {Step::movedCopyInPlace, Step::removedVerifiedBackup},
      {Step::removedSidecars, Step::removedVerifiedBackup},
  };
  for (std::size_t i = 0; i < sequences.size(); ++i) {
    SCOPED_TRACE("sequence " + std::to_string(i));
    test::TempHome home;
    buildPlaintextDatabase(home.databasePath());
    for (Step crashAt : sequences[i]) {
      // The hook exits with 0 at the chosen step. An open that finishes without reaching that step
      // returns 1, which fails the assertion below.
      const int status = test::runInChild([crashAt] {
        PlaintextDatabaseMove::setStepHookForTesting([crashAt](Step step) {
          if (step == crashAt) _exit(0);
        });
        ConversationStore::open(std::nullopt, false);
        return 1;  // the step was never reached
      });
      ASSERT_EQ(status, 0) << "crash step " << static_cast<int>(crashAt) << " not reached";
      // What a crash leaves behind is readable by the owner only (the backup from the moment
      // the move restricts it).
      if (fs::exists(copyPath())) {
        EXPECT_EQ(modeOf(copyPath()), 0600u);
      }
      if (fs::exists(backupPath()) && crashAt != Step::movedPlaintextAside) {
        EXPECT_EQ(modeOf(backupPath()), 0600u);
      }
    }
    // After the crashes, a normal open in this process must finish the move with every row.
    expectMovedWithAllRows();
  }
}

TEST_F(PlaintextMoveTest, InterruptedMovesFoundOnDiskAreFinishedOrUndone) {
  struct Case {
    const char* what;
    // arrange receives the database path, the copy path, the backup path and the key, and plants
    // one interrupted state on disk.
    std::function<void(const fs::path& p, const fs::path& t, const fs::path& b, const std::string& key)> arrange;
  };
  const Case cases[] = {
      {"left-over copy without backup",
       [](auto&, auto& t, auto&, auto&) { writeFile(t, "half an export"); }},
      {"backup without database",
       [](auto& p, auto&, auto& b, auto&) { fs::rename(p, b); }},
      {"stale backup beside the plaintext database",
       [](auto&, auto&, auto& b, auto&) { buildPlaintextDatabase(b, {"stale"}); }},
      {"verified copy in place with the backup beside it",
       [](auto& p, auto& t, auto& b, auto& key) {
         // A complete move stopped just before the backup was removed.
         encryptedCopy(p, t, key);
         fs::rename(p, b);
         fs::rename(t, p);
       }},
      {"copy in place under another key",
       [](auto& p, auto& t, auto& b, auto&) {
         // A copy in place that the real key cannot open; the backup must win over it.
         encryptedCopy(p, t, std::string(32, 'k'));
         fs::rename(p, b);
         fs::rename(t, p);
       }},
      {"garbage in place of the copy",
       [](auto& p, auto&, auto& b, auto&) {
         fs::rename(p, b);
         // A file with no SQLite header in place of the copy; the backup must win again.
         writeFile(p, std::string(8192, 'g'));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempHome home;
    buildPlaintextDatabase(home.databasePath());
    c.arrange(databasePath(), copyPath(), backupPath(), databaseKey());
    expectMovedWithAllRows();
  }
}

TEST_F(PlaintextMoveTest, VerifiedDatabaseIsKeptWhenItsBackupCannotBeRemoved) {
  buildPlaintextDatabase(databasePath());
  encryptedCopy(databasePath(), copyPath(), databaseKey());
  fs::rename(databasePath(), backupPath());
  fs::rename(copyPath(), databasePath());
  // A backup that unlink() refuses.
  fs::rename(backupPath(), home_.root() / "saved-backup");
  // A non-empty directory at the backup path makes its removal fail.
  writeFile(backupPath() / "inside", "x");

  // The open fails, yet the verified database in place must stay intact and still verify.
  EXPECT_THROW(openStore(), platform::FileSystemError);
  EXPECT_NO_THROW(PlaintextDatabaseMove::verifyEncryptedDatabase(databasePath(), databaseKey()));

  // With the obstacle gone, the next open completes the move.
  fs::remove_all(backupPath());
  expectMovedWithAllRows();
}

TEST_F(PlaintextMoveTest, VerificationFailureThatMayPassLaterKeepsBothFiles) {
  buildPlaintextDatabase(databasePath());
  encryptedCopy(databasePath(), copyPath(), databaseKey());
  fs::rename(databasePath(), backupPath());
  fs::rename(copyPath(), databasePath());
  {
    // Another connection is in the middle of writing the copy in place: it is busy, not bad.
    SQLiteConnection writer(databasePath(), /*readOnly=*/false, databaseKey());
    // In rollback-journal mode, the exclusive transaction below keeps other connections from
    // reading the copy.
    writer.execute("PRAGMA journal_mode = DELETE");
    writer.execute("BEGIN EXCLUSIVE");
    try {
      openStore();
      FAIL() << "opened";
    } catch (const ConversationStoreError& error) {
      // A locked copy is reported busy, and neither file is discarded.
      EXPECT_EQ(error, ConversationStoreError::databaseBusy());
    }
    EXPECT_FALSE(PlaintextDatabaseMove::isPlaintextSQLiteFile(databasePath()));
    EXPECT_TRUE(PlaintextDatabaseMove::isPlaintextSQLiteFile(backupPath()));
    // Ending the transaction frees the copy for the final open.
    writer.execute("ROLLBACK");
  }
  expectMovedWithAllRows();
}

TEST_F(PlaintextMoveTest, TwoProcessesMovingAtOnceEndWithOneDatabaseHoldingEveryRow) {
  // Four rounds, each on a fresh home, to catch orderings that one race might miss.
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    test::TempHome home;
    buildPlaintextDatabase(home.databasePath());
    databaseKey();  // both children must find the same key
    std::vector<pid_t> children;
    for (int child = 0; child < 2; ++child) {
      const pid_t pid = fork();
      if (pid == 0) {
        int status = 1;
        // On a slow machine the mover can hold the opener lock past the busy timeout; the other
        // opener is then told it is busy, and retries as a client would.
        for (int attempt = 0; attempt < 5 && status != 0; ++attempt) {
          try {
            ConversationStore::open(std::nullopt, false);
            status = 0;
          } catch (const ConversationStoreError& error) {
            std::fprintf(stderr, "child failed: %s\n", error.errorDescription().c_str());
            // Only a busy error is retried; any other failure ends the attempts with status 1.
            if (!(error == ConversationStoreError::databaseBusy())) break;
          } catch (const std::exception& error) {
            std::fprintf(stderr, "child failed: %s\n", error.what());
            break;
          }
        }
        _exit(status);
      }
      children.push_back(pid);
    }
    for (pid_t pid : children) {
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    expectMovedWithAllRows();
  }
}

TEST_F(PlaintextMoveTest, IncompleteCheckpointFailsTheMoveAndKeepsThePlaintextDatabase) {
  buildPlaintextDatabase(databasePath());
  {
    // Two plaintext connections to the WAL-mode source.
    RawDatabase reader(databasePath(), "");
    RawDatabase writer(databasePath(), "");
    // The open read transaction pins the reader's snapshot from before c4.
    reader.exec("BEGIN; SELECT COUNT(*) FROM conversations;");
    // The insert lands as a new WAL frame that a checkpoint cannot copy while the reader's
    // snapshot stays open.
    writer.exec("INSERT INTO conversations(id, started_at_ms, status, audio_source_mode, body, last_persisted_at_ms) "
                "VALUES ('c4', 1, 'ready', 'call', 'late', 1)");
    // The reader's older snapshot keeps the checkpoint from copying the new frame.
    try {
      openStore();
      FAIL() << "moved";
    } catch (const ConversationStoreError& error) {
      EXPECT_EQ(error, ConversationStoreError::unavailable("Conversation memory could not be migrated."));
    }
    // A failed move must leave the plaintext original in place with no copy or backup.
    EXPECT_TRUE(PlaintextDatabaseMove::isPlaintextSQLiteFile(databasePath()));
    EXPECT_FALSE(fs::exists(copyPath()));
    EXPECT_FALSE(fs::exists(backupPath()));
    // Ending the read lets the next checkpoint copy c4, so the move then includes it.
    reader.exec("COMMIT");
  }
  expectMovedWithAllRows({"c1", "c2", "c3-recording", "c4"});
}

TEST_F(PlaintextMoveTest, RecordingConversationsOutsideTheIndexPassVerification) {
  // Builds an encrypted current-schema database directly, with one indexed conversation and one
  // still recording.
  auto store = openStore();
  insertConversation(*store, {.id = "indexed", .body = "stopped words"});
  insertConversation(*store, {.id = "live", .status = "recording", .body = "still recording"});
  store->connection().execute("INSERT INTO conversation_fts(rowid, body, agent_notes_json) SELECT row_id, body, "
                              "agent_notes_json FROM conversations WHERE id = 'indexed'");
  // Verification must not demand an index row for the recording conversation.
  EXPECT_NO_THROW(PlaintextDatabaseMove::verifyEncryptedDatabase(databasePath(), databaseKey()));
}

TEST_F(PlaintextMoveTest, UnlistableAttachmentFolderLeavesTheMarkerUnwritten) {
  openStore();
  const fs::path folder = databasePath().parent_path();
  const std::string key = databaseKey();
  writeFile(folder / "Attachments" / "c1" / "a.bin", "a");
  writeFile(folder / "Attachments" / "c2" / "b.bin", "b");
  // With no permissions, c2 cannot be listed by its owner.
  fs::permissions(folder / "Attachments" / "c2", fs::perms::none);

  // The child runs the pass, so any change of identity below leaves the test process unchanged.
  const int status = test::runInChild([&] {
    if (::geteuid() == 0) {
      // Root lists every folder; run the pass as an ordinary user that owns the tree.
      constexpr uid_t kNobody = 65534;
      for (const auto& entry : fs::recursive_directory_iterator(home_.root())) {
        // lchown changes symlinks themselves, not their targets. Exit codes 2 and 3 tell which
        // step of dropping privileges failed.
        if (::lchown(entry.path().c_str(), kNobody, kNobody) != 0) return 2;
      }
      if (::chown(home_.root().c_str(), kNobody, kNobody) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
        return 3;
      }
    }
    AttachmentSealing::encryptStoredAttachmentsIfNeeded(folder, key);
    return 0;
  });
  ASSERT_EQ(status, 0);
  // c1 is sealed even though c2 could not be listed.
  EXPECT_TRUE(AttachmentCipher::isEncrypted(readFile(folder / "Attachments" / "c1" / "a.bin")));
  // The marker stays unwritten after a partial pass, so a later pass runs again.
  EXPECT_FALSE(fs::exists(folder / ".attachments-encrypted-v1"));

  fs::permissions(folder / "Attachments" / "c2", fs::perms::owner_all);
  // With c2 listable again, a second pass seals b.bin and writes the marker.
  AttachmentSealing::encryptStoredAttachmentsIfNeeded(folder, key);
  EXPECT_TRUE(AttachmentCipher::isEncrypted(readFile(folder / "Attachments" / "c2" / "b.bin")));
  EXPECT_TRUE(fs::exists(folder / ".attachments-encrypted-v1"));
}

}  // namespace
}  // namespace tavro::memory
