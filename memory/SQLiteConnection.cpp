#include "memory/SQLiteConnection.h"

#include <sqlite3.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <stdexcept>
#include <utility>

#include "platform/Files.h"

namespace tavro::memory {

namespace {

bool isBusyOrLocked(int resultCode) {
  int primary = resultCode & 0xFF;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

[[noreturn]] void failWith(int resultCode) { throw SQLiteConnection::errorForResultCode(resultCode); }

// SQLite opens the file blocking, so a FIFO at the path would hang the open (and every later one)
// until some writer came along. Only a regular file, or nothing (a read-write open creates it),
// goes on to SQLite; a file that cannot be opened here is left to SQLite to report as it always did.
// Checked with stat rather than by opening the file: closing a descriptor of ours would drop the
// POSIX locks other connections of this process hold on the database.
void refuseSpecialFile(const std::filesystem::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
    throw ConversationStoreError::unavailable("Conversation memory could not be opened.");
  }
}

void failUnlessKeyed(int resultCode) {
  if (resultCode == SQLITE_OK) return;
  if (isBusyOrLocked(resultCode)) throw ConversationStoreError::databaseBusy();
  throw ConversationStoreError::unavailable("Conversation memory could not be unlocked.");
}

SQLiteValue columnValue(sqlite3_stmt* statement, int index) {
  switch (sqlite3_column_type(statement, index)) {
    case SQLITE_INTEGER:
      return SQLiteValue(static_cast<std::int64_t>(sqlite3_column_int64(statement, index)));
    case SQLITE_FLOAT:
      return SQLiteValue(sqlite3_column_double(statement, index));
    case SQLITE_TEXT: {
      // Read with the byte count, so a text holding U+0000 comes back whole.
      const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement, index));
      int length = sqlite3_column_bytes(statement, index);
      return SQLiteValue(std::string(bytes ? bytes : "", bytes ? static_cast<std::size_t>(length) : 0));
    }
    default:  // SQLITE_BLOB and SQLITE_NULL: the store keeps no blobs
      return SQLiteValue();
  }
}

SQLiteRow currentRow(sqlite3_stmt* statement) {
  SQLiteRow row;
  int count = sqlite3_column_count(statement);
  for (int index = 0; index < count; ++index) {
    const char* name = sqlite3_column_name(statement, index);
    row.insert_or_assign(std::string(name ? name : ""), columnValue(statement, index));
  }
  return row;
}

// Binds every value; the first failing bind stops and throws (the caller finalizes).
void bindAll(sqlite3_stmt* statement, const SQLiteBindings& bindings) {
  int position = 1;
  for (const SQLiteValue& value : bindings) {
    int rc = SQLITE_OK;
    switch (value.kind()) {
      case SQLiteValue::Kind::integer:
        rc = sqlite3_bind_int64(statement, position, *value.asInteger());
        break;
      case SQLiteValue::Kind::real:
        rc = sqlite3_bind_double(statement, position, *value.asReal());
        break;
      case SQLiteValue::Kind::text: {
        // An explicit byte count: a NUL-terminated bind would silently cut the text at U+0000.
        const std::string& text = *value.asText();
        rc = sqlite3_bind_text64(statement, position, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        break;
      }
      case SQLiteValue::Kind::null:
        rc = sqlite3_bind_null(statement, position);
        break;
    }
    if (rc != SQLITE_OK) failWith(rc);
    ++position;
  }
}

}  // namespace

// --- SQLiteValue ---

SQLiteValue::SQLiteValue(const std::optional<std::string>& value) {
  if (value) value_ = *value;
}

SQLiteValue::SQLiteValue(const std::optional<std::int64_t>& value) {
  if (value) value_ = *value;
}

SQLiteValue::Kind SQLiteValue::kind() const {
  switch (value_.index()) {
    case 1:
      return Kind::integer;
    case 2:
      return Kind::real;
    case 3:
      return Kind::text;
    default:
      return Kind::null;
  }
}

