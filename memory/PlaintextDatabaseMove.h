#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string_view>

#include "platform/FileLock.h"

namespace tavro::memory {

// The one-time move of a database that is still a plaintext SQLite file (P) into an encrypted
// copy that takes its place. The copy is written beside it as P + ".encrypted-migration" (T) and
// verified before the plaintext file is moved aside as P + ".bak" (B), so a crash at any point
// leaves a state that the next call finishes, undoes or repeats:
//   T present            -> discarded (an interrupted export), then converted again
//   B present, P absent  -> B moved back to P, then converted again
//   B present, P plain   -> B is stale and removed, then converted
//   B present, P not plain -> P verified: B removed. P definitely bad (quick_check not "ok", not a
//                          database, corrupt) while B is a plaintext database: P removed and B
//                          moved back, then converted again. Any other verification failure
//                          (busy, I/O) fails the call and leaves both files.
// A verified encrypted file is never deleted, and B is only removed once P verified.
//
// Concurrency: the whole step runs under the OpenerLock below, so two read-write openers in any
// processes never interleave; every move is a no-replace rename, so a file that appeared in the
// meantime is never overwritten.
class PlaintextDatabaseMove {
 public:
  PlaintextDatabaseMove() = delete;

  // An exclusive flock on P + ".lock" (0600, kept) that every read-write opener of P holds over
  // the move and until its connection has put the file in WAL mode. Two connections switching a
  // rollback-journal file (a fresh or just-moved database) to WAL at the same moment can fail at
  // once with busy, which no busy timeout waits out. Waits for the lock up to `timeout` (the
  // store passes its busy timeout), so one opener stuck while holding it cannot hold up every
  // later one; unlocks when destroyed. Throws ConversationStoreError::databaseBusy when the lock
  // is still taken after `timeout`, platform::FileSystemError for the lock file.
  class OpenerLock {
   public:
    OpenerLock(const std::filesystem::path& databaseURL, std::chrono::milliseconds timeout);

   private:
    platform::FileLock lock_;
  };

  // Points after which a test can stop the move to simulate a crash.
  enum class Step {
    recoveredBackup,          // B moved back to P (P was missing)
    removedStaleBackup,       // B removed because P was still plaintext
    removedVerifiedBackup,    // B removed after P verified
    restoredBackup,           // an unverifiable P removed and B moved back
    removedLeftoverCopy,      // a left-over T removed
    exported,                 // T written
    verified,                 // T verified
    removedOldBackup,         // swap: stale B removed
    movedPlaintextAside,      // swap: P moved to B
    protectedBackup,          // swap: B set to 0600
    movedCopyInPlace,         // swap: T moved to P
    removedSidecars,          // swap: P's old -wal and -shm removed
    removedBackup,            // swap: B removed (done)
  };
  using StepHook = std::function<void(Step)>;
  // Test-only: called after each step (empty: none). Not thread-safe; set it before opening.
  static void setStepHookForTesting(StepHook hook);

  // The whole move with its recovery, for the database file `databaseURL` (whose folder must
  // exist); the caller holds an OpenerLock for it. Does nothing when there is no plaintext file
  // and nothing left from an earlier move.
  // Throws ConversationStoreError::unavailable ("Conversation memory could not be migrated.",
  // "Conversation memory migration could not be verified."), the verification's SQLite errors,
  // and platform::FileSystemError for the header test, moves, removals, permissions and lock.
  static void migratePlaintextDatabaseIfNeeded(const std::filesystem::path& databaseURL, std::string_view key);

  // True when the file's first 16 bytes are "SQLite format 3" and a NUL. Throws
  // platform::FileSystemError when the file cannot be opened or read, and (EINVAL) when it is not
  // a regular file: a FIFO is refused without waiting for a writer.
  static bool isPlaintextSQLiteFile(const std::filesystem::path& url);

  // Writes the encrypted copy `target` (0600) of the plaintext database `plaintext`, with its
  // user_version. Throws ConversationStoreError::unavailable "Conversation memory could not be
  // migrated." for any SQLite failure (busy included, and a WAL checkpoint that did not
  // complete), platform::FileSystemError when the copy's permissions cannot be set.
  static void exportPlaintextToEncrypted(const std::filesystem::path& plaintext, const std::filesystem::path& target,
                                         std::string_view key);

  // Opens `url` read-only with `key` (busy timeout 5000 ms) and runs PRAGMA quick_check. Throws
  // the SQLite errors of the connection, or unavailable "Conversation memory migration could not
  // be verified." when the check does not answer "ok".
  static void verifyEncryptedDatabase(const std::filesystem::path& url, std::string_view key);

  // Puts the verified copy in place: B removed, P moved to B (0600), T moved to P, P's old
  // companions and then B removed. Fails with nothing changed when the first two steps fail;
  // after that, when P is missing, B is moved back; when the copy is in place, B stays for the
  // next call's recovery. Throws platform::FileSystemError.
  static void swapInEncryptedDatabase(const std::filesystem::path& copy, const std::filesystem::path& database,
                                      const std::filesystem::path& backup);

  // Removes the file (when present) and then its "-wal" and "-shm" companions (when present).
  // Throws platform::FileSystemError for the first removal that fails.
  static void removeDatabaseFiles(const std::filesystem::path& url);
  static void removeSidecarFiles(const std::filesystem::path& url);
};

}  // namespace tavro::memory
