// Proves that the linked SQLite engine is the SQLCipher 4 build the store relies on, not the
// system sqlite3 or Debian's SQLCipher 3.
#include "tests/support/TempHome.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct CloseDatabase {
  // sqlite3_close_v2 defers the real close until the handle's statements are finalized, so the
  // deleter order does not matter.
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Database = std::unique_ptr<sqlite3, CloseDatabase>;

struct FinalizeStatement {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

// sqlite3_open_v2 usually returns a handle even when it fails, so the handle is wrapped before the
// check to make sure it gets closed; EXPECT lets the test go on and report later failures.
Database open(const fs::path& path) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  Database db(raw);
  EXPECT_EQ(rc, SQLITE_OK) << sqlite3_errstr(rc);
  return db;
}

Database openKeyed(const fs::path& path, const std::string& key) {
  Database db = open(path);
  // The key is passed as a pointer and a length, so an embedded NUL byte is part of the key. It is
  // set before any statement runs, because SQLCipher applies the key on the first access to the
  // file.
  EXPECT_EQ(sqlite3_key(db.get(), key.data(), static_cast<int>(key.size())), SQLITE_OK);
  return db;
}

// Runs `sql` and returns the first column of every row as text; the result code goes to `rc`.
std::vector<std::string> query(sqlite3* db, const std::string& sql, int* rc = nullptr) {
  std::vector<std::string> rows;
  sqlite3_stmt* raw = nullptr;
  // A length of -1 makes SQLite read the SQL up to its terminating NUL; if preparing fails, the
  // loop is skipped and the prepare error becomes the result.
  int result = sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr);
  Statement statement(raw);
  // Steps until SQLITE_DONE or an error code; each SQLITE_ROW adds one value, and a NULL value
  // becomes an empty string.
  while (result == SQLITE_OK || result == SQLITE_ROW) {
    result = sqlite3_step(statement.get());
    if (result == SQLITE_ROW) {
      const auto* text = sqlite3_column_text(statement.get(), 0);
      rows.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
    }
  }
  // SQLITE_DONE is reported as SQLITE_OK, so a caller gets SQLITE_OK for success and the raw code
  // for anything else.
  if (rc != nullptr) *rc = result == SQLITE_DONE ? SQLITE_OK : result;
  if (rc == nullptr) {
    // A failure counts against the test only when the caller did not ask for the code; the callers
    // that pass rc expect errors such as SQLITE_NOTADB.
    EXPECT_EQ(result, SQLITE_DONE) << sql << ": " << sqlite3_errmsg(db);
  }
  return rows;
}

std::string single(sqlite3* db, const std::string& sql) {
  const auto rows = query(db, sql);
  // No rows give an empty string, so a missing value fails the comparison instead of crashing.
  return rows.empty() ? std::string() : rows.front();
}

std::string keyBytes(unsigned char first) {
  std::string key(32, '\0');
  // Byte i is first + 7·i, so keyBytes(1) starts 1, 8, 15, 22, 29, and byte 5 (which would be 36)
  // is forced to 0.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<char>(first + i * 7);
  key[5] = '\0';  // raw bytes, NUL included: the length, not a terminator, ends the key
  return key;
}

class SQLCipherBuildTest : public ::testing::Test {
 protected:
  tavro::test::TempHome home_;
  // Declared after home_, so the temporary home exists before this path is built from it.
  fs::path path_ = home_.dataHome() / "dependency.sqlite3";
  // SQLite creates the database file but not its parent directories.
  void SetUp() override { fs::create_directories(home_.dataHome()); }
};

TEST_F(SQLCipherBuildTest, IsSQLCipher4WithMemoryTempStoreAndThreadSafety) {
  Database db = openKeyed(path_, keyBytes(1));
  // rfind with position 0 is a starts-with test, so any 4.x version passes.
  EXPECT_EQ(single(db.get(), "PRAGMA cipher_version").rfind("4.", 0), 0u);
  const auto options = query(db.get(), "PRAGMA compile_options");
  const std::set<std::string> set(options.begin(), options.end());
  // compile_options lists its entries without the SQLITE_ prefix; a value of 2 or 3 keeps
  // temporary tables in memory.
  EXPECT_TRUE(set.count("TEMP_STORE=2") || set.count("TEMP_STORE=3")) << "temporary files could spill plaintext";
  EXPECT_TRUE(set.count("THREADSAFE=1"));
  EXPECT_TRUE(set.count("ENABLE_FTS5"));
}

