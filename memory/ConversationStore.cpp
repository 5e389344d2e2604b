// Opening a ConversationStore: location, key, and the read-write and read-only sequences.

#include "memory/ConversationStore.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>

#include "memory/AttachmentSealing.h"
#include "memory/DatabaseKeyProvider.h"
#include "memory/DerivedKeyCache.h"
#include "memory/PlaintextDatabaseMove.h"
#include "platform/Files.h"
#include "platform/Paths.h"

namespace tavro::memory {

namespace {

namespace fs = std::filesystem;

// The longest a read-write opener waits for another one, as SQLite waits for a busy database.
constexpr std::chrono::milliseconds kBusyTimeout{5000};

void setModeIfPresent(const fs::path& path, mode_t mode) {
  // A "-shm" or "-wal" can vanish between a check and the call; only a file that is there counts.
  if (::chmod(path.c_str(), mode) != 0 && errno != ENOENT) throw platform::FileSystemError("chmod", path, errno);
}

// The salt SQLCipher keeps in the clear at the start of an encrypted file. Nothing when there is
// no regular file of at least that size (a new database gets its salt when SQLite creates it) or
// it cannot be read: the passphrase then keys the connection and SQLite reports what is wrong.
std::optional<std::string> fileSalt(const fs::path& path) {
  try {
    platform::FileDescriptor fd = platform::openRegularFileForReading(path);
    std::string salt(DerivedKeyCache::kSaltBytes, '\0');
    std::size_t filled = 0;
    while (filled < salt.size()) {
      const ssize_t count = ::pread(fd.get(), salt.data() + filled, salt.size() - filled, static_cast<off_t>(filled));
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) return std::nullopt;
      filled += static_cast<std::size_t>(count);
    }
    return salt;
  } catch (const platform::FileSystemError&) {
    return std::nullopt;
  }
}

// Every tool call opens its own store, and keying with the passphrase makes SQLCipher derive the
// page key afresh each time (~150 ms). An existing file is keyed instead with the page key derived
// once per process for this key and the file's salt. Should the file refuse it (a stale entry),
// or should the check not get through for any other reason, the connection is opened again with
// the passphrase, exactly as without the cache, so whatever is reported is what the passphrase
// meets: a wrong page key is never reported as damage.
std::unique_ptr<SQLiteConnection> openConnection(const fs::path& path, bool readOnly, const std::string& key) {
  if (const std::optional<std::string> salt = fileSalt(path)) {
    DerivedKeyCache& cache = DerivedKeyCache::shared();
    if (std::optional<SecretBytes> rawKey = cache.rawKey(key, *salt)) {
      auto connection = std::make_unique<SQLiteConnection>(path, readOnly, rawKey->view());
      // SQLCipher holds its own copy now.
      rawKey.reset();
      const int check = connection->checkKey();
      if (check == SQLITE_OK) return connection;
      if (check == SQLITE_NOTADB) cache.forget(key, *salt);
    }
  }
  return std::make_unique<SQLiteConnection>(path, readOnly, key);
}

}  // namespace

ConversationStore::ConversationStore(fs::path databaseURL, bool readOnly, std::string databaseKey)
    : databaseURL_(std::move(databaseURL)),
      connection_(openConnection(databaseURL_, readOnly, databaseKey)),
      readOnly_(readOnly),
      databaseKey_(std::move(databaseKey)) {}

ConversationStore::~ConversationStore() = default;

fs::path ConversationStore::defaultApplicationSupportDirectory() {
  return platform::applicationSupportDirectory() / "Tavro";
}

fs::path ConversationStore::defaultDatabaseURL() { return defaultApplicationSupportDirectory() / "conversations.sqlite3"; }

std::unique_ptr<ConversationStore> ConversationStore::open(std::optional<fs::path> databaseURL, bool readOnly) {
  DatabaseKeyProvider keyProvider;
  std::string key = keyProvider.loadOrCreateKey();
  return open(std::move(databaseURL), readOnly, std::move(key));
}

std::unique_ptr<ConversationStore> ConversationStore::open(std::optional<fs::path> databaseURL, bool readOnly,
                                                           std::string databaseKey) {
  // The neighbouring files (move, attachments, marker) are found from the folder of this path.
  const fs::path location = fs::absolute(databaseURL ? *databaseURL : defaultDatabaseURL());

  // Declared before the store, so a failed open closes the connection before unlocking.
  std::optional<PlaintextDatabaseMove::OpenerLock> openerLock;
  if (!readOnly) {
    prepareDatabaseDirectory(location);
    openerLock.emplace(location, kBusyTimeout);
    PlaintextDatabaseMove::migratePlaintextDatabaseIfNeeded(location, databaseKey);
  }

  std::unique_ptr<ConversationStore> store(new ConversationStore(location, readOnly, std::move(databaseKey)));
  if (readOnly) {
    // query_only first, so nothing that follows can write.
    store->connection_->execute("PRAGMA query_only = ON");
    store->connection_->execute("PRAGMA busy_timeout = 5000");
    store->checkReaderCompatibility();
  } else {
    store->applyWritePragmas();
    // From here on the file is in WAL mode, where the busy timeout covers every wait.
    openerLock.reset();
    store->migrateInTransaction();
    AttachmentSealing::encryptStoredAttachmentsIfNeeded(location.parent_path(), store->databaseKey_);
    protectDatabaseFiles(location);
  }
  return store;
}

void ConversationStore::prepareDatabaseDirectory(const fs::path& databaseURL) {
  const fs::path folder = databaseURL.parent_path();
  platform::createDirectories(folder, 0700);
  // An existing folder is restricted too.
  if (::chmod(folder.c_str(), 0700) != 0) throw platform::FileSystemError("chmod", folder, errno);
}

void ConversationStore::applyWritePragmas() {
  connection_->execute("PRAGMA busy_timeout = 5000");
  connection_->execute("PRAGMA journal_mode = WAL");
  connection_->execute("PRAGMA foreign_keys = ON");
  connection_->execute("PRAGMA synchronous = FULL");
}

void ConversationStore::migrateInTransaction() {
  connection_->writeTransaction([this] { migrate(); });
}

void ConversationStore::protectDatabaseFiles(const fs::path& databaseURL) {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    fs::path path = databaseURL;
    path += suffix;
    setModeIfPresent(path, 0600);
  }
}

}  // namespace tavro::memory