std::optional<std::int64_t> SQLiteValue::asInteger() const {
  if (const auto* value = std::get_if<std::int64_t>(&value_)) return *value;
  return std::nullopt;
}

std::optional<double> SQLiteValue::asReal() const {
  if (const auto* value = std::get_if<double>(&value_)) return *value;
  return std::nullopt;
}

const std::string* SQLiteValue::asText() const { return std::get_if<std::string>(&value_); }

const SQLiteValue* columnValue(const SQLiteRow& row, const char* name) {
  const auto it = row.find(name);
  return it == row.end() ? nullptr : &it->second;
}

std::optional<std::int64_t> integerColumn(const SQLiteRow& row, const char* name) {
  const SQLiteValue* value = columnValue(row, name);
  return value == nullptr ? std::nullopt : value->asInteger();
}

const std::string* textColumn(const SQLiteRow& row, const char* name) {
  const SQLiteValue* value = columnValue(row, name);
  return value == nullptr ? nullptr : value->asText();
}

// --- SQLiteStatement ---

void SQLiteStatement::Finalizer::operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }

SQLiteStatement::SQLiteStatement(std::unique_lock<std::recursive_mutex> lock, SQLiteConnection& connection,
                                 sqlite3_stmt* statement)
    : lock_(std::move(lock)), connection_(&connection), statement_(statement) {}

SQLiteStatement& SQLiteStatement::operator=(SQLiteStatement&& other) noexcept {
  if (this != &other) {
    statement_.reset();  // finalize while our lock is still held
    lock_ = std::move(other.lock_);
    connection_ = other.connection_;
    statement_ = std::move(other.statement_);
  }
  return *this;
}

bool SQLiteStatement::step() {
  // SQLite asks the check only every so many instructions, so a short statement would run to its
  // end; asking before each step also stops a write between its statements, before its COMMIT.
  if (connection_->stopRequested()) failWith(SQLITE_INTERRUPT);
  int rc = sqlite3_step(statement_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  failWith(rc);
}

void SQLiteStatement::run() {
  while (step()) {
  }
}

SQLiteRow SQLiteStatement::row() const { return currentRow(statement_.get()); }

void SQLiteStatement::rebind(const SQLiteBindings& bindings) {
  // The result of reset repeats the last step's error, which was already reported.
  sqlite3_reset(statement_.get());
  sqlite3_clear_bindings(statement_.get());
  bindAll(statement_.get(), bindings);
}

// --- SQLiteConnection ---

void SQLiteConnection::Closer::operator()(sqlite3* handle) const noexcept { sqlite3_close(handle); }

SQLiteConnection::SQLiteConnection(const std::filesystem::path& path, bool readOnly, std::string_view key)
    : SQLiteConnection(path, readOnly ? Access::readOnly : Access::readWriteCreate, key) {}

std::unique_ptr<SQLiteConnection> SQLiteConnection::openPlaintext(const std::filesystem::path& path) {
  return std::unique_ptr<SQLiteConnection>(new SQLiteConnection(path, Access::readWrite, std::nullopt));
}

std::unique_ptr<SQLiteConnection> SQLiteConnection::openInMemory() {
  return std::unique_ptr<SQLiteConnection>(new SQLiteConnection(":memory:", Access::inMemory, std::nullopt));
}

SQLiteConnection::SQLiteConnection(const std::filesystem::path& path, Access access,
                                   std::optional<std::string_view> key)
    : readOnly_(access == Access::readOnly) {
  if (access != Access::inMemory) refuseSpecialFile(path);
  int flags = SQLITE_OPEN_FULLMUTEX;
  switch (access) {
    case Access::readOnly:
      flags |= SQLITE_OPEN_READONLY;
      break;
    case Access::readWrite:
      flags |= SQLITE_OPEN_READWRITE;
      break;
    case Access::readWriteCreate:
      flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
      break;
    case Access::inMemory:
      flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_MEMORY;
      break;
  }
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  std::unique_ptr<sqlite3, Closer> handle(raw);
  if (rc != SQLITE_OK || !handle) {
    if (isBusyOrLocked(rc)) throw ConversationStoreError::databaseBusy();
    throw ConversationStoreError::unavailable("Conversation memory could not be opened.");
  }
  if (key) {
    // The raw bytes are the passphrase; SQLCipher derives the page key from them.
    failUnlessKeyed(sqlite3_key(handle.get(), key->data(), static_cast<int>(key->size())));
  }
  sqlite3_extended_result_codes(handle.get(), 1);
  handle_ = std::move(handle);
}

SQLiteConnection::~SQLiteConnection() = default;

// --- The interrupt check ---

SQLiteInterruptScope::SQLiteInterruptScope(SQLiteInterruptScope&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)) {}

