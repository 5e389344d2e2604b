/*
 * Tests the MCP server in two forms. ServerProtocolTest runs a TavroMCPServer object on a
 * PipeClient on its own thread, capturing the system log sink and the activity recorder. The
 * constructor installs the sink before run(), and the destructor closes input, joins the thread,
 * then removes the sink. ServerBinaryTest and the other binary tests run TAVRO_MCP_BINARY on
 * pipes, forked or through runBinary, and check exact reply bytes, exit status and the diagnostic
 * lines on standard error. Topics covered are handshake and version negotiation, tool dispatch,
 * JSON-RPC error shapes, oversized and deeply nested input, concurrent calls, and start and stop
 * logging.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "TavroMCP/TavroMCPServer.h"
#include "TavroMCP/VersionString.h"
#include "mcp/Server.h"
#include "platform/Json.h"
#include "platform/SystemLog.h"
#include "tests/TavroMCP/BinaryRun.h"
#include "tests/mcp/PipeClient.h"
#include "tests/support/TempHome.h"

namespace tavro::server {
namespace {

using platform::Json;

// Keeps each system log line prefixed with its priority number. The mutex is needed because the
// server thread writes while the test thread reads. lines() returns a copy, so the lock is not
// held while the caller compares.
class CapturingSystemLog : public platform::SystemLogSink {
 public:
  void write(int priority, const std::string& line) override {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::to_string(priority) + " " + line);
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The nested capabilities objects check that the handshake accepts arbitrary client objects. The
// client name and version become the connected client's name, "Claude Code 1.0.33" by default.
Json initializeRequest(const Json& id, const std::string& version, const std::string& clientName = "Claude Code",
                       const std::string& clientVersion = "1.0.33") {
  return Json{{"jsonrpc", "2.0"},
              {"id", id},
              {"method", "initialize"},
              {"params",
               {{"protocolVersion", version},
                // Clients send objects here; the handshake must survive them.
                {"capabilities", {{"experimental", {{"x", {{"y", 1}}}}}, {"roots", Json::object()}}},
                {"clientInfo", {{"name", clientName}, {"version", clientVersion}}}}}};
}

// A null params omits the "params" key entirely, so calls without params send no such member.
Json request(const Json& id, const std::string& method, const Json& params = nullptr) {
  Json message{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (!params.is_null()) message["params"] = params;
  return message;
}

// Built with writeJSON so the key order matches the server's output, which byte-for-byte
// comparisons rely on. serverVersion is passed in because the object under test uses "1.2.3 (45)",
// while the binary uses versionString().
std::string expectedInitializeResult(const Json& id, const std::string& version, const std::string& serverVersion) {
  return platform::writeJSON(Json{{"id", id},
                                  {"jsonrpc", "2.0"},
                                  {"result",
                                   {{"capabilities", {{"tools", Json::object()}}},
                                    {"instructions", TavroMCPServer::instructions()},
                                    {"protocolVersion", version},
                                    {"serverInfo",
                                     {{"name", "tavro-memory"},
                                      {"title", "Tavro Conversation Memory"},
                                      {"version", serverVersion}}}}}});
}

// The server object on pipes, run on a thread of its own as main runs it.
class ServerProtocolTest : public ::testing::Test {
 protected:
  // Installed before any run(), so the start event is captured.
  ServerProtocolTest() { platform::setSystemLogSink(systemLog_); }
  // Closing input makes run() return at end of input. Joining comes before removing the sink, so
  // the server thread's stop event cannot arrive after the sink is gone. When run() was never
  // called, runner_ is not joinable and nothing waits.
  ~ServerProtocolTest() override {
    pipes_.closeInput();
    if (runner_.joinable()) runner_.join();
    platform::setSystemLogSink(nullptr);
  }

  // Overrides the version and all three descriptors whatever the caller set. The recorder runs on
  // the server thread, so it appends under mutex_. It flattens fields in std::map key order, e.g.
  // "mcp_server_started version=1.2.3 (45)".
  void run(TavroMCPServer::Configuration configuration = {}) {
    configuration.version = "1.2.3 (45)";
    configuration.inputFD = pipes_.serverInput();
    configuration.outputFD = pipes_.serverOutput();
    configuration.diagnosticsFD = pipes_.serverDiagnostics();
    configuration.recordActivity = [this](const std::string& event, const std::map<std::string, std::string>& fields) {
      std::lock_guard lock(mutex_);
      std::string record = event;
      for (const auto& [key, value] : fields) record += " " + key + "=" + value;
      activity_.push_back(record);
    };
    server_ = std::make_unique<TavroMCPServer>(std::move(configuration));
    runner_ = std::thread([this] { server_->run(); });
  }
  void send(const Json& message) { pipes_.send(platform::writeJSON(message)); }
  // A missing or unparsable line yields a null Json instead of throwing, so the following EXPECT
  // fails rather than the test aborting.
  Json reply() { return platform::parseJSON(pipes_.readLine().value_or("")).value_or(nullptr); }
  std::vector<std::string> activity() {
    std::lock_guard lock(mutex_);
    return activity_;
  }

  tavro::test::PipeClient pipes_;
  std::shared_ptr<CapturingSystemLog> systemLog_ = std::make_shared<CapturingSystemLog>();
  std::mutex mutex_;
  std::vector<std::string> activity_;  // guarded by mutex_
  std::unique_ptr<TavroMCPServer> server_;
  std::thread runner_;
};

TEST_F(ServerProtocolTest, HandshakeIntroducesTheServerAndIdentifiesTheClient) {
  run();
  // No client is known before initialize.
  EXPECT_FALSE(server_->connectedClient().name().has_value());
  send(initializeRequest(1, "2025-06-18"));
  EXPECT_EQ(pipes_.readLine(), expectedInitializeResult(1, "2025-06-18", "1.2.3 (45)"));
  EXPECT_EQ(server_->connectedClient().name(), "Claude Code 1.0.33");
  // The client's kind is derived from its name, "Claude Code" here.
  EXPECT_EQ(server_->connectedClient().kind(), telemetry::TelemetryProjection::MCPClient::claudeCode);

  // A second initialize is refused and leaves the connected client as it was.
  send(initializeRequest(2, "2025-11-25", "Cursor", "9"));
  EXPECT_EQ(reply()["error"]["message"], "Invalid Request: Server is already initialized");
  EXPECT_EQ(server_->connectedClient().name(), "Claude Code 1.0.33");
}

// An empty client version is still joined with a blank, giving "Some Agent ", and an unknown name
// gives the kind other.
TEST_F(ServerProtocolTest, AClientWithAnEmptyVersionKeepsTheBlank) {
  run();
  send(initializeRequest(1, "2024-11-05", "Some Agent", ""));
  EXPECT_EQ(reply()["result"]["protocolVersion"], "2024-11-05");
  EXPECT_EQ(server_->connectedClient().name(), "Some Agent ");
  EXPECT_EQ(server_->connectedClient().kind(), telemetry::TelemetryProjection::MCPClient::other);
}

TEST_F(ServerProtocolTest, ToolsAreListedAndCalledThroughTheInstalledHandlers) {
  TavroMCPServer::Configuration configuration;
  configuration.listTools = [] { return Json::array({Json{{"name", "a_tool"}}}); };
  // The handler echoes what it received, so the cases below show how the server normalises params
  // before calling it. The client is "-" because no initialize was sent.
  configuration.callTool = [](const std::string& name, const Json& arguments, TavroMCPServer& server,
                              std::function<bool()>) {
    return Json{{"name", name}, {"arguments", arguments}, {"client", server.connectedClient().name().value_or("-")}};
  };
  run(std::move(configuration));
  // Served before initialize; a cursor is ignored.
  send(request(1, "tools/list", Json{{"cursor", "abc"}}));
  EXPECT_EQ(platform::writeJSON(reply()), R"({"id":1,"jsonrpc":"2.0","result":{"tools":[{"name":"a_tool"}]}})");

  struct Case {
    Json params;
    Json expectedResult;
  };
  // Missing or null arguments reach the handler as an empty object, while a null inside the
  // arguments is passed on as null.
  const std::vector<Case> cases = {
      {Json{{"name", "t"}}, Json{{"name", "t"}, {"arguments", Json::object()}, {"client", "-"}}},
      {Json{{"name", "t"}, {"arguments", nullptr}}, Json{{"name", "t"}, {"arguments", Json::object()}, {"client", "-"}}},
      {Json{{"name", "t"}, {"arguments", {{"k", nullptr}}}},
       Json{{"name", "t"}, {"arguments", {{"k", nullptr}}}, {"client", "-"}}},
  };
  for (const Case& c : cases) {
    send(request(2, "tools/call", c.params));
    EXPECT_EQ(reply()["result"], c.expectedResult) << c.params;
  }
  // Params that cannot be read as a tool call are a JSON-RPC internal error.
  for (const Json& params : {Json(nullptr), Json{{"arguments", Json::object()}}, Json{{"name", 3}},
                             Json{{"name", "t"}, {"arguments", Json::array()}}}) {
    send(request(3, "tools/call", params));
    const Json answer = reply();
    EXPECT_EQ(answer["error"]["code"], mcp::kInternalError) << params;
    EXPECT_TRUE(answer["error"]["message"].get<std::string>().starts_with("Internal error: ")) << answer;
  }
}

// With no tools installed, a call is not a JSON-RPC error. It is a tool result with isError true,
// carrying the error object both as text and as structuredContent.
TEST_F(ServerProtocolTest, WithoutToolsTheListIsEmptyAndEveryCallIsAnUnknownTool) {
  run();
  send(request(1, "tools/list"));
  EXPECT_EQ(reply()["result"], (Json{{"tools", Json::array()}}));
  send(request(2, "tools/call", Json{{"name", "list_conversations"}}));
  const std::string text = R"({"error":{"code":"invalid_arguments","message":"Unknown Tavro tool.","retryable":false}})";
  EXPECT_EQ(reply()["result"], (Json{{"content", Json::array({Json{{"text", text}, {"type", "text"}}})},
                                     {"isError", true},
                                     {"structuredContent", *platform::parseJSON(text)}}));
}

TEST_F(ServerProtocolTest, RunLogsStartAndStopAndReturnsAtEndOfInput) {
  run();
  send(request(1, "ping"));
  EXPECT_EQ(reply()["result"], Json::object());
  pipes_.closeInput();
  // run() returns once input ends, so joining here cannot hang.
  runner_.join();
  EXPECT_EQ(systemLog_->lines(), (std::vector<std::string>{"5 event=mcp_server_started version=1.2.3 (45)",
                                                           "5 event=mcp_server_stopped"}));
  EXPECT_EQ(activity(), (std::vector<std::string>{"mcp_server_started version=1.2.3 (45)", "mcp_server_stopped"}));
  // Closing the test's copies of the server ends lets the drain reach end of file. End of input
  // produces one notice diagnostic.
  pipes_.closeServerEnds();
  EXPECT_EQ(pipes_.drainDiagnostics(), "Tavro protocol diagnostic: notice\n");
}

// An input descriptor of -1 makes run() throw TransportError, logged at priority 3 with no fields.
// run() is called on this thread, so the recorder touches activity_ without the mutex.
TEST_F(ServerProtocolTest, AFailedStartIsLoggedAndThrown) {
  TavroMCPServer::Configuration configuration;
  configuration.inputFD = -1;
  configuration.recordActivity = [this](const std::string& event, const std::map<std::string, std::string>& fields) {
    EXPECT_TRUE(fields.empty());
    activity_.push_back(event);
  };
  TavroMCPServer server(std::move(configuration));
  EXPECT_THROW(server.run(), mcp::TransportError);
  EXPECT_EQ(systemLog_->lines(), std::vector<std::string>{"3 event=mcp_server_start_failed"});
  EXPECT_EQ(activity_, std::vector<std::string>{"mcp_server_start_failed"});
}

// The lengths add up: 447 + 2 + 462 + 2 + 482 = 1395, three paragraphs separated by blank lines.
// The text has no trailing line feed and only bytes below 0x80.
TEST(ServerInstructionsTest, AreThreeAsciiParagraphsOfTheAgreedLengths) {
  const std::string& text = TavroMCPServer::instructions();
  EXPECT_EQ(text.size(), 1395u);
  EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x80; }));
  const std::size_t first = text.find("\n\n");
  const std::size_t second = text.find("\n\n", first + 2);
  EXPECT_EQ(first, 447u);
  EXPECT_EQ(second - first - 2, 462u);
  EXPECT_EQ(text.size() - second - 2, 482u);
  EXPECT_TRUE(text.starts_with("Tavro "));
  EXPECT_NE(text.back(), '\n');
}

// The built binary in server mode, its standard streams on pipes.
class ServerBinaryTest : public ::testing::Test {
 protected:
  // The child puts the pipe ends on descriptors 0, 1 and 2 and runs the binary with no arguments.
  // If exec fails, _exit(127) ends the child without running the parent's exit handlers. The
  // parent then closes its copies of the server ends, so only the child holds them and the test
  // sees end of output when the child exits. A skip leaves pid_ at -1.
  void SetUp() override {
    const char* binary = std::getenv("TAVRO_MCP_BINARY");
    if (binary == nullptr) GTEST_SKIP() << "TAVRO_MCP_BINARY is not set";
    binary_ = binary;
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      ::dup2(pipes_.serverInput(), 0);
      ::dup2(pipes_.serverOutput(), 1);
      ::dup2(pipes_.serverDiagnostics(), 2);
      ::execl(binary_.c_str(), binary_.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    pipes_.closeServerEnds();
  }
  // Runs only while a child is unreaped. Closing input lets the server finish by itself before it
  // is reaped.
  void TearDown() override {
    if (pid_ > 0) {
      pipes_.closeInput();
      waitForExit();
    }
  }
  // Retries waitpid on EINTR and returns the exit code or 128 + the signal. Resetting pid_ keeps
  // TearDown from waiting a second time.
  int waitForExit() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  void send(const Json& message) { pipes_.send(platform::writeJSON(message)); }
  Json reply() { return platform::parseJSON(pipes_.readLine().value_or("")).value_or(nullptr); }

  tavro::test::TempHome home_;
  tavro::test::PipeClient pipes_;
  std::string binary_;
  pid_t pid_ = -1;
};

TEST_F(ServerBinaryTest, NegotiatesEachProtocolVersionAndExitsZeroWithOneNotice) {
  send(initializeRequest(1, "2025-03-26"));
  const Json first = reply();
  ASSERT_TRUE(first.contains("result")) << first;
  // The version is read from the reply so the comparison does not depend on the build's version
  // string.
  const std::string version = first["result"]["serverInfo"]["version"];
  EXPECT_EQ(platform::writeJSON(first), expectedInitializeResult(1, "2025-03-26", version));
  // A notification gets no reply, so the next line read is the ping's.
  send(Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  send(request(2, "ping"));
  EXPECT_EQ(platform::writeJSON(reply()), R"({"id":2,"jsonrpc":"2.0","result":{}})");
  pipes_.closeInput();
  EXPECT_EQ(waitForExit(), 0);
  EXPECT_EQ(pipes_.drainDiagnostics(), "Tavro protocol diagnostic: notice\n");
  EXPECT_EQ(pipes_.drainOutput(), "");
}

// The binary's whole reply to initialize, byte for byte, for every version it speaks and for one
// it does not; the handshake alone leaves only the end-of-input notice on standard error.
TEST(ServerBinaryHandshakeTest, InitializeResultIsExactForEveryRequestedVersion) {
  // The four versions the binary speaks are echoed back. The unknown 2024-10-07 is answered with
  // the newest, 2025-11-25.
  const std::pair<std::string, std::string> cases[] = {
      {"2025-11-25", "2025-11-25"}, {"2025-06-18", "2025-06-18"}, {"2025-03-26", "2025-03-26"},
      {"2024-11-05", "2024-11-05"}, {"2024-10-07", "2025-11-25"},
  };
  for (const auto& [requested, negotiated] : cases) {
    SCOPED_TRACE(requested);
    tavro::test::TempHome home;
    // The binary receives one initialize line and then end of input, after which it exits by
    // itself.
    const auto run = tavro::test::runBinary({}, platform::writeJSON(initializeRequest(1, requested)) + "\n");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, expectedInitializeResult(1, negotiated, versionString()) + "\n");
    EXPECT_EQ(run.err, "Tavro protocol diagnostic: notice\n");
  }
}

TEST_F(ServerBinaryTest, SurvivesHugeAndDeeplyNestedLines) {
  const std::string padding(50 * 1024 * 1024, 'x');
  // The 50 MiB line is written on its own thread while this thread reads replies, so neither the
  // test nor the server blocks on a full pipe. The 100000-deep array must be refused as a parse
  // error (-32700), and the server keeps serving afterwards.
  std::thread writer([&] {
    pipes_.send(R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"pad":")" + padding + "\"}}");
    pipes_.send(std::string(100000, '[') + std::string(100000, ']'));
    pipes_.send(R"({"jsonrpc":"2.0","id":3,"method":"ping"})");
  });
  EXPECT_EQ(reply()["id"], 1);
  const Json deep = reply();
  EXPECT_EQ(deep["error"]["code"], -32700) << deep;
  EXPECT_EQ(reply()["id"], 3);
  writer.join();
  pipes_.closeInput();
  EXPECT_EQ(waitForExit(), 0);
  // The one unreadable line adds an error diagnostic before the end-of-input notice.
  EXPECT_EQ(pipes_.drainDiagnostics(), "Tavro protocol diagnostic: error\nTavro protocol diagnostic: notice\n");
}

TEST_F(ServerBinaryTest, AnswersAHundredConcurrentCallsOnceEach) {
  send(initializeRequest(0, "2025-11-25"));
  ASSERT_TRUE(reply().contains("result"));
  // All hundred calls are sent before any reply is read, so the server may answer them in any
  // order.
  for (int id = 1; id <= 100; ++id) {
    send(request(id, "tools/call", Json{{"name", "no_such_tool"}, {"arguments", Json::object()}}));
  }
  std::multiset<int> ids;
  for (int i = 0; i < 100; ++i) {
    const Json answer = reply();
    ASSERT_TRUE(answer.contains("result")) << answer;
    EXPECT_EQ(answer["result"]["isError"], true);
    ids.insert(answer["id"].get<int>());
  }
  // A hundred replies with a hundred distinct ids means each call was answered exactly once.
  EXPECT_EQ(std::set<int>(ids.begin(), ids.end()).size(), 100u);
  pipes_.closeInput();
  EXPECT_EQ(waitForExit(), 0);
  // Empty remaining output after exit shows no late duplicate reply.
  EXPECT_EQ(pipes_.drainOutput(), "") << "no request is answered twice";
}

TEST_F(ServerBinaryTest, RepliesToUnknownMethodsAndUnreadableLinesWithTheirExactShapes) {
  send(request("m", "prompts/list"));
  EXPECT_EQ(pipes_.readLine(), R"({"error":{"code":-32601,"data":{"detail":"Unknown method: prompts/list"},)"
                               R"("message":"Method not found: Unknown method: prompts/list"},"id":"m","jsonrpc":"2.0"})");
  // A message with an id but no method is a parse error with detail "Invalid message format", and
  // its id "bad" is still echoed.
  pipes_.send(R"({"jsonrpc":"2.0","id":"bad"})");
  EXPECT_EQ(pipes_.readLine(), R"({"error":{"code":-32700,"data":{"detail":"Invalid message format"},)"
                               R"("message":"Parse error: Invalid JSON: Invalid message format"},"id":"bad","jsonrpc":"2.0"})");
  pipes_.closeInput();
  EXPECT_EQ(waitForExit(), 0);
  EXPECT_EQ(pipes_.drainDiagnostics(), "Tavro protocol diagnostic: error\nTavro protocol diagnostic: notice\n");
}

// With no standard input the server cannot start: the one start-up sentence on standard error,
// nothing on standard output, status 1, and the failure in the activity log.
TEST(ServerBinaryStartTest, AServerThatCannotStartReportsOnceAndExitsOne) {
  const char* binary = std::getenv("TAVRO_MCP_BINARY");
  if (binary == nullptr) GTEST_SKIP() << "TAVRO_MCP_BINARY is not set";
  tavro::test::TempHome home;
  tavro::test::PipeClient pipes;
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(0);
    ::dup2(pipes.serverOutput(), 1);
    ::dup2(pipes.serverDiagnostics(), 2);
    ::execl(binary, binary, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  pipes.closeServerEnds();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(pipes.drainOutput(), "");
  EXPECT_EQ(pipes.drainDiagnostics(), "Tavro conversation memory is unavailable. Launch Tavro once, then retry.\n");

  const std::filesystem::path logs = home.stateHome() / "Tavro" / "logs";
  std::string log;
  // Concatenates every file in the default log folder, so a record landing in another day's file
  // is still found. directory_iterator throws, failing the test, if the folder was not created.
  for (const auto& entry : std::filesystem::directory_iterator(logs)) {
    std::ifstream in(entry.path(), std::ios::binary);
    log.append(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_TRUE(log.starts_with("event=mcp_server_start_failed ts=")) << log;
  // Exactly one line feed means the start failure was recorded once and nothing else was logged.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
}

}  // namespace
}  // namespace tavro::server
