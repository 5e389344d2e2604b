/*
 * Exercises callTool: most tests build a ToolDispatchContext over a table of fake tools that all
 * run scriptedHandler, which records what it saw in the global HandlerScript. They then check the
 * returned JSON, the activity records captured through recordActivity, the lines caught by
 * CapturingSystemLog and the telemetry spool file. The fixture resets the script and installs the
 * log sink on construction and removes the sink on destruction, so every fixture test starts with
 * empty captures. Cancellation tests drive isCancelled and SQLite commit hooks to check that a
 * call's outcome follows whether its write committed. The binary tests run the server process with
 * JSON-RPC lines on its input and check its exit status, its replies and the default spool.
 */
#include "TavroMCP/ToolDispatch.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "TavroMCP/ToolErrorOutput.h"
#include "TavroMCP/VersionString.h"
#include "TavroMCP/tools/ToolHandlers.h"
#include "memory/ConversationStore.h"
#include "memory/ConversationStoreError.h"
#include "platform/Json.h"
#include "platform/SystemLog.h"
#include "platform/UserDefaults.h"
#include "telemetry/TelemetrySpool.h"
#include "tests/TavroMCP/BinaryRun.h"
#include "tests/support/TempHome.h"

namespace tavro::server {
namespace {

namespace fs = std::filesystem;
using memory::ConversationStore;
using memory::ConversationStoreError;
using memory::InvalidArgumentReason;
using platform::Json;

// Keeps each system log line as "<priority> <line>", e.g. priority 6 with "event=mcp_tool_finished
// ..." becomes "6 event=mcp_tool_finished ...", which the tests match with starts_with. The mutex
// guards writes; the tests read lines only after the call has returned.
class CapturingSystemLog : public platform::SystemLogSink {
 public:
  void write(int priority, const std::string& line) override {
    std::lock_guard lock(mutex_);
    lines.push_back(std::to_string(priority) + " " + line);
  }
  std::mutex mutex_;
  std::vector<std::string> lines;
};

// What the fake handlers saw, and what they are told to do. One call at a time in these tests.
struct HandlerScript {
  bool sawStore = false;
  std::optional<std::string> clientName;
  std::function<tools::ToolExecution(const tools::ToolCall&)> behaviour;
};
// Global because the tool tables are constexpr and name scriptedHandler directly, so the handler
// cannot capture test state; the fixture constructor resets it before each test.
HandlerScript script;

// Records whether a store was passed and which client name came with the call, then hands over to
// the scripted behaviour if there is one. Otherwise it returns a fixed success with resultCount 3
// and responseCharacterCount 42, which the success test expects to find as result_count=3 and
// response_character_count=42.
tools::ToolExecution scriptedHandler(const tools::ToolCall& call) {
  script.sawStore = call.store != nullptr;
  script.clientName = call.clientName;
  if (script.behaviour) return script.behaviour(call);
  tools::ToolExecution execution;
  execution.result = Json{{"content", Json::array()}, {"structuredContent", {{"ok", true}}}};
  execution.resultCount = 3;
  execution.responseCharacterCount = 42;
  return execution;
}

// One static empty object shared by every test declaration as its definition.
const Json& noDefinition() {
  static const Json value = Json::object();
  return value;
}

// Test tools standing in for the three kinds of store access.
constexpr ToolDeclaration kTestTools[] = {
    {"get_usage_guide", StoreAccess::none, scriptedHandler, 1, noDefinition},
    {"list_conversations", StoreAccess::readOnly, scriptedHandler, 2, noDefinition},
    {"set_agent_notes", StoreAccess::readWrite, scriptedHandler, 3, noDefinition},
};

// A writing tool whose script wraps the real handler.
constexpr ToolDeclaration kWrappedWriteTools[] = {
    {"set_boosted_phrases", StoreAccess::readWrite, scriptedHandler, 6, noDefinition},
};

// The events in a spool file, one JSON value per line; none when there is no file.
std::vector<Json> spoolEvents(const fs::path& file) {
  // A missing file leaves the stream failed, so getline yields nothing and the result is empty. A
  // line that does not parse fails the test and is left out.
  std::vector<Json> events;
  std::ifstream spool(file);
  for (std::string line; std::getline(spool, line);) {
    const auto event = platform::parseJSON(line);
    EXPECT_TRUE(event) << line;
    if (event) events.push_back(*event);
  }
  return events;
}

// Has SQLite call `hook` with `context` at every COMMIT of `connection` from now on; a hook that
// returns non-zero turns the COMMIT into a ROLLBACK.
void onCommit(memory::SQLiteConnection& connection, int (*hook)(void*), void* context) {
  // Installs the hook while holding the connection's lock. sqlite3_commit_hook replaces any hook
  // installed earlier on the same handle.
  const std::lock_guard lock(connection.lock());
  sqlite3_commit_hook(connection.handle(), hook, context);
}

class ToolDispatchTest : public ::testing::Test {
 protected:
  // Each test starts from a fresh script and routes the system log into its own sink; the
  // destructor unhooks the sink so later tests do not write into it.
  ToolDispatchTest() {
    script = HandlerScript{};
    platform::setSystemLogSink(systemLog_);
  }
  ~ToolDispatchTest() override { platform::setSystemLogSink(nullptr); }