SQLiteInterruptScope::~SQLiteInterruptScope() {
  if (connection_ != nullptr) connection_->removeInterruptCheck();
}

bool SQLiteInterruptScope::writeCommitted() const noexcept {
  if (connection_ == nullptr) return false;
  std::lock_guard<std::recursive_mutex> guard(connection_->mutex_);
  return connection_->committedUnderCheck_;
}

SQLiteInterruptScope SQLiteConnection::interruptWhen(std::function<bool()> shouldStop) {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  if (shouldStop_) throw std::logic_error("the connection already has an interrupt check");
  shouldStop_ = std::move(shouldStop);
  if (!shouldStop_) shouldStop_ = [] { return false; };
  sqlite3_progress_handler(handle_.get(), kInterruptCheckInstructions, &SQLiteConnection::progressCallback, this);
  return SQLiteInterruptScope(*this);
}

void SQLiteConnection::removeInterruptCheck() noexcept {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  sqlite3_progress_handler(handle_.get(), 0, nullptr, nullptr);
  shouldStop_ = nullptr;
  committedUnderCheck_ = false;
}

bool SQLiteConnection::stopRequested() noexcept {
  // After a commit the caller's work has an outcome that stopping the rest would only hide.
  if (!shouldStop_ || unstoppable_ || committedUnderCheck_) return false;
  try {
    return shouldStop_();
  } catch (...) {
    return false;
  }
}

int SQLiteConnection::progressCallback(void* connection) noexcept {
  // Runs inside sqlite3_step, on the thread that stepped, which holds the lock.
  return static_cast<SQLiteConnection*>(connection)->stopRequested() ? 1 : 0;
}

void SQLiteConnection::keyAttachedDatabase(std::string_view schema, std::string_view key) {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  const std::string name(schema);
  failUnlessKeyed(sqlite3_key_v2(handle_.get(), name.c_str(), key.data(), static_cast<int>(key.size())));
}

int SQLiteConnection::checkKey() noexcept {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(handle_.get(), "SELECT count(*) FROM sqlite_master", -1, &raw, nullptr);
  std::unique_ptr<sqlite3_stmt, SQLiteStatement::Finalizer> statement(raw);
  if (rc == SQLITE_OK) rc = sqlite3_step(statement.get());
  if (rc == SQLITE_ROW || rc == SQLITE_DONE) rc = SQLITE_OK;
  return rc & 0xFF;
}

std::string SQLiteConnection::sqliteErrorMessage(int resultCode) {
  switch (resultCode & 0xFF) {
    case SQLITE_READONLY:
      return "Conversation memory is read-only.";
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return "Conversation memory is damaged.";
    case SQLITE_FULL:
      return "The disk is full; conversation memory could not be saved.";
    case SQLITE_CANTOPEN:
      return "Conversation memory could not be opened.";
    case SQLITE_CONSTRAINT:
      return "Conversation memory rejected an invalid state transition.";
    case SQLITE_INTERRUPT:  // only ever asked for through interruptWhen
      return "The operation was cancelled.";
    default:
      return "Conversation memory is unavailable.";
  }
}

ConversationStoreError SQLiteConnection::errorForResultCode(int resultCode) {
  if (isBusyOrLocked(resultCode)) return ConversationStoreError::databaseBusy();
  return ConversationStoreError::unavailable(sqliteErrorMessage(resultCode));
}

