#pragma once

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "memory/ConversationStoreError.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tavro::memory {

// One parameter or column value. There is no blob case: a blob column reads as null.
class SQLiteValue {
 public:
  enum class Kind { integer, real, text, null };

  SQLiteValue() = default;  // null
  SQLiteValue(std::nullptr_t) {}
  SQLiteValue(std::nullopt_t) {}
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  SQLiteValue(T value) : value_(static_cast<std::int64_t>(value)) {}
  SQLiteValue(bool) = delete;  // say 0 or 1 explicitly
  SQLiteValue(double value) : value_(value) {}
  SQLiteValue(std::string value) : value_(std::move(value)) {}
  SQLiteValue(std::string_view value) : value_(std::string(value)) {}
  SQLiteValue(const char* value) : value_(std::string(value)) {}
  // Text when present, null when absent.
  SQLiteValue(const std::optional<std::string>& value);
  // Integer when present, null when absent.
  SQLiteValue(const std::optional<std::int64_t>& value);

  Kind kind() const;
  bool isNull() const { return std::holds_alternative<std::monostate>(value_); }
  // The payload of that one case; nothing (or nullptr) for any other case.
  std::optional<std::int64_t> asInteger() const;
  std::optional<double> asReal() const;
  const std::string* asText() const;  // valid while this value lives

  bool operator==(const SQLiteValue& other) const = default;

 private:
  std::variant<std::monostate, std::int64_t, double, std::string> value_;
};

using SQLiteBindings = std::vector<SQLiteValue>;
// A result row by column name (the alias where the statement gives one); of two columns with the
// same name the later one wins.
using SQLiteRow = std::map<std::string, SQLiteValue>;

// The named column of `row`, or nullptr when the row has none. Valid while `row` lives.
const SQLiteValue* columnValue(const SQLiteRow& row, const char* name);
// The column's integer, or nothing when it is missing or of another type.
std::optional<std::int64_t> integerColumn(const SQLiteRow& row, const char* name);
// The column's text, or nullptr when it is missing or of another type. Valid while `row` lives.
const std::string* textColumn(const SQLiteRow& row, const char* name);

class SQLiteConnection;

// A prepared statement with its parameters bound. Holds the connection's lock from before it was
// prepared until after it is finalized, so nothing else runs on the connection in between; it
// finalizes itself on destruction. Move-only; use on the thread that prepared it.
class SQLiteStatement {
 public:
  SQLiteStatement(SQLiteStatement&& other) noexcept = default;
  // Finalizes this statement before releasing its lock, then takes over `other`.
  SQLiteStatement& operator=(SQLiteStatement&& other) noexcept;
  SQLiteStatement(const SQLiteStatement&) = delete;
  SQLiteStatement& operator=(const SQLiteStatement&) = delete;
  ~SQLiteStatement() = default;

  // One step: true with a row ready (read it with `row()`), false when the statement is done.
  // Throws ConversationStoreError by the result-code rule.
  bool step();
  // Steps to the end, discarding rows: exactly what SQLiteConnection::execute does.
  // Throws ConversationStoreError by the result-code rule.
  void run();
  // The current row, after `step()` returned true.
  SQLiteRow row() const;
  // Resets the statement and binds `bindings` afresh, for running it again in a loop.
  // Throws ConversationStoreError by the result-code rule.
  void rebind(const SQLiteBindings& bindings);

  sqlite3_stmt* get() const { return statement_.get(); }

 private:
  friend class SQLiteConnection;
  struct Finalizer {
    void operator()(sqlite3_stmt* statement) const noexcept;
  };
  SQLiteStatement(std::unique_lock<std::recursive_mutex> lock, SQLiteConnection& connection,
                  sqlite3_stmt* statement);

  // Declared first so that it is released after the statement is finalized.
  std::unique_lock<std::recursive_mutex> lock_;
  SQLiteConnection* connection_;
  std::unique_ptr<sqlite3_stmt, Finalizer> statement_;
};

// While it lives, the statements of one connection stop once its check answers true, until a
// write transaction commits (see SQLiteConnection::interruptWhen); ending it removes the check.
// Move-only. It must end before its connection does.
class SQLiteInterruptScope {
 public:
  SQLiteInterruptScope(SQLiteInterruptScope&& other) noexcept;
  SQLiteInterruptScope& operator=(SQLiteInterruptScope&&) = delete;
  SQLiteInterruptScope(const SQLiteInterruptScope&) = delete;
  SQLiteInterruptScope& operator=(const SQLiteInterruptScope&) = delete;
  ~SQLiteInterruptScope();

  // Whether a write transaction has committed on the connection since this scope began: from
  // then on nothing of the caller's work is stopped, and a failure is no cancellation's doing.
  bool writeCommitted() const noexcept;

 private:
  friend class SQLiteConnection;
  explicit SQLiteInterruptScope(SQLiteConnection& connection) : connection_(&connection) {}

