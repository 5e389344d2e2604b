#include "memory/PlaintextDatabaseMove.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>

#include "memory/ConversationStoreError.h"
#include "memory/SQLiteConnection.h"
#include "platform/FileLock.h"
#include "platform/Files.h"

namespace tavro::memory {

namespace {

namespace fs = std::filesystem;

constexpr char kSQLiteHeader[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f', 'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};
constexpr int kBusyTimeoutMilliseconds = 5000;

PlaintextDatabaseMove::StepHook& stepHook() {
  static PlaintextDatabaseMove::StepHook hook;
  return hook;
}

void reached(PlaintextDatabaseMove::Step step) {
  if (stepHook()) stepHook()(step);
}

fs::path withSuffix(const fs::path& path, std::string_view suffix) {
  fs::path result = path;
  result += std::string(suffix);
  return result;
}

void removeFileIfPresent(const fs::path& path) { platform::removeFile(AT_FDCWD, path); }

void setMode(const fs::path& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) throw platform::FileSystemError("chmod", path, errno);
}

ConversationStoreError migrationFailed() {
  return ConversationStoreError::unavailable("Conversation memory could not be migrated.");
}

// A FULL checkpoint that could not copy every frame (a reader or writer in the way) leaves rows
// only in the -wal file, which the swap later deletes; refuse to go on in that case.
void checkpointOrFail(SQLiteConnection& db) {
  SQLiteStatement statement = db.prepare("PRAGMA wal_checkpoint(FULL)");
  if (!statement.step()) throw migrationFailed();
  const SQLiteRow row = statement.row();
  const std::int64_t busy = integerColumn(row, "busy").value_or(0);
  const std::int64_t logFrames = integerColumn(row, "log").value_or(0);
  const std::int64_t checkpointed = integerColumn(row, "checkpointed").value_or(0);
  if (busy != 0 || logFrames != checkpointed) throw migrationFailed();
}

// The copy is written through an attached database on a connection to the plaintext file.
void exportThroughAttachedCopy(const fs::path& plaintext, const fs::path& target, std::string_view key) {
  std::unique_ptr<SQLiteConnection> db = SQLiteConnection::openPlaintext(plaintext);
  db->execute("PRAGMA busy_timeout = " + std::to_string(kBusyTimeoutMilliseconds));
  checkpointOrFail(*db);
  // The path is bound, never spliced into the SQL; the copy is attached unkeyed and keyed
  // through the library so that the key never appears in SQL text.
  db->execute("ATTACH DATABASE ? AS encrypted KEY ?", {target.string(), ""});
  try {
    db->keyAttachedDatabase("encrypted", key);
    db->execute("SELECT sqlcipher_export('encrypted')");
    int userVersion = 0;
    {
      SQLiteStatement statement = db->prepare("PRAGMA main.user_version");
      if (!statement.step()) throw migrationFailed();
      userVersion = static_cast<int>(integerColumn(statement.row(), "user_version").value_or(0));
    }
    db->execute("PRAGMA encrypted.user_version = " + std::to_string(userVersion));
    db->execute("DETACH DATABASE encrypted");
  } catch (...) {
    try {
      db->execute("DETACH DATABASE encrypted");
    } catch (...) {
      // The first failure is the one worth reporting.
    }
    throw;
  }
}

ConversationStoreError verificationFailed() {
  return ConversationStoreError::unavailable("Conversation memory migration could not be verified.");
}

// The verification failures that prove the copy unusable (a check that did not answer "ok", not
// a database or a wrong key, corrupt), as opposed to ones that might pass on a later try (busy,
// I/O, out of memory). The errors are built by the same rule as the connection's, so they cannot
// drift apart from what the verification throws.
bool isDefiniteVerificationFailure(const ConversationStoreError& error) {
  return error == verificationFailed() || error == SQLiteConnection::errorForResultCode(SQLITE_NOTADB) ||
         error == SQLiteConnection::errorForResultCode(SQLITE_CORRUPT);
}

// An earlier move was interrupted while `backup` existed; bring the files back to a state from
// which the conversion below can run.
void recoverInterruptedMove(const fs::path& database, const fs::path& backup, std::string_view key) {
  if (!platform::pathExists(database)) {
    platform::renameWithoutReplacing(backup, database);
    reached(PlaintextDatabaseMove::Step::recoveredBackup);
    return;
  }
  if (PlaintextDatabaseMove::isPlaintextSQLiteFile(database)) {
    PlaintextDatabaseMove::removeDatabaseFiles(backup);
    reached(PlaintextDatabaseMove::Step::removedStaleBackup);
    return;
  }
  try {
    PlaintextDatabaseMove::verifyEncryptedDatabase(database, key);
  } catch (const ConversationStoreError& error) {
    // Only a copy that is certainly unusable gives way, and only to a backup that still holds
    // the plaintext database; anything else keeps both files for a later try.
    if (!isDefiniteVerificationFailure(error) || !PlaintextDatabaseMove::isPlaintextSQLiteFile(backup)) throw;
    PlaintextDatabaseMove::removeDatabaseFiles(database);
    platform::renameWithoutReplacing(backup, database);
    reached(PlaintextDatabaseMove::Step::restoredBackup);
    return;
  }
  // The copy in place verified: it is never deleted, even when the backup cannot be removed.
  PlaintextDatabaseMove::removeDatabaseFiles(backup);
  reached(PlaintextDatabaseMove::Step::removedVerifiedBackup);
}

platform::FileLock lockOpeners(const fs::path& databaseURL, std::chrono::milliseconds timeout) {
  const fs::path lockPath = withSuffix(databaseURL, ".lock");
  // Short naps first (openers usually hold the lock for a few milliseconds), then longer ones,
  // the way SQLite's own busy handler backs off.
  std::optional<platform::FileLock> lock = platform::FileLock::acquireWithin(
      platform::openFile(lockPath, O_RDWR | O_CREAT | O_NOFOLLOW, 0600), timeout,
      {.firstNap = std::chrono::milliseconds{1}, .longestNap = std::chrono::milliseconds{50}}, lockPath);
  if (!lock) throw ConversationStoreError::databaseBusy();
  return std::move(*lock);
}

}  // namespace