sqlite3_stmt* SQLiteConnection::prepareLocked(std::string_view sql, const SQLiteBindings& bindings) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(handle_.get(), sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  std::unique_ptr<sqlite3_stmt, SQLiteStatement::Finalizer> statement(raw);
  if (rc != SQLITE_OK) failWith(rc);
  if (!statement) throw ConversationStoreError::unavailable("Conversation memory is unavailable.");
  bindAll(statement.get(), bindings);
  return statement.release();
}

SQLiteStatement SQLiteConnection::prepare(std::string_view sql, const SQLiteBindings& bindings) {
  std::unique_lock<std::recursive_mutex> lock(mutex_);
  sqlite3_stmt* statement = prepareLocked(sql, bindings);
  return SQLiteStatement(std::move(lock), *this, statement);
}

void SQLiteConnection::execute(std::string_view sql, const SQLiteBindings& bindings) {
  prepare(sql, bindings).run();
}

std::vector<SQLiteRow> SQLiteConnection::query(std::string_view sql, const SQLiteBindings& bindings) {
  SQLiteStatement statement = prepare(sql, bindings);
  std::vector<SQLiteRow> rows;
  while (statement.step()) rows.push_back(statement.row());
  return rows;
}

void SQLiteConnection::executeUnstoppable(std::string_view sql) {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  const bool nested = std::exchange(unstoppable_, true);
  try {
    execute(sql);
  } catch (...) {
    unstoppable_ = nested;
    throw;
  }
  unstoppable_ = nested;
}

void SQLiteConnection::executeQuietly(std::string_view sql) noexcept {
  // A cancelled caller still needs its transaction or savepoint closed.
  try {
    executeUnstoppable(sql);
  } catch (...) {
    // The caller is already failing with an earlier error, which is the one worth reporting.
  }
}

void SQLiteConnection::commit() {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  // A cancellation that arrives by now still undoes the write. One that arrives during the COMMIT
  // must not stop it: an interrupted COMMIT would leave it unclear whether the change landed.
  if (stopRequested()) failWith(SQLITE_INTERRUPT);
  executeUnstoppable("COMMIT");
  if (shouldStop_) committedUnderCheck_ = true;
}

std::string SQLiteConnection::readDatabaseFileStart(const std::filesystem::path& path, std::size_t size) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) throw platform::FileSystemError("stat", path, errno);
  if (!S_ISREG(status.st_mode)) throw platform::FileSystemError("open", path, EINVAL);

  sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
  if (vfs == nullptr) throw platform::FileSystemError("open", path, EIO);
  // The file layer keeps a pointer to the name until the file is closed.
  const std::string name = path.string();
  auto storage = std::make_unique<unsigned char[]>(static_cast<std::size_t>(vfs->szOsFile));
  auto* file = reinterpret_cast<sqlite3_file*>(storage.get());
  int openedFlags = 0;
  const int opened = vfs->xOpen(vfs, name.c_str(), file, SQLITE_OPEN_READONLY | SQLITE_OPEN_MAIN_DB, &openedFlags);
  // A failed open may still have set up methods that must run their close.
  struct Closer {
    sqlite3_file* file;
    ~Closer() {
      if (file->pMethods != nullptr) file->pMethods->xClose(file);
    }
  } closer{file};
  if (opened != SQLITE_OK) throw platform::FileSystemError("open", path, EIO);

  sqlite3_int64 fileSize = 0;
  if (file->pMethods->xFileSize(file, &fileSize) != SQLITE_OK) throw platform::FileSystemError("read", path, EIO);
  std::string bytes(std::min<std::size_t>(size, static_cast<std::size_t>(std::max<sqlite3_int64>(fileSize, 0))), '\0');
  if (!bytes.empty() && file->pMethods->xRead(file, bytes.data(), static_cast<int>(bytes.size()), 0) != SQLITE_OK) {
    throw platform::FileSystemError("read", path, EIO);
  }
  return bytes;
}

}  // namespace tavro::memory
