/*
 * Tests the cache that turns a database passphrase and the file's salt into a page key, through
 * full stores and bare connections on one encrypted file per test. Each test builds the file with
 * `createDatabase`, which closes its store before the checks begin, and reads the file's leading
 * salt bytes straight from disk. `derivations()` reads the shared cache's derivation counter, so a
 * test can tell a cache hit from a fresh derivation by how much the counter rose. The last test
 * redirects standard error and then searches every file under the home root for the page key in
 * raw and hex form.
 */
#include "memory/DerivedKeyCache.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "memory/ConversationStore.h"
#include "memory/SQLiteConnection.h"
#include "tests/memory/StoreFixture.h"

namespace tavro::memory {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as bytes; the istreambuf iterator pair copies everything, including NUL
// bytes.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The leading kSaltBytes of the database file, which is the salt the cache is keyed by.
std::string saltOf(const fs::path& path) { return readFile(path).substr(0, DerivedKeyCache::kSaltBytes); }

// Ordered by row_id, so the result follows insertion order and can be compared with `ids_`
// directly.
std::vector<std::string> conversationIDs(SQLiteConnection& connection) {
  std::vector<std::string> ids;
  for (const auto& row : connection.query("SELECT id FROM conversations ORDER BY row_id")) {
    ids.push_back(*row.at("id").asText());
  }
  return ids;
}

// Two characters per byte, high nibble first, taken from `digits`, so the table picks the case:
// byte 0xA3 with the lower-case table gives "a3".
std::string hex(std::string_view bytes, const char* digits) {
  std::string text;
  for (unsigned char byte : bytes) {
    text += digits[byte >> 4];
    text += digits[byte & 0x0F];
  }
  return text;
}

// Sends standard error (where SQLCipher would log) to a file for the life of the object.
class StandardErrorCapture {
 public:
  // `saved_` duplicates the current standard error before the redirect so the destructor can put
  // it back.
  explicit StandardErrorCapture(const fs::path& file) : saved_(::dup(STDERR_FILENO)) {
    // Flushes first so output buffered before the capture still goes to the old target.
    std::fflush(stderr);
    std::FILE* sink = std::fopen(file.c_str(), "w");
    ::dup2(::fileno(sink), STDERR_FILENO);
    // Closing the stream is harmless because STDERR_FILENO now holds its own duplicate of the
    // file's descriptor.
    std::fclose(sink);
  }
  ~StandardErrorCapture() {
    // Flushes again so everything written during the capture lands in the file before descriptor 2
    // is restored.
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

class DerivedKeyCacheTest : public test::StoreFixture {
 protected:
  const std::vector<std::string> ids_{"c1", "c2"};

  // A database holding `ids`, every connection to it closed again.
  void createDatabase(const std::vector<std::string>& ids) {
    // The store is destroyed when this function returns, so its connection is closed before the
    // test goes on.
    auto store = openStore();
    for (const std::string& id : ids) insertConversation(*store, {.id = id, .body = "body of " + id});
  }
  std::vector<std::string> openAndList(bool readOnly) { return conversationIDs(openStore(readOnly)->connection()); }
  static std::uint64_t derivations() { return DerivedKeyCache::shared().derivationCount(); }
};

// The raw key must open the file exactly as the passphrase does, and a wrong raw key must fail
// with the same error a wrong passphrase gives.
TEST_F(DerivedKeyCacheTest, RawKeyReadsWhatThePassphraseReadsAndAWrongOneIsRefusedLikeAWrongPassphrase) {
  createDatabase(ids_);
  const std::string key = databaseKey();
  std::optional<SecretBytes> rawKey = DerivedKeyCache::shared().rawKey(key, saltOf(databasePath()));
  ASSERT_TRUE(rawKey);
  const std::string text(rawKey->view());
  // SQLCipher takes anything but exactly this shape as a passphrase and derives from it.
  ASSERT_EQ(text.size(), 67u);
  EXPECT_EQ(text.substr(0, 2), "x'");
  EXPECT_EQ(text.back(), '\'');
  // The 64 characters between the quotes must all be hex digits: 2 + 64 + 1 = 67.
  EXPECT_TRUE(std::all_of(text.begin() + 2, text.end() - 1, [](unsigned char c) { return std::isxdigit(c); }));

  SQLiteConnection withPassphrase(databasePath(), /*readOnly=*/true, key);
  SQLiteConnection withRawKey(databasePath(), /*readOnly=*/true, text);
  EXPECT_EQ(withRawKey.checkKey(), SQLITE_OK);
  EXPECT_EQ(conversationIDs(withRawKey), ids_);
  EXPECT_EQ(conversationIDs(withPassphrase), ids_);

  std::string wrong = text;
  // Changes the first hex digit, to '1' if it was '0' and to '0' otherwise, so the key always
  // differs from the right one.
  wrong[2] = wrong[2] == '0' ? '1' : '0';
  SQLiteConnection withWrongKey(databasePath(), /*readOnly=*/true, wrong);
  EXPECT_EQ(withWrongKey.checkKey(), SQLITE_NOTADB);
  try {
    conversationIDs(withWrongKey);
    FAIL() << "read with a wrong page key";
  } catch (const ConversationStoreError& error) {
    EXPECT_EQ(error, ConversationStoreError::unavailable("Conversation memory is damaged."));
  }
}

// Eight concurrent read-only opens must between them raise the derivation counter by exactly one,
// and later opens in either mode must reuse that key.
TEST_F(DerivedKeyCacheTest, OpensOfOneFileDeriveItsKeyOnceAcrossThreadsAndModes) {
  createDatabase(ids_);
  const std::uint64_t before = derivations();
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // Failures are counted instead of asserted, because gtest assertions made on other threads are
    // not relied on here.
    threads.emplace_back([&] {
      try {
        auto store = ConversationStore::open(std::nullopt, /*readOnly=*/true);
        if (conversationIDs(store->connection()) != ids_) ++failures;
      } catch (...) {
        ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(derivations(), before + 1);
  for (bool readOnly : {false, true, false}) EXPECT_EQ(openAndList(readOnly), ids_);
  EXPECT_EQ(derivations(), before + 1);
}

TEST_F(DerivedKeyCacheTest, RefusedCachedKeyFallsBackToThePassphraseInsteadOfReportingDamage) {
  createDatabase(ids_);
  const std::string key = databaseKey();
  const std::string salt = saltOf(databasePath());
  for (bool readOnly : {true, false}) {
    SCOPED_TRACE(readOnly);
    // The bogus key is stored again on each pass so that both the read-only and the writable open
    // meet it.
    DerivedKeyCache::shared().storeForTesting(key, salt, std::string(DerivedKeyCache::kKeyBytes, '\x5a'));
    EXPECT_EQ(openAndList(readOnly), ids_);
  }
  // The refused entry is gone: the next open derives the right key, and the one after uses it.
  const std::uint64_t before = derivations();
  EXPECT_EQ(openAndList(true), ids_);
  EXPECT_EQ(openAndList(true), ids_);
  EXPECT_EQ(derivations(), before + 1);
}

// The cache is keyed by salt as well as passphrase, so a file replaced under the same path with
// the same passphrase must cause a fresh derivation.
TEST_F(DerivedKeyCacheTest, ReplacedFileWithANewSaltIsOpenedWithAKeyOfItsOwn) {
  createDatabase({"old"});
  EXPECT_EQ(openAndList(true), std::vector<std::string>{"old"});
  const std::string oldSalt = saltOf(databasePath());

  // Another database with the same key moved over the first, as a restore would.
  const fs::path other = home_.root() / "other.sqlite3";
  {
    auto store = ConversationStore::open(other, /*readOnly=*/false, databaseKey());
    insertConversation(*store, {.id = "new", .body = "body of new"});
  }
  // The old WAL and shared-memory files are removed so the renamed file is not read with the first
  // database's journal.
  for (const char* suffix : {"-wal", "-shm"}) fs::remove(databasePath().string() + suffix);
  fs::rename(other, databasePath());
  ASSERT_NE(saltOf(databasePath()), oldSalt);

  const std::uint64_t before = derivations();
  EXPECT_EQ(openAndList(true), std::vector<std::string>{"new"});
  EXPECT_EQ(derivations(), before + 1) << "the old file's key was tried on the new file";
  EXPECT_EQ(openAndList(false), std::vector<std::string>{"new"});
  EXPECT_EQ(derivations(), before + 1);
}

TEST_F(DerivedKeyCacheTest, NoPageKeyReachesAFileALogOrAnError) {
  createDatabase(ids_);
  const std::string key = databaseKey();
  const std::string salt = saltOf(databasePath());
  // Derived directly, not through the cache, so this key can be searched for without relying on
  // what the cache holds.
  const std::string pageKey(DerivedKeyCache::deriveKey(key, salt)->view());
  const fs::path log = home_.root() / "stderr.log";
  std::string errors;
  {
    StandardErrorCapture capture(log);
    openAndList(true);
    openAndList(false);
    // The fallback path, then a key that does not fit the file at all.
    DerivedKeyCache::shared().storeForTesting(key, salt, std::string(DerivedKeyCache::kKeyBytes, '\x5a'));
    openAndList(true);
    try {
      ConversationStore::open(std::nullopt, /*readOnly=*/true, std::string(32, 'w'));
    } catch (const std::exception& error) {
      errors = error.what();
    }
  }
  EXPECT_EQ(errors, "Conversation memory is damaged.");

  // The key is looked for as raw bytes and as lower- and upper-case hex, the forms a log line or a
  // key file could take.
  const std::vector<std::string> forms = {pageKey, hex(pageKey, "0123456789abcdef"), hex(pageKey, "0123456789ABCDEF")};
  int files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(home_.root())) {
    if (!entry.is_regular_file()) continue;
    ++files;
    const std::string content = readFile(entry.path());
    for (const std::string& form : forms) {
      EXPECT_EQ(content.find(form), std::string::npos) << entry.path();
    }
  }
  // At least three regular files must have been searched, so an empty or wrong directory cannot
  // pass by having nothing to find.
  EXPECT_GE(files, 3) << "the database, its key and the captured log were searched";
}

}  // namespace
}  // namespace tavro::memory