  SQLiteConnection* connection_;  // null once moved from
};

// One open SQLCipher connection, keyed unless it was opened with openPlaintext. Not copyable or
// movable.
//
// Thread-safety: every statement runs under one recursive lock (prepare through finalize), and a
// write transaction or read snapshot holds it for its whole bracket, so statements of one bracket
// never interleave with another caller's on the same connection. Other connections are
// coordinated only by SQLite (WAL, busy timeout, the busy error).
//
// Failures: every operation throws ConversationStoreError: databaseBusy when SQLite's primary
// result code is 5 or 6, otherwise unavailable with `sqliteErrorMessage(code)`.
class SQLiteConnection {
 public:
  // Opens the file at `path` (read-only, or read-write creating it) and keys it with `key`, handed
  // to SQLCipher as it is: the raw database-key bytes as the passphrase, or SQLCipher's raw-key
  // text x'<64 hex digits>' of an already derived page key (see DerivedKeyCache). Throws
  // databaseBusy, or unavailable with "Conversation memory could not be opened." (also, without
  // waiting, for a FIFO, socket, device or folder at `path`) / "Conversation memory could not be
  // unlocked.". A wrong key does not fail here: the first statement that reads the file fails
  // with "Conversation memory is damaged.". No pragma is issued.
  SQLiteConnection(const std::filesystem::path& path, bool readOnly, std::string_view key);
  // Opens the existing file at `path` read-write without keying it (never creating it): for a
  // database that is still a plaintext SQLite file. Throws databaseBusy, or unavailable
  // "Conversation memory could not be opened." (also, without waiting, for a FIFO, socket, device
  // or folder at `path`). No pragma is issued.
  static std::unique_ptr<SQLiteConnection> openPlaintext(const std::filesystem::path& path);
  // A private, unkeyed database in memory, for what SQLite offers only through a connection (its
  // full-text tokenizers). Throws unavailable ("Conversation memory could not be opened.").
  static std::unique_ptr<SQLiteConnection> openInMemory();
  ~SQLiteConnection();
  SQLiteConnection(const SQLiteConnection&) = delete;
  SQLiteConnection& operator=(const SQLiteConnection&) = delete;

  // Runs one statement to completion, discarding any rows.
  void execute(std::string_view sql, const SQLiteBindings& bindings = {});
  // Runs one statement and returns all its rows (no partial result on failure).
  std::vector<SQLiteRow> query(std::string_view sql, const SQLiteBindings& bindings = {});
  // Compiles one statement and binds `bindings` to ?1, ?2, ...; the statement holds the lock
  // until it is destroyed. A text without any statement fails with "Conversation memory is
  // unavailable.".
  SQLiteStatement prepare(std::string_view sql, const SQLiteBindings& bindings = {});

  // Keys the attached database `schema` with `key`, handed to SQLCipher as the constructor hands
  // its key, so that the key never appears in SQL text (attach it with an empty KEY first).
  // Throws databaseBusy, or unavailable "Conversation memory could not be unlocked.".
  void keyAttachedDatabase(std::string_view schema, std::string_view key);

  // Reads the schema once, which makes SQLCipher decrypt the first page with the key, and returns
  // SQLite's primary result code: SQLITE_OK, SQLITE_NOTADB when the key does not fit the file, or
  // whatever else stopped the read (busy, I/O, corrupt). Writes nothing. Never throws.
  int checkKey() noexcept;

  // The user-facing sentence for a (primary or extended) result code other than busy/locked.
  static std::string sqliteErrorMessage(int resultCode);
  // The error the result-code rule gives for `resultCode`.
  static ConversationStoreError errorForResultCode(int resultCode);

  // Reads up to `size` bytes from the start of the database file at `path` (fewer when the file
  // is shorter) through SQLite's own file layer, never through a descriptor of ours: closing any
  // descriptor of a file drops every POSIX lock the process holds on it, SQLite's included, while
  // other connections of this process may be inside a transaction on that file. SQLite's layer
  // keeps such a descriptor open until those locks are released. Throws platform::FileSystemError:
  // ENOENT when nothing stands at `path`, EINVAL when it is not a regular file (found with stat,
  // without opening it, so a FIFO cannot hang the caller), EIO when it cannot be opened or read.
  // Thread-safe.
  static std::string readDatabaseFileStart(const std::filesystem::path& path, std::size_t size);