PlaintextDatabaseMove::OpenerLock::OpenerLock(const fs::path& databaseURL, std::chrono::milliseconds timeout)
    : lock_(lockOpeners(databaseURL, timeout)) {}

void PlaintextDatabaseMove::setStepHookForTesting(StepHook hook) { stepHook() = std::move(hook); }

bool PlaintextDatabaseMove::isPlaintextSQLiteFile(const fs::path& url) {
  // The first look at the database (and at the backup) in a read-write open: a FIFO there must be
  // refused, not waited on, and other connections of this process may hold locks on the file.
  const std::string header = SQLiteConnection::readDatabaseFileStart(url, sizeof kSQLiteHeader);
  return header == std::string_view(kSQLiteHeader, sizeof kSQLiteHeader);
}

void PlaintextDatabaseMove::removeSidecarFiles(const fs::path& url) {
  removeFileIfPresent(withSuffix(url, "-wal"));
  removeFileIfPresent(withSuffix(url, "-shm"));
}

void PlaintextDatabaseMove::removeDatabaseFiles(const fs::path& url) {
  removeFileIfPresent(url);
  removeSidecarFiles(url);
}

void PlaintextDatabaseMove::exportPlaintextToEncrypted(const fs::path& plaintext, const fs::path& target,
                                                       std::string_view key) {
  {
    platform::FileDescriptor fd;
    try {
      fd = platform::openFile(target, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
    } catch (const platform::FileSystemError&) {
      throw migrationFailed();
    }
    if (::fchmod(fd.get(), 0600) != 0) throw platform::FileSystemError("fchmod", target, errno);
  }

  try {
    exportThroughAttachedCopy(plaintext, target, key);
  } catch (const ConversationStoreError&) {
    // Whatever SQLite said (busy included), the move as a whole failed.
    throw migrationFailed();
  }
}

void PlaintextDatabaseMove::verifyEncryptedDatabase(const fs::path& url, std::string_view key) {
  SQLiteConnection connection(url, /*readOnly=*/true, key);
  connection.execute("PRAGMA busy_timeout = " + std::to_string(kBusyTimeoutMilliseconds));
  const std::vector<SQLiteRow> rows = connection.query("PRAGMA quick_check");
  bool ok = false;
  if (!rows.empty()) {
    const std::string* result = textColumn(rows.front(), "quick_check");
    ok = result && *result == "ok";
  }
  if (!ok) throw verificationFailed();
}

void PlaintextDatabaseMove::swapInEncryptedDatabase(const fs::path& copy, const fs::path& database,
                                                    const fs::path& backup) {
  removeDatabaseFiles(backup);
  reached(Step::removedOldBackup);
  platform::renameWithoutReplacing(database, backup);
  reached(Step::movedPlaintextAside);
  try {
    setMode(backup, 0600);
    reached(Step::protectedBackup);
    platform::renameWithoutReplacing(copy, database);
    reached(Step::movedCopyInPlace);
    removeSidecarFiles(database);
    reached(Step::removedSidecars);
    removeFileIfPresent(backup);
    reached(Step::removedBackup);
  } catch (...) {
    if (!platform::pathExists(database)) {
      try {
        platform::renameWithoutReplacing(backup, database);
      } catch (...) {
        // The next open's recovery finds the backup and moves it back.
      }
    }
    throw;
  }
}

void PlaintextDatabaseMove::migratePlaintextDatabaseIfNeeded(const fs::path& databaseURL, std::string_view key) {
  const fs::path copy = withSuffix(databaseURL, ".encrypted-migration");
  const fs::path backup = withSuffix(databaseURL, ".bak");

  if (platform::pathExists(backup)) recoverInterruptedMove(databaseURL, backup, key);

  removeDatabaseFiles(copy);
  reached(Step::removedLeftoverCopy);

  if (!platform::pathExists(databaseURL) || !isPlaintextSQLiteFile(databaseURL)) return;
  try {
    exportPlaintextToEncrypted(databaseURL, copy, key);
    reached(Step::exported);
    verifyEncryptedDatabase(copy, key);
    reached(Step::verified);
    swapInEncryptedDatabase(copy, databaseURL, backup);
  } catch (...) {
    try {
      removeDatabaseFiles(copy);
    } catch (...) {
      // The next open discards the copy before anything else.
    }
    throw;
  }
}

}  // namespace tavro::memory