  // Dispatches over the test tools, recording into records_.
  ToolDispatchContext context() {
    // recordActivity copies the fields and adds the event name under "event", so each reported
    // activity becomes one map in records_. retire fulfils retired_, which the schema test waits
    // on.
    ToolDispatchContext context{.connectedClient = client_, .version = version_};
    context.recordActivity = [this](const std::string& event, const std::map<std::string, std::string>& fields) {
      auto record = fields;
      record["event"] = event;
      records_.push_back(record);
    };
    context.tools = kTestTools;
    context.retire = [this] { retired_.set_value(); };
    return context;
  }

  Json call(const std::string& name, const Json& arguments = Json::object()) {
    return callTool(name, arguments, context());
  }

  // Opens read-write and drops the store at once, leaving a database file in the temporary home so
  // that later read-only opens succeed.
  void createDatabase() { ConversationStore::open(std::nullopt, /*readOnly=*/false); }

  // The word-boosting list as saved, read through a store of its own.
  static std::vector<std::string> savedBoostedPhrases() {
    // Opens its own read-only store, so it sees only what was committed and never what a handler's
    // open transaction holds.
    return ConversationStore::open(std::nullopt, /*readOnly=*/true)->boostedPhrases();
  }

  // The event of the one line the last call left in the system log and the activity log alike.
  std::string loggedOutcome() {
    EXPECT_EQ(records_.size(), 1u);
    EXPECT_EQ(systemLog_->lines.size(), 1u);
    if (records_.size() != 1 || systemLog_->lines.size() != 1) return "";
    const std::string event = records_[0].at("event");
    EXPECT_NE(systemLog_->lines[0].find(" event=" + event + " "), std::string::npos) << systemLog_->lines[0];
    return event;
  }

  static std::string errorCode(const Json& result) { return result["structuredContent"]["error"]["code"]; }