  // Until the returned scope ends, every statement on this connection asks `shouldStop` before
  // each step and, while a step runs, every kInterruptCheckInstructions instructions of SQLite's
  // virtual machine; once it answers true the statement stops with SQLITE_INTERRUPT and throws
  // unavailable "The operation was cancelled.". A write statement stopped that way takes its
  // transaction with it (SQLite rolls it back); the brackets' own cleanup (ROLLBACK, ROLLBACK TO,
  // RELEASE) is never stopped, so a write transaction stopped anywhere before its COMMIT is
  // rolled back whole. The check is asked once more right before COMMIT (true there rolls the
  // write back too), and the COMMIT itself is never stopped: the caller always knows whether the
  // change landed. Once a write transaction has committed the check is no longer asked until the
  // scope ends, so whatever follows the write (reading it back, say) runs to its end; the scope
  // tells that this happened (SQLiteInterruptScope::writeCommitted).
  //
  // `shouldStop` runs on whichever thread runs a statement, while that thread holds the lock; it
  // must be cheap, thread-safe and must not throw (a throw counts as false). One scope at a time:
  // a second one while the first lives throws std::logic_error. Waits for a statement running on
  // another thread to finish.
  [[nodiscard]] SQLiteInterruptScope interruptWhen(std::function<bool()> shouldStop);
  // How many virtual-machine instructions a statement runs between two calls of the check.
  static constexpr int kInterruptCheckInstructions = 100;

  bool isReadOnly() const { return readOnly_; }
  std::recursive_mutex& lock() { return mutex_; }
  // The raw handle, for the few calls this class does not wrap. Use it only while holding `lock()`.
  sqlite3* handle() const { return handle_.get(); }

  // Runs `body` inside "BEGIN IMMEDIATE" ... "COMMIT" and returns (a copy of) what it returns. A read-only
  // connection refuses before anything runs with unavailable "Conversation memory is
  // read-only.". If the body throws (anything), the interrupt check asks to stop right before
  // COMMIT, or COMMIT fails, "ROLLBACK" runs, a failure of the ROLLBACK itself is dropped, and
  // the first error is rethrown. The lock is held from before BEGIN until after COMMIT or
  // ROLLBACK.
  template <class Body>
  std::decay_t<std::invoke_result_t<Body&>> writeTransaction(Body&& body);

  // Runs `read` inside "SAVEPOINT read_snapshot" ... "RELEASE read_snapshot" so that everything
  // it reads comes from one state of the database, and returns what it returns. On failure of
  // the read or the RELEASE, "ROLLBACK TO read_snapshot" and "RELEASE read_snapshot" run, their
  // failures are dropped, and the first error is rethrown. Nests inside a write transaction.
  template <class Read>
  std::decay_t<std::invoke_result_t<Read&>> readSnapshot(Read&& read);

 private:
  friend class SQLiteStatement;
  friend class SQLiteInterruptScope;
  enum class Access { readOnly, readWrite, readWriteCreate, inMemory };
  struct Closer {
    void operator()(sqlite3* handle) const noexcept;
  };
  // Opens with `access` and keys the connection with `key` unless it is absent.
  SQLiteConnection(const std::filesystem::path& path, Access access, std::optional<std::string_view> key);
  // Runs `sql` with the interrupt check set aside: for the statements that must never be stopped
  // halfway (COMMIT, the brackets' cleanup).
  void executeUnstoppable(std::string_view sql);
  // Runs `sql` unstoppable and drops any failure: for the cleanup statements of the brackets.
  void executeQuietly(std::string_view sql) noexcept;
  // The interrupt check's last word, then COMMIT, which it never stops.
  void commit();
  sqlite3_stmt* prepareLocked(std::string_view sql, const SQLiteBindings& bindings);
  // Whether the interrupt check asks the running statement to stop. Call it holding the lock.
  bool stopRequested() noexcept;
  static int progressCallback(void* connection) noexcept;
  void removeInterruptCheck() noexcept;

  std::recursive_mutex mutex_;
  bool readOnly_;
  std::unique_ptr<sqlite3, Closer> handle_;
  // State below is protected by mutex_.
  std::function<bool()> shouldStop_;
  // A statement that must run to its end is running; the check is set aside meanwhile.
  bool unstoppable_ = false;
  // A write transaction committed while the check was in place; it disarms the check.
  bool committedUnderCheck_ = false;
};

template <class Body>
std::decay_t<std::invoke_result_t<Body&>> SQLiteConnection::writeTransaction(Body&& body) {
  if (readOnly_) {
    throw ConversationStoreError::unavailable("Conversation memory is read-only.");
  }
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  execute("BEGIN IMMEDIATE");
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<Body&>>) {
      body();
      commit();
    } else {
      auto result = body();
      commit();
      return result;
    }
  } catch (...) {
    executeQuietly("ROLLBACK");
    throw;
  }
}

template <class Read>
std::decay_t<std::invoke_result_t<Read&>> SQLiteConnection::readSnapshot(Read&& read) {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  execute("SAVEPOINT read_snapshot");
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<Read&>>) {
      read();
      execute("RELEASE read_snapshot");
    } else {
      auto result = read();
      execute("RELEASE read_snapshot");
      return result;
    }
  } catch (...) {
    executeQuietly("ROLLBACK TO read_snapshot");
    executeQuietly("RELEASE read_snapshot");
    throw;
  }
}

}  // namespace tavro::memory
