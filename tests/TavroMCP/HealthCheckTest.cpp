/*
 * Tests the health check two ways: healthCheckLine formatted directly, and the built binary run
 * with --health-check against a conversation database that each case creates or damages. Every
 * binary case first makes a TempHome, then builds the encrypted database through
 * ConversationStore, then runs the binary, so the database and the key file all lie under that
 * temporary home. Each case checks exit status, standard output and standard error exactly. A
 * healthy database gives one JSON line and status 0. Failures give one sentence on standard error
 * and status 1. An unreadable schema also prints an error envelope on standard output.
 */
#include "TavroMCP/HealthCheck.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "TavroMCP/VersionString.h"
#include "memory/ConversationStore.h"
#include "platform/Json.h"
#include "tests/TavroMCP/BinaryRun.h"
#include "tests/support/TempHome.h"

namespace tavro::server {
namespace {

namespace fs = std::filesystem;
using memory::ConversationStore;
using test::runBinary;

// Writes the row with plain SQL rather than through store methods, so a case can set any status
// and body it likes. body_char_count is body.size(), a byte count, which equals the character
// count for the ASCII bodies used here. Both timestamps are the same fixed millisecond value.
void insertConversation(ConversationStore& store, const std::string& id, const std::string& status,
                        const std::string& body) {
  store.connection().execute(
      "INSERT INTO conversations (id, started_at_ms, status, audio_source_mode, body, body_char_count, "
      "last_persisted_at_ms) VALUES (?, ?, ?, 'microphone', ?, ?, ?)",
      {id, 1'700'000'000'000, status, body, static_cast<std::int64_t>(body.size()), 1'700'000'000'000});
}

// Creates the default encrypted database through a read-write open and lets `fill` change it.
void createDatabase(const std::function<void(ConversationStore&)>& fill = {}) {
  // std::nullopt opens the default database location, and false requests read-write so the schema
  // is created. The store is released when this function returns, which happens before any test
  // runs the binary.
  auto store = ConversationStore::open(std::nullopt, /*readOnly=*/false);
  if (fill) fill(*store);
}

// Builds the expectation with the same healthCheckLine and versionString the binary uses, plus the
// binary's trailing line feed. The binary cases therefore test the path through the binary, and
// LineHasSortedKeysAndEscapedSlashes tests the format.
std::string expectedLine(bool hasConversations) {
  return healthCheckLine(hasConversations, versionString()) + "\n";
}

// Keys come out in byte order, and "/" is written as "\/": the version "1.4/beta (212)" appears as
// "1.4\/beta (212)". Both schema versions are 10.
TEST(HealthCheckTest, LineHasSortedKeysAndEscapedSlashes) {
  const std::string expected =
      R"x({"has_conversations":true,"mcp_server_version":"1.4\/beta (212)","reader_schema_version":10,)x"
      R"("status":"ready","writer_schema_version":10})";
  EXPECT_EQ(healthCheckLine(true, "1.4/beta (212)"), expected);
}

// Only a non-empty body counts, whatever the status. Empty "ready" and "interrupted" rows give
// false, while a "recording" row with text gives true.
TEST(HealthCheckTest, ReportsWhetherAConversationWithATranscriptExists) {
  const struct {
    const char* name;
    std::function<void(ConversationStore&)> fill;
    bool hasConversations;
  } cases[] = {
      {"no conversations", {}, false},
      {"only empty transcripts",
       [](ConversationStore& store) {
         insertConversation(store, "A", "ready", "");
         insertConversation(store, "B", "interrupted", "");
       },
       false},
      {"one still recording with text",
       [](ConversationStore& store) {
         insertConversation(store, "A", "ready", "");
         insertConversation(store, "B", "recording", "Hello there.");
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh home per case, so no case sees the database of the one before.
    test::TempHome home;
    createDatabase(c.fill);
    const auto run = runBinary({"--health-check"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, expectedLine(c.hasConversations));
    EXPECT_EQ(run.err, "");
  }
}

// Places a key file of the given bytes where the binary looks for the database key. Every folder
// from the key's folder up to, but not including, the home root gets mode 0700, and the key itself
// gets 0600.
void writeKeyFile(const test::TempHome& home, const std::string& bytes) {
  const fs::path folder = home.stateHome() / "Tavro" / "keychain" / "norvane.conversation-database";
  fs::create_directories(folder);
  for (fs::path p = folder; p != home.root(); p = p.parent_path()) chmod(p.c_str(), 0700);
  const fs::path key = folder / "sqlcipher-key";
  std::ofstream(key, std::ios::binary) << bytes;
  chmod(key.c_str(), 0600);
}

TEST(HealthCheckTest, FailuresReportOnStandardErrorOnlyWithStatusOne) {
  const struct {
    const char* name;
    std::function<void(const test::TempHome&)> setUp;
    const char* err;
  } cases[] = {
      {"no database", [](const test::TempHome&) {}, "Conversation memory could not be opened.\n"},
      {"version 10 without the agent-note record columns",
       [](const test::TempHome&) {
         createDatabase([](ConversationStore& store) {
           // Dropping the two columns leaves the recorded schema version at 10 but the table
           // short, which the binary reports as needing an upgrade.
           store.connection().execute("ALTER TABLE conversations DROP COLUMN agent_notes_records_json");
           store.connection().execute("ALTER TABLE conversations DROP COLUMN agent_notes_next_id");
         });
       },
       "Conversation memory needs an upgrade. Open or restart the updated Tavro app, then retry.\n"},
      {"the database key cannot be read",
       [](const test::TempHome& home) { writeKeyFile(home, "short"); },
       "Tavro conversation memory is unavailable. Launch Tavro once, then retry.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempHome home;
    c.setUp(home);
    const auto run = runBinary({"--health-check"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
  }
}

TEST(HealthCheckTest, LineThatCannotBeWrittenFailsTheCheck) {
  // Every write to /dev/full fails, so the binary cannot print its line and must report failure
  // with status 1. Systems without /dev/full skip the test.
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  test::TempHome home;
  createDatabase();
  const auto run = test::runBinaryWritingTo({"--health-check"}, "/dev/full");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "Tavro conversation memory is unavailable. Launch Tavro once, then retry.\n");
}

TEST(HealthCheckTest, UnreadableSchemaPrintsTheErrorEnvelopeThenTheRecoveryAction) {
  test::TempHome home;
  createDatabase([](ConversationStore& store) {
    // Raising the minimum reader version to 11, one above the supported 10, makes the database
    // unreadable for this binary. INSERT OR REPLACE on id 1 works whether or not the row exists.
    store.connection().execute(
        "INSERT OR REPLACE INTO schema_compatibility (id, minimum_reader_schema_version) VALUES (1, 11)");
  });
  const auto run = runBinary({"--health-check"});
  EXPECT_EQ(run.status, 1);
  ASSERT_FALSE(run.out.empty());
  EXPECT_EQ(run.out.back(), '\n');
  // The first line feed being the last byte means the output is exactly one line.
  EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << "one line";
  const platform::Json expected = {
      {"error",
       {{"code", "schema_incompatible"},
        {"message",
         "The connected Tavro MCP server cannot read this conversation database. Restart or reconnect ChatGPT, "
         "Codex, Claude Code, or OpenCode so it can launch the updated MCP server."},
        {"retryable", true},
        {"mcp_server_version", versionString()},
        {"database_schema_version", 10},
        {"minimum_reader_schema_version", 11},
        {"supported_reader_schema_version", 10},
        {"reconnect_sufficient", true},
        {"recovery_action", "Restart or reconnect ChatGPT, Codex, Claude Code, or OpenCode, then retry."}}}};
  // Comparing parsed JSON makes key order and spacing irrelevant here.
  EXPECT_EQ(platform::parseJSON(run.out), expected);
  EXPECT_EQ(run.err, "Restart or reconnect ChatGPT, Codex, Claude Code, or OpenCode, then retry.\n");
}

}  // namespace
}  // namespace tavro::server