  test::TempHome home_;
  std::shared_ptr<CapturingSystemLog> systemLog_ = std::make_shared<CapturingSystemLog>();
  // Until update is called the client counts as not initialized: activity records show "unknown"
  // and writing tools get no client name.
  ConnectedClient client_;
  std::string version_ = "1.2.3 (4)";
  std::vector<std::map<std::string, std::string>> records_;
  std::promise<void> retired_;
};

// The record holds six keys: the five checked here and took_ms, which also ends the log line.
// Priority 6 marks a finished call; the client name "Claude Code" is reported as "claude_code".
TEST_F(ToolDispatchTest, SuccessReturnsTheHandlersResultAndReportsIt) {
  createDatabase();
  client_.update("Claude Code", "2.0");
  const Json result = call("list_conversations");
  EXPECT_EQ(result, (Json{{"content", Json::array()}, {"structuredContent", {{"ok", true}}}}));
  EXPECT_TRUE(script.sawStore);
  EXPECT_EQ(script.clientName, std::nullopt) << "reading tools get no author";

  ASSERT_EQ(systemLog_->lines.size(), 1u);
  EXPECT_TRUE(systemLog_->lines[0].starts_with(
      "6 event=mcp_tool_finished tool=list_conversations result_count=3 response_character_count=42 took_ms="))
      << systemLog_->lines[0];
  ASSERT_EQ(records_.size(), 1u);
  EXPECT_EQ(records_[0].at("event"), "mcp_tool_finished");
  EXPECT_EQ(records_[0].at("tool"), "list_conversations");
  EXPECT_EQ(records_[0].at("result_count"), "3");
  EXPECT_EQ(records_[0].at("response_character_count"), "42");
  EXPECT_EQ(records_[0].at("client"), "claude_code");
  EXPECT_EQ(records_[0].size(), 6u);
}

// Case changes and a trailing space count as unknown names, so lookup is exact. Because no
// database file exists afterwards, no read-write open took place; an unknown tool is logged at
// priority 3.
TEST_F(ToolDispatchTest, UnknownNamesFailBeforeAnyStoreIsOpened) {
  for (const std::string name : {"no_such_tool", "LIST_CONVERSATIONS", "set_agent_notes "}) {
    records_.clear();
    const Json result = call(name);
    EXPECT_EQ(result["isError"], true);
    EXPECT_EQ(result["structuredContent"],
              (Json{{"error", {{"code", "invalid_arguments"}, {"message", "Unknown Tavro tool."}, {"retryable", false}}}}));
    ASSERT_EQ(records_.size(), 1u);
    EXPECT_EQ(records_[0].at("tool"), "unknown");
    EXPECT_EQ(records_[0].at("error_category"), "invalid_arguments");
    EXPECT_EQ(records_[0].at("error_reason"), "unknown_tool");
    EXPECT_EQ(records_[0].at("client"), "unknown") << "before initialize";
  }
  EXPECT_FALSE(fs::exists(home_.databasePath())) << "a read-write open would have created it";
  EXPECT_TRUE(systemLog_->lines.back().starts_with(
      "3 event=mcp_tool_failed tool=unknown error_category=invalid_arguments error_reason=unknown_tool took_ms="));
}

TEST_F(ToolDispatchTest, TheStoreIsOpenedBeforeAnyArgumentIsRead) {
  // No database: the read-only open fails, and that wins over the handler's argument error.
  script.behaviour = [](const tools::ToolCall&) -> tools::ToolExecution {
    throw ConversationStoreError::invalidArguments(InvalidArgumentReason::unknownField, "bad");
  };
  // The handler would throw an invalid_arguments error, but the read-only open fails first with no
  // database, so the result is memory_unavailable and error_reason stays "none".
  const Json result = call("list_conversations", Json{{"bogus", 1}});
  EXPECT_EQ(errorCode(result), "memory_unavailable");
  EXPECT_EQ(result["structuredContent"]["error"]["message"], "Conversation memory could not be opened.");
  EXPECT_FALSE(script.sawStore) << "the handler never ran";
  EXPECT_EQ(records_.at(0).at("error_reason"), "none");
}

TEST_F(ToolDispatchTest, TheUsageGuideNeedsNoStore) {
  // A tool declared with no store access runs without opening anything, so no database file
  // appears.
  const Json result = call("get_usage_guide");
  EXPECT_FALSE(result.contains("isError"));
  EXPECT_FALSE(script.sawStore);
  EXPECT_FALSE(fs::exists(home_.databasePath()));
}

// A writing tool gets the client name only after initialize; it is then the name, a space and the
// version, e.g. "Cursor" and "1.5" give "Cursor 1.5".
TEST_F(ToolDispatchTest, WritingToolsGetTheClientNameReadAfterTheOpen) {
  call("set_agent_notes");
  EXPECT_TRUE(script.sawStore);
  EXPECT_EQ(script.clientName, std::nullopt) << "before initialize";
  client_.update("Cursor", "1.5");
  call("set_agent_notes");
  EXPECT_EQ(script.clientName, "Cursor 1.5");
}

// Each case throws from the handler. Only invalid_arguments carries an error_reason other than
// "none". A std::runtime_error and a thrown int both become internal_error, and the exception's
// text never appears anywhere in the result.
TEST_F(ToolDispatchTest, EveryHandlerFailureBecomesAnErrorResult) {
  createDatabase();
  struct Case {
    std::function<void()> raise;
    std::string code;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {[] { throw ConversationStoreError::invalidArguments(InvalidArgumentReason::wrongType, "limit must be an integer."); },
       "invalid_arguments", "wrong_type"},
      {[] { throw ConversationStoreError::conversationNotFound(); }, "conversation_not_found", "none"},
      {[] { throw ConversationStoreError::cursorStale(); }, "cursor_stale", "none"},
      {[] { throw ConversationStoreError::databaseBusy(); }, "database_busy", "none"},
      {[] { throw ConversationStoreError::agentNotesUpgradeRequired(); }, "memory_upgrade_required", "none"},
      {[] { throw std::runtime_error("secret detail"); }, "internal_error", "none"},
      {[] { throw 42; }, "internal_error", "none"},
  };
  for (const Case& c : cases) {
    records_.clear();
    // Takes the current case by reference; the behaviour is replaced on every pass before the
    // call, so it never outlives its case.
    script.behaviour = [&c](const tools::ToolCall&) -> tools::ToolExecution {
      c.raise();
      return {};
    };
    const Json result = call("list_conversations");
    EXPECT_EQ(result["isError"], true);
    EXPECT_EQ(errorCode(result), c.code);
    ASSERT_EQ(records_.size(), 1u);
    EXPECT_EQ(records_[0].at("tool"), "list_conversations");
    EXPECT_EQ(records_[0].at("error_category"), c.code);
    EXPECT_EQ(records_[0].at("error_reason"), c.reason);
    EXPECT_EQ(result.dump().find("secret detail"), std::string::npos);
  }
}

// A schemaIncompatible error is returned as schema_incompatible and also triggers retire; the
// five-second wait only bounds how long the test can hang.
TEST_F(ToolDispatchTest, AnUnreadableSchemaRetiresTheServer) {
  script.behaviour = [](const tools::ToolCall&) -> tools::ToolExecution {
    throw ConversationStoreError::schemaIncompatible({11, 11, 10});
  };
  createDatabase();
  auto retired = retired_.get_future();
  const Json result = call("list_conversations");
  EXPECT_EQ(errorCode(result), "schema_incompatible");
  EXPECT_EQ(retired.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

TEST_F(ToolDispatchTest, ASuccessfulCallNamingAConversationCarriesItsTimingIntoTheEvent) {
  {
    auto store = ConversationStore::open(std::nullopt, /*readOnly=*/false);
    // The conversation runs from 1700000000000 ms to 1700000090000 ms, so its duration is 90000
    // ms, i.e. 90 s.
    store->connection().execute(
        "INSERT INTO conversations (id, started_at_ms, ended_at_ms, status, audio_source_mode, body, body_char_count, "
        "last_persisted_at_ms) VALUES ('c1', 1700000000000, 1700000090000, 'ready', 'microphone', 'hi', 2, "
        "1700000000000)");
  }
  const fs::path spoolFile = home_.root() / "spool" / "spool.jsonl";
  const telemetry::TelemetrySpool spool(spoolFile, {});
  // This context sets no recordActivity, so only the spool is observed.
  const auto callWith = [&](const Json& arguments) {
    ToolDispatchContext context{.connectedClient = client_, .version = version_};
    context.tools = kTestTools;
    context.spool = &spool;
    return callTool("list_conversations", arguments, context);
  };
  // Four calls: an existing id, an unknown id, a non-string id, and an existing id whose handler
  // fails. Only the first adds conversation_status and conversation_duration_sec to its event; the
  // last carries error_kind database_busy.
  callWith(Json{{"conversation_id", "c1"}});
  callWith(Json{{"conversation_id", "unknown"}});
  callWith(Json{{"conversation_id", 1}});
  script.behaviour = [](const tools::ToolCall&) -> tools::ToolExecution { throw ConversationStoreError::databaseBusy(); };
  callWith(Json{{"conversation_id", "c1"}});

  std::vector<Json> props;
  std::ifstream lines(spoolFile);
  for (std::string line; std::getline(lines, line);) props.push_back(platform::parseJSON(line).value()["props"]);
  ASSERT_EQ(props.size(), 4u);
  EXPECT_EQ(props[0]["conversation_status"], "ready");
  EXPECT_EQ(props[0]["conversation_duration_sec"], 90.0);
  for (std::size_t i = 1; i < 4; ++i) EXPECT_FALSE(props[i].contains("conversation_status")) << props[i];
  EXPECT_EQ(props[3]["error_kind"], "database_busy");
}

TEST_F(ToolDispatchTest, ACancelledCallStopsItsStatementsAndLeavesNoUsageEvent) {
  createDatabase();
  client_.update("Cursor", "1.5");
  const fs::path spoolFile = home_.root() / "spool" / "spool.jsonl";
  const telemetry::TelemetrySpool spool(spoolFile, {});
  std::atomic<bool> cancelled = false;
  // Sets the cancellation flag and then starts a recursive count up to 10000000000. Only an
  // interrupt from the dispatch stops it; reaching ADD_FAILURE means the statement ran to its end.
  script.behaviour = [&](const tools::ToolCall& call) -> tools::ToolExecution {
    cancelled = true;  // the client gives up while the store works
    call.store->connection().query(
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 10000000000) SELECT count(*) FROM c");
    ADD_FAILURE() << "minutes of counting ran to their end";
    return {};
  };
  ToolDispatchContext cancellable = context();
  cancellable.isCancelled = [&] { return cancelled.load(); };
  cancellable.spool = &spool;
  callTool("list_conversations", Json::object(), cancellable);

  // A cancelled call reports four keys (event, tool, client and took_ms), is logged at priority 6
  // and leaves no spool file at all.
  ASSERT_EQ(records_.size(), 1u);
  EXPECT_EQ(records_[0].at("event"), "mcp_tool_cancelled");
  EXPECT_EQ(records_[0].at("tool"), "list_conversations");
  EXPECT_EQ(records_[0].at("client"), "cursor");
  EXPECT_TRUE(records_[0].contains("took_ms"));
  EXPECT_EQ(records_[0].size(), 4u);
  ASSERT_EQ(systemLog_->lines.size(), 1u);
  EXPECT_TRUE(systemLog_->lines[0].starts_with("6 event=mcp_tool_cancelled tool=list_conversations took_ms="))
      << systemLog_->lines[0];
  EXPECT_FALSE(fs::exists(spoolFile)) << "a cancellation is neither a success nor a failure of memory";
}

TEST_F(ToolDispatchTest, ACancelledWriteStillCompletesTheOpenButWritesNothing) {
  // No database yet: the read-write open creates and migrates it although the call is already
  // cancelled; only the handler's statements are stopped.
  script.behaviour = [](const tools::ToolCall& call) -> tools::ToolExecution {
    call.store->setBoostedPhrases({"quokka"}, std::nullopt);
    return {};
  };
  ToolDispatchContext cancelled = context();
  cancelled.isCancelled = [] { return true; };
  callTool("set_agent_notes", Json::object(), cancelled);

  ASSERT_EQ(records_.size(), 1u);
  EXPECT_EQ(records_[0].at("event"), "mcp_tool_cancelled");
  const auto reader = ConversationStore::open(std::nullopt, /*readOnly=*/true);  // passes the reader gate
  EXPECT_TRUE(reader->boostedPhrases().empty());
}

TEST_F(ToolDispatchTest, AWriteCancelledAtAnyCheckIsEitherRolledBackAndCancelledOrSavedAndASuccess) {
  createDatabase();
  const fs::path spoolFile = home_.root() / "spool" / "spool.jsonl";
  const telemetry::TelemetrySpool spool(spoolFile, {});
  // The cancellation arrives at the first check, then at the second, and so on, until the call
  // gets through without meeting it.
  int stops = 0;
  // allowed is the number of checks that answer "not cancelled" before the cancellation arrives.
  // E.g. with allowed 2, checks 1 and 2 return false and check 3 onward return true. Each pass
  // uses a fresh phrase, so a saved write can be told apart from the previous pass.
  for (int allowed = 0;; ++allowed) {
    ASSERT_LT(allowed, 100'000) << "the call never got through";
    SCOPED_TRACE("cancelled from check " + std::to_string(allowed + 1) + " on");
    records_.clear();
    systemLog_->lines.clear();
    const std::vector<std::string> before = savedBoostedPhrases();
    const std::size_t eventsBefore = spoolEvents(spoolFile).size();
    const std::string phrase = "quokka " + std::to_string(allowed);  // a change every time
    std::atomic<int> asked = 0;
    ToolDispatchContext cancellable = context();
    // Uses the real tool table, so the real set_boosted_phrases handler and all its cancellation
    // checks run.
    cancellable.tools = toolTable();
    cancellable.spool = &spool;
    cancellable.isCancelled = [&] { return ++asked > allowed; };
    callTool("set_boosted_phrases", Json{{"boosted_phrases", Json::array({phrase})}}, cancellable);

    const std::vector<Json> events = spoolEvents(spoolFile);
    // Either the phrase was saved, and then the call must be a reported success with exactly one
    // new "ok" event, or nothing changed and the call must be reported cancelled with no new
    // event.
    if (savedBoostedPhrases() == std::vector<std::string>{phrase}) {
      ASSERT_EQ(loggedOutcome(), "mcp_tool_finished") << "a saved change is never reported as cancelled";
      ASSERT_EQ(events.size(), eventsBefore + 1);
      EXPECT_EQ(events.back()["props"]["tool"], "set_boosted_phrases");
      EXPECT_EQ(events.back()["props"]["result"], "ok");
    } else {
      ASSERT_EQ(savedBoostedPhrases(), before) << "nothing of a cancelled write stays";
      ASSERT_EQ(loggedOutcome(), "mcp_tool_cancelled");
      ASSERT_EQ(events.size(), eventsBefore);
      ++stops;
    }
    // Fewer checks than allowed means the call finished before the cancellation came, so every
    // check point has been tried. The final expectation needs at least three passes that ended
    // cancelled.
    if (asked <= allowed) break;  // the cancellation never came: every check has had its turn
  }
  EXPECT_GT(stops, 2);
}

// The commit hook raises the cancellation flag while the COMMIT runs and returns 0, so the write
// commits anyway. The dispatch must then report the call's own outcome, finished or failed, with
// one spool event, and not a cancellation.
TEST_F(ToolDispatchTest, ACancellationArrivingDuringTheCommitLeavesTheCallItsOwnOutcome) {
  struct Case {
    std::string name;
    std::string phrase;
    bool failsAfterTheWrite;
    std::string event;
    std::string result;
  };
  const std::vector<Case> cases = {
      {"the read-back still runs", "quokka", false, "mcp_tool_finished", "ok"},
      {"a failure of the call's own after the commit", "wombat", true, "mcp_tool_failed", "error"},
  };
  createDatabase();
  const fs::path spoolFile = home_.root() / "spool" / "spool.jsonl";
  const telemetry::TelemetrySpool spool(spoolFile, {});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    records_.clear();
    systemLog_->lines.clear();
    const std::size_t eventsBefore = spoolEvents(spoolFile).size();
    std::atomic<bool> cancelled = false;
    script.behaviour = [&](const tools::ToolCall& call) -> tools::ToolExecution {
      onCommit(
          call.store->connection(),
          [](void* flag) {
            static_cast<std::atomic<bool>*>(flag)->store(true);
            return 0;  // let the COMMIT go ahead
          },
          &cancelled);
      tools::ToolExecution execution = tools::setBoostedPhrases(call);
      // The second case fails after the committed write, so the outcome is mcp_tool_failed with an
      // "error" event, although the phrase is saved.
      if (c.failsAfterTheWrite) throw ConversationStoreError::databaseBusy();
      return execution;
    };
    ToolDispatchContext cancellable = context();
    cancellable.tools = kWrappedWriteTools;
    cancellable.spool = &spool;
    cancellable.isCancelled = [&] { return cancelled.load(); };
    const Json result =
        callTool("set_boosted_phrases", Json{{"boosted_phrases", Json::array({c.phrase})}}, cancellable);

    EXPECT_TRUE(cancelled) << "the write committed";
    EXPECT_EQ(savedBoostedPhrases(), std::vector<std::string>{c.phrase});
    EXPECT_EQ(loggedOutcome(), c.event);
    const std::vector<Json> events = spoolEvents(spoolFile);
    ASSERT_EQ(events.size(), eventsBefore + 1);
    EXPECT_EQ(events.back()["props"]["result"], c.result);
    if (!c.failsAfterTheWrite) {
      EXPECT_EQ(result["structuredContent"]["boosted_phrases"], Json::array({c.phrase}));
    }
  }
}

TEST_F(ToolDispatchTest, ACommitThatFailsWritesNothingAndIsNeverASuccess) {
  // A commit hook that refuses the COMMIT stands in for a COMMIT that fails (a full disk, an I/O
  // error): SQLite rolls the write back. The client's cancellation may arrive during that COMMIT,
  // or not at all; either way nothing committed, so the scope must not say otherwise, and the call
  // must not be reported as done.
  struct Case {
    std::string name;
    bool cancelledDuringCommit;
    std::string event;
    std::size_t newEvents;
  };
  const std::vector<Case> cases = {
      {"not cancelled: the call's own failure", false, "mcp_tool_failed", 1},
      {"cancelled during the commit", true, "mcp_tool_cancelled", 0},
  };
  struct Refusal {
    std::atomic<bool> cancelled = false;
    bool cancels = false;
  };
  // The hook always returns 1, so SQLite rolls back every COMMIT. It raises the cancellation flag
  // first only when the case asks for it.
  const auto refuseCommits = [](memory::SQLiteConnection& connection, Refusal& refusal) {
    onCommit(
        connection,
        [](void* context) {
          auto* refusal = static_cast<Refusal*>(context);
          if (refusal->cancels) refusal->cancelled = true;
          return 1;
        },
        &refusal);
  };
  createDatabase();
  const fs::path spoolFile = home_.root() / "spool" / "spool.jsonl";
  const telemetry::TelemetrySpool spool(spoolFile, {});
  const Json arguments{{"boosted_phrases", Json::array({"quokka"})}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> before = savedBoostedPhrases();
    Refusal refusal;
    refusal.cancels = c.cancelledDuringCommit;
    {
      // Checks the store directly first: under an interrupt scope the refused COMMIT throws and
      // writeCommitted stays false, whether or not cancellation arrived during the COMMIT.
      const auto store = ConversationStore::open(std::nullopt, /*readOnly=*/false);
      refuseCommits(store->connection(), refusal);
      const memory::SQLiteInterruptScope scope = store->interruptWhen([&] { return refusal.cancelled.load(); });
      EXPECT_THROW(store->setBoostedPhrases({"quokka"}, "client 1"), ConversationStoreError);
      EXPECT_FALSE(scope.writeCommitted());
    }
    EXPECT_EQ(refusal.cancelled, c.cancelledDuringCommit);
    EXPECT_EQ(savedBoostedPhrases(), before);

    // The direct check may have raised the flag; it is cleared so the dispatched call starts
    // uncancelled.
    refusal.cancelled = false;
    records_.clear();
    systemLog_->lines.clear();
    const std::size_t eventsBefore = spoolEvents(spoolFile).size();
    // Wraps the real handler after installing the refusing hook on the call's own connection.
    script.behaviour = [&](const tools::ToolCall& call) {
      refuseCommits(call.store->connection(), refusal);
      return tools::setBoostedPhrases(call);
    };
    ToolDispatchContext cancellable = context();
    cancellable.tools = kWrappedWriteTools;
    cancellable.spool = &spool;
    cancellable.isCancelled = [&] { return refusal.cancelled.load(); };
    const Json result = callTool("set_boosted_phrases", arguments, cancellable);

    EXPECT_EQ(refusal.cancelled, c.cancelledDuringCommit);
    EXPECT_EQ(savedBoostedPhrases(), before) << "nothing was written";
    // Without cancellation the refused write is a failure with one "error" event; with
    // cancellation during the COMMIT it is reported cancelled with no event. In both cases the
    // result is an error.
    EXPECT_EQ(loggedOutcome(), c.event);
    EXPECT_EQ(result["isError"], true);
    const std::vector<Json> events = spoolEvents(spoolFile);
    ASSERT_EQ(events.size(), eventsBefore + c.newEvents);
    if (c.newEvents > 0) {
      EXPECT_EQ(events.back()["props"]["result"], "error");
    }
  }
}

TEST(ToolDispatchBinaryTest, AnUnreadableSchemaEndsTheProcessWithStatus70AfterTheReply) {
  test::TempHome home;
  {
    auto store = ConversationStore::open(std::nullopt, /*readOnly=*/false);
    // Raises the minimum reader schema version recorded in the database to 11, so the server's
    // open reports the schema as incompatible.
    store->connection().execute(
        "INSERT OR REPLACE INTO schema_compatibility (id, minimum_reader_schema_version) VALUES (1, 11)");
  }
  // The input stays open past the retirement: the process must end by itself.
  const std::string input =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_conversations"}})"
      "\n";
  // The input stays open for 10 seconds, so an exit before then must come from the server itself;
  // status 70 comes after the first reply line.
  const auto run = test::runBinary({}, input, /*keepInputOpenSeconds=*/10);
  EXPECT_EQ(run.status, 70);
  const auto reply = platform::parseJSON(run.out.substr(0, run.out.find('\n')));
  ASSERT_TRUE(reply) << run.out;
  EXPECT_EQ((*reply)["result"]["structuredContent"]["error"]["code"], "schema_incompatible");
}

TEST(ToolDispatchBinaryTest, EveryRequestReadBeforeTheEndOfInputIsAnswered) {
  test::TempHome home;
  std::string input =
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
      "\n";
  // Enough to keep the workers busy at the end of input, few enough to finish within the grace on
  // a loaded machine under the sanitizers (each tools/list answer is the whole catalogue).
  constexpr int kCalls = 150;
  // 150 requests: every 20th (ids 20, 40, ..., 140, seven in all) is tools/list, the rest call an
  // unknown tool. With initialize as id 0 there are 151 replies to expect.
  for (int id = 1; id <= kCalls; ++id) {
    input += id % 20 == 0 ? R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/list"})" "\n"
                         : R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                               R"(,"method":"tools/call","params":{"name":"no_such_tool"}})" "\n";
  }
  const auto run = test::runBinary({}, input);
  EXPECT_EQ(run.status, 0);
  std::vector<bool> answered(kCalls + 1, false);
  std::size_t start = 0;
  // Splits the output at newlines and marks each reply's id; answered.at throws on an id outside
  // 0..150, and the count requires every id to be answered.
  while (start < run.out.size()) {
    const std::size_t end = run.out.find('\n', start);
    const auto reply = platform::parseJSON(run.out.substr(start, end - start));
    ASSERT_TRUE(reply);
    answered.at((*reply)["id"].get<int>()) = true;
    start = end + 1;
  }
  EXPECT_EQ(std::count(answered.begin(), answered.end(), true), kCalls + 1);
}

// The events in the default spool of the current home.
std::vector<Json> spoolEvents(const test::TempHome& home) {
  return spoolEvents(home.dataHome() / "Tavro" / "telemetry" / "spool.jsonl");
}

TEST(ToolDispatchBinaryTest, EachToolCallLeavesOneUsageEventUnlessTheUserOptedOut) {
  test::TempHome home;
  // Creates the database so list_conversations and get_conversation_context reach their handlers.
  ConversationStore::open(std::nullopt, /*readOnly=*/false);
  // The input stays open a while, so every call finishes before the end of input starts the
  // grace period, also on a loaded machine under the sanitizers.
  constexpr int kInputOpenSeconds = 3;
  const std::string input =
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"Codex","version":"1"}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_usage_guide","arguments":{"topic":"conversations"}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"list_conversations","arguments":{}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"get_conversation_context","arguments":{"conversation_id":"missing"}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"no_such_tool"}})"
      "\n";
  ASSERT_EQ(test::runBinary({}, input, kInputOpenSeconds).status, 0);
  const std::vector<Json> events = spoolEvents(home);
  // Three of the four tool calls leave an event; the unknown tool leaves none.
  ASSERT_EQ(events.size(), 3u) << "an unknown tool leaves no event";
  std::map<std::string, Json> byTool;
  for (const Json& event : events) {
    EXPECT_EQ(event["event"], "mcp_tool_invoked") << event;
    byTool[event["props"]["tool"]] = event["props"];
  }
  EXPECT_EQ(byTool["get_usage_guide"]["result"], "ok");
  EXPECT_EQ(byTool["get_usage_guide"]["client"], "codex");
  EXPECT_EQ(byTool["get_usage_guide"]["mcp_server_version"], versionString());
  EXPECT_EQ(byTool["list_conversations"]["n_returned"], 0);
  EXPECT_EQ(byTool["get_conversation_context"]["result"], "error");
  EXPECT_EQ(byTool["get_conversation_context"]["error_kind"], "conversation_not_found");

  // Opted out through the environment, then through the user defaults: no further event.
  setenv("TAVRO_TELEMETRY", "Off", 1);
  // The environment setting applies only to this run and is removed afterwards; the user default
  // set next stays for the rest of this home. Neither run may add an event, so the count stays 3.
  ASSERT_EQ(test::runBinary({}, input, kInputOpenSeconds).status, 0);
  unsetenv("TAVRO_TELEMETRY");
  platform::UserDefaults::standard().set("telemetryEnabled", false);
  ASSERT_EQ(test::runBinary({}, input, kInputOpenSeconds).status, 0);
  EXPECT_EQ(spoolEvents(home).size(), 3u);
}

}  // namespace
}  // namespace tavro::server