TEST_F(SQLCipherBuildTest, FTS5WithUnicode61AndBM25Works) {
  Database db = openKeyed(path_, keyBytes(1));
  query(db.get(), "CREATE VIRTUAL TABLE docs USING fts5(body, tokenize='unicode61')");
  query(db.get(),
        "INSERT INTO docs(rowid, body) VALUES (1, 'the budget meeting'), "
        "(2, 'Budget budget BUDGET review'), (3, 'caf\xC3\xA9 talk')");
  // Best match first: bm25 is lower for better matches.
  EXPECT_EQ(query(db.get(), "SELECT rowid FROM docs WHERE docs MATCH 'budget' ORDER BY bm25(docs)"),
            (std::vector<std::string>{"2", "1"}));
  // unicode61 folds case and, by default, diacritics.
  EXPECT_EQ(single(db.get(), "SELECT rowid FROM docs WHERE docs MATCH 'CAFE'"), "3");
}

TEST_F(SQLCipherBuildTest, RawKeyedDatabaseUsesVersion4DefaultsAndOpensOnlyWithItsKey) {
  {
    Database db = openKeyed(path_, keyBytes(1));
    EXPECT_EQ(single(db.get(), "PRAGMA cipher_page_size"), "4096");
    EXPECT_EQ(single(db.get(), "PRAGMA kdf_iter"), "256000");
    EXPECT_EQ(single(db.get(), "PRAGMA cipher_hmac_algorithm"), "HMAC_SHA512");
    EXPECT_EQ(single(db.get(), "PRAGMA cipher_kdf_algorithm"), "PBKDF2_HMAC_SHA512");
    // The scope closes the connection before the raw file is read below, so the table and row are
    // on disk.
    query(db.get(), "CREATE TABLE secrets(text TEXT)");
    query(db.get(), "INSERT INTO secrets VALUES ('private words')");
  }

  std::ifstream file(path_, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(file)), {});
  // An unencrypted SQLite file starts with "SQLite format 3"; here neither that header nor the
  // inserted text may appear in the bytes.
  EXPECT_NE(bytes.rfind("SQLite format 3", 0), 0u) << "the header must not be plaintext";
  EXPECT_EQ(bytes.find("private words"), std::string::npos);

  {
    Database db = openKeyed(path_, keyBytes(1));
    EXPECT_EQ(single(db.get(), "SELECT text FROM secrets"), "private words");
  }
  // The wrong keys are a different key, the right key one byte short, and its first five bytes
  // (everything before the NUL), which is what a reader stopping at a terminator would see.
  for (const std::string& wrong : {keyBytes(2), keyBytes(1).substr(0, 31), keyBytes(1).substr(0, 5)}) {
    Database db = openKeyed(path_, wrong);
    int rc = SQLITE_OK;
    query(db.get(), "SELECT count(*) FROM sqlite_master", &rc);
    // Decryption with the wrong key fails on the first read of the schema, which SQLite reports as
    // not a database.
    EXPECT_EQ(rc, SQLITE_NOTADB);
  }
  {
    // Without sqlite3_key, the encrypted header cannot be read as plain SQLite either.
    Database db = open(path_);  // no key at all
    int rc = SQLITE_OK;
    query(db.get(), "SELECT count(*) FROM sqlite_master", &rc);
    EXPECT_EQ(rc, SQLITE_NOTADB);
  }
}

// Points file descriptor 2 at a file for its lifetime, then puts the old one back.
class CapturedStderr {
 public:
  explicit CapturedStderr(const fs::path& file) : path_(file) {
    // Flushed first so anything already buffered for stderr goes to the old target, not into the
    // capture.
    fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    // The file is truncated so the capture starts empty, and O_CLOEXEC keeps the temporary
    // descriptor out of child processes.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // After dup2, descriptor 2 refers to the file, so the temporary descriptor can be closed
    // without losing the capture.
    dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~CapturedStderr() { restore(); }
  std::string finish() {
    // Restores before reading, so everything written to stderr has been flushed into the file.
    restore();
    std::ifstream in(path_, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }

 private:
  void restore() {
    // Setting saved_ to -1 makes this run once, so finish() followed by the destructor does not
    // restore twice.
    if (saved_ < 0) return;
    fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  fs::path path_;
  int saved_ = -1;
};

TEST_F(SQLCipherBuildTest, AWrongKeyWritesNothingToStandardError) {
  {
    Database db = openKeyed(path_, keyBytes(1));
    query(db.get(), "CREATE TABLE t(x)");
  }
  // Capturing starts after the setup connection is closed, so only the wrong-key attempt is
  // observed.
  CapturedStderr captured(home_.root() / "stderr.txt");
  {
    Database db = openKeyed(path_, keyBytes(9));
    int rc = SQLITE_OK;
    query(db.get(), "SELECT count(*) FROM t", &rc);
    EXPECT_EQ(rc, SQLITE_NOTADB);
  }
  // Not just SQLITE_NOTADB: the failed open must also print nothing to stderr.
  EXPECT_EQ(captured.finish(), "");
}

}  // namespace
