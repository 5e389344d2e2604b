#pragma once

// Shared by the memory tests (any of them may use it): a fresh temporary home per test, the
// store at its default location in that home, direct SQL inserts for setting up rows, checks on
// the full-text index, and a helper that runs code in a forked child process.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "memory/ConversationStore.h"
#include "tests/support/TempHome.h"

struct sqlite3;

namespace tavro::test {

class StoreFixture : public ::testing::Test {
 protected:
  // A conversation row as the store keeps it; the defaults make a stopped conversation.
  struct ConversationRow {
    std::string id;
    std::int64_t startedAtMS = 1'700'000'000'000;
    std::optional<std::int64_t> endedAtMS = 1'700'000'060'000;
    std::string status = "ready";
    std::string body;
    std::string audioSourceMode = "microphone";
  };

  // The default database location of the current environment (so a nested TempHome counts).
  static std::filesystem::path databasePath() { return memory::ConversationStore::defaultDatabaseURL(); }
  // Opens the default database (creating it when read-write).
  std::unique_ptr<memory::ConversationStore> openStore(bool readOnly = false);
  // The database key of this home (created on first use).
  static std::string databaseKey();
  // Inserts `row` with SQL, body_char_count from the body's scalars, and no full-text entry.
  // Returns its row_id.
  static std::int64_t insertConversation(memory::ConversationStore& store, const ConversationRow& row);
  // Ids of the conversations whose full-text entry matches `word`, in id order.
  static std::vector<std::string> ftsMatches(memory::ConversationStore& store, const std::string& word);
  // Expects the full-text index to hold exactly the stored body and note texts of every row that
  // is meant to have an entry (not recording, with a body or notes), and nothing else. Needs a
  // store opened read-write; changes nothing.
  static void expectIndexMatchesRows(memory::ConversationStore& store);

  TempHome home_;
};

// A database file built with raw SQL, as older versions of the app left it. Keyed with `key`, or
// plaintext when `key` is empty. Throws std::runtime_error on any SQLite failure.
class RawDatabase {
 public:
  RawDatabase(const std::filesystem::path& path, const std::string& key);
  ~RawDatabase();
  RawDatabase(const RawDatabase&) = delete;
  RawDatabase& operator=(const RawDatabase&) = delete;
  void exec(const std::string& sql);

 private:
  sqlite3* db_ = nullptr;
};

// Builds the schema a file had at `version` (1 to 9), with every version row from 1 up to it,
// from the old table definitions (not through the store's migrations). Seeds nothing.
void createLegacySchema(RawDatabase& db, int version);

// Runs `body` in a forked child and returns its exit status: what `body` returns, 100 when it
// throws. The child leaves with _exit, so no test machinery runs twice.
int runInChild(const std::function<int()>& body);

}  // namespace tavro::test
