/*
 * Drives a Server over a StdioTransport through an in-process pipe client: tests write raw
 * JSON-RPC lines and read each reply line back. The fixture builds the client, logger, transport
 * and a four-worker server in declaration order, so the pipes exist before the transport uses
 * them. Tests register handlers with setHandler before start. Replies are checked either as exact
 * compact text or field by field, and captured log levels show which inputs count as errors,
 * warnings or notices. Gate lets handlers block until a test opens it, which fixes how many
 * requests are running or queued at a given moment.
 */
#include "mcp/Server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "mcp/StdioTransport.h"
#include "platform/UUID.h"
#include "tests/mcp/PipeClient.h"

namespace tavro::mcp {
namespace {

using platform::Json;

// Keeps every diagnostic the server logs.
class CapturingHandler : public LogHandler {
 public:
  // The server logs from its reader and worker threads, so both the append here and the copy in
  // levels() take the mutex.
  void log(LogLevel level, std::string_view, std::string_view) override {
    std::lock_guard lock(mutex_);
    levels_.push_back(level);
  }
  std::vector<LogLevel> levels() {
    std::lock_guard lock(mutex_);
    return levels_;
  }

 private:
  std::mutex mutex_;
  std::vector<LogLevel> levels_;
};

// A gate handlers wait on until the test opens it.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Counting and notifying before blocking is what lets waitForWaiters see that a handler has
  // reached the gate. Every waiter is released together by open().
  void wait() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
  }
  // Returns once at least count threads have entered wait(), whether or not the gate has opened
  // since.
  void waitForWaiters(int count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return waiting_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int waiting_ = 0;
};

class ServerTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, not the order of this list, so client_ exists before
  // the transport takes its ends. server_ is declared last, so it is destroyed first, while the
  // transport and pipes are still alive.
  ServerTest()
      : handler_(std::make_shared<CapturingHandler>()),
        logger_(std::make_shared<Logger>("test", handler_, LogLevel::info)),
        transport_(logger_, client_.serverInput(), client_.serverOutput()),
        server_(std::make_unique<Server>(Implementation{"srv", "1.0", "Server Title"}, "Use it well.",
                                         Json{{"tools", Json::object()}}, 4)) {}

  void start() {
    // The hook stores each ClientInfo from a successful initialize, so tests can check that it ran
    // once with the client's fields.
    server_->start(transport_, [this](const ClientInfo& info) { hookCalls_.push_back(info); });
  }

  // A null params leaves the member out entirely, so a request built with Json(nullptr) reaches
  // the server with no params at all.
  Json request(const Json& id, const std::string& method, const Json& params = nullptr) {
    Json message{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
    if (!params.is_null()) message["params"] = params;
    return message;
  }
  static Json initializeParams(const std::string& version) {
    return Json{{"protocolVersion", version},
                {"capabilities", Json::object()},
                {"clientInfo", {{"name", "Client"}, {"version", "2.0"}}}};
  }

  void send(const Json& message) { client_.send(platform::writeJSON(message)); }
  // Blocks until the server writes a full line. A missing or unparseable line fails the test and
  // returns null, so later indexing into the reply fails as an assertion rather than a crash.
  Json reply() {
    std::optional<std::string> line = client_.readLine();
    EXPECT_TRUE(line.has_value()) << "no reply";
    if (!line) return nullptr;
    std::optional<Json> parsed = platform::parseJSON(*line);
    EXPECT_TRUE(parsed.has_value()) << *line;
    return parsed.value_or(nullptr);
  }
  // Ends the input, destroys the server (which waits for running handlers and flushes what they
  // sent) and returns every line written after what was already read.
  std::vector<std::string> finish() {
    client_.closeInput();
    server_->waitUntilCompleted();
    server_.reset();
    client_.closeServerEnds();
    std::vector<std::string> lines;
    const std::string rest = client_.drainOutput();
    std::size_t start = 0;
    // Splits on newlines and returns only terminated lines. Any text after the last newline is not
    // returned.
    for (std::size_t end; (end = rest.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(rest.substr(start, end - start));
    }
    return lines;
  }

  tavro::test::PipeClient client_;
  std::shared_ptr<CapturingHandler> handler_;
  std::shared_ptr<Logger> logger_;
  StdioTransport transport_;
  std::vector<ClientInfo> hookCalls_;  // written on the reader thread, read after it has answered
  std::unique_ptr<Server> server_;
};

// Each pair is requested and expected version: a version the server knows is echoed back, and an
// unknown older or newer one is answered with the newest the server offers. The fixture's own
// server is started but never spoken to here.
TEST_F(ServerTest, InitializeNegotiatesTheProtocolVersion) {
  start();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2025-11-25", "2025-11-25"}, {"2025-06-18", "2025-06-18"}, {"2025-03-26", "2025-03-26"},
      {"2024-11-05", "2024-11-05"}, {"2024-10-07", "2025-11-25"}, {"2099-01-01", "2025-11-25"},
  };
  // Only the first initialize succeeds, so each version gets its own server.
  for (const auto& [requested, expected] : cases) {
    tavro::test::PipeClient client;
    auto logger = std::make_shared<Logger>("t", nullptr);
    StdioTransport transport(logger, client.serverInput(), client.serverOutput());
    Server server(Implementation{"srv", "1.0", "T"}, "", Json{{"tools", Json::object()}});
    server.start(transport);
    client.send(platform::writeJSON(request(7, "initialize", initializeParams(requested))));
    const std::optional<Json> answer = platform::parseJSON(client.readLine().value_or(""));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ((*answer)["result"]["protocolVersion"], expected) << requested;
    // Closing the input lets this iteration's server end its loop before it is destroyed at the
    // end of the scope.
    client.closeInput();
  }
}

TEST_F(ServerTest, InitializeAnswersWithTheIdentityAndRefusesASecondOne) {
  start();
  Json params = initializeParams("2025-06-18");
  params["capabilities"] = Json{{"roots", Json::object()}};
  send(request("init", "initialize", params));
  // The exact text shows that the reply carries the server's capabilities, instructions and
  // identity, not the client's.
  EXPECT_EQ(platform::writeJSON(reply()),
            R"({"id":"init","jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"instructions":"Use it well.",)"
            R"("protocolVersion":"2025-06-18","serverInfo":{"name":"srv","title":"Server Title","version":"1.0"}}})");
  ASSERT_EQ(hookCalls_.size(), 1u);
  EXPECT_EQ(hookCalls_[0].name, "Client");
  EXPECT_EQ(hookCalls_[0].version, "2.0");
  EXPECT_EQ(hookCalls_[0].capabilities, params["capabilities"]);

  // A second initialize is refused with Invalid Request even with another version. The hook does
  // not run again, and the negotiated version stays the first one.
  send(request(2, "initialize", initializeParams("2025-11-25")));
  EXPECT_EQ(platform::writeJSON(reply()),
            R"({"error":{"code":-32600,"data":{"detail":"Server is already initialized"},)"
            R"("message":"Invalid Request: Server is already initialized"},"id":2,"jsonrpc":"2.0"})");
  EXPECT_EQ(hookCalls_.size(), 1u) << "the hook must not run for a refused initialize";
  EXPECT_EQ(server_->clientInfo()->protocolVersion, "2025-06-18");
}

TEST_F(ServerTest, InitializeWithUnreadableParamsFailsAndCanBeRetried) {
  start();
  // The four params are missing, an array, lacking clientInfo, and carrying a numeric
  // protocolVersion. Each fails as an internal error without marking the server initialized, so
  // the valid initialize afterwards still succeeds.
  for (const Json& params : {Json(nullptr), Json::array(), Json{{"protocolVersion", "2025-11-25"}},
                             Json{{"protocolVersion", 1}, {"clientInfo", {{"name", "c"}, {"version", "1"}}}}}) {
    send(request(1, "initialize", params));
    const Json answer = reply();
    EXPECT_EQ(answer["error"]["code"], kInternalError) << params;
    EXPECT_TRUE(answer["error"]["message"].get<std::string>().starts_with("Internal error: ")) << answer;
  }
  EXPECT_TRUE(hookCalls_.empty());
  send(request(2, "initialize", initializeParams("2025-11-25")));
  EXPECT_TRUE(reply().contains("result"));
}

TEST_F(ServerTest, AnswersPingAndUnknownMethodsBeforeInitialize) {
  start();
  // Ping needs no initialize, and an unknown method is Method not found with the request's string
  // id echoed back.
  send(request(1, "ping"));
  EXPECT_EQ(platform::writeJSON(reply()), R"({"id":1,"jsonrpc":"2.0","result":{}})");
  send(request("x/y", "resources/list"));
  EXPECT_EQ(platform::writeJSON(reply()),
            R"({"error":{"code":-32601,"data":{"detail":"Unknown method: resources/list"},)"
            R"("message":"Method not found: Unknown method: resources/list"},"id":"x/y","jsonrpc":"2.0"})");
}

TEST_F(ServerTest, AnswersUnreadableLinesWithParseErrors) {
  start();
  struct Case {
    std::string line;
    // When the line has no usable id, the reply carries a new UUID string instead.
    Json expectedID;  // null: a fresh random identifier
  };
  // Cases cover non-JSON, whitespace-only lines, a message that is neither request nor response,
  // one without jsonrpc whose id is still echoed, a fractional id, non-object JSON and very deep
  // nesting. Every one gets the same parse error.
  const std::vector<Case> cases = {
      {"not json", nullptr},
      {" ", nullptr},
      {"\r", nullptr},
      {R"({"jsonrpc":"2.0","id":5})", 5},                       // neither request nor response
      {R"({"id":"abc","method":"ping"})", "abc"},               // no jsonrpc member
      {R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", nullptr},  // unusable id
      {"[1,2]", nullptr},
      {"42", nullptr},
      {std::string(100000, '[') + std::string(100000, ']'), nullptr},
  };
  for (const Case& c : cases) {
    client_.send(c.line);
    const Json answer = reply();
    EXPECT_EQ(answer["error"],
              (Json{{"code", -32700},
                    {"data", {{"detail", "Invalid message format"}}},
                    {"message", "Parse error: Invalid JSON: Invalid message format"}}))
        << c.line.substr(0, 40);
    if (c.expectedID.is_null()) {
      ASSERT_TRUE(answer["id"].is_string()) << answer;
      EXPECT_TRUE(platform::parseUUID(answer["id"].get<std::string>()).has_value()) << answer;
    } else {
      EXPECT_EQ(answer["id"], c.expectedID);
    }
  }
  send(request(1, "ping"));
  EXPECT_EQ(reply()["id"], 1) << "the loop goes on after unreadable lines";
  const std::vector<LogLevel> levels = handler_->levels();
  // Each unreadable line logs exactly one error, so the error count equals the number of cases.
  EXPECT_EQ(std::count(levels.begin(), levels.end(), LogLevel::error), static_cast<long>(cases.size()));
}

TEST_F(ServerTest, RepliesAreCompactWithSortedKeysAndUnescapedSlashes) {
  server_->setHandler("echo", [](const Json& params, const RequestContext&) { return params; });
  start();
  client_.send(R"({"params":{"z":[{"b":1,"a":"x/y"}],"m":"\u00e9"},"method":"echo","id":3,"jsonrpc":"2.0"})");
  EXPECT_EQ(client_.readLine(), R"({"id":3,"jsonrpc":"2.0","result":{"m":"é","z":[{"a":"x/y","b":1}]}})");
}

TEST_F(ServerTest, TurnsHandlerFailuresIntoErrorReplies) {
  server_->setHandler("rpc", [](const Json&, const RequestContext&) -> Json {
    // An RpcError keeps its own code, here -32602. The message is the category name, a colon and
    // the detail, and the detail is also put under data.
    throw RpcError::invalidParams("bad thing");
  });
  server_->setHandler("other", [](const Json&, const RequestContext&) -> Json {
    // Any other exception becomes an internal error, with what() as the detail.
    throw std::runtime_error("disk on fire");
  });
  start();
  send(request(1, "rpc"));
  EXPECT_EQ(reply()["error"], (Json{{"code", -32602},
                                    {"data", {{"detail", "bad thing"}}},
                                    {"message", "Invalid params: bad thing"}}));
  send(request(2, "other"));
  EXPECT_EQ(reply()["error"], (Json{{"code", -32603},
                                    {"data", {{"detail", "disk on fire"}}},
                                    {"message", "Internal error: disk on fire"}}));
}

TEST_F(ServerTest, HandlesBatchesItemByItemAndRepliesWithOneArray) {
  server_->setHandler("echo", [](const Json& params, const RequestContext&) { return params; });
  start();
  // Five items: a ping, a notification, an echo, an unknown method and a stray response. Only the
  // three requests are answered, inside one array whose order is not asserted, so replies are
  // indexed by id.
  const Json batch = Json::array({request(1, "ping"), Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}},
                                  request(2, "echo", Json{{"v", 2}}), request(3, "nope"),
                                  Json{{"jsonrpc", "2.0"}, {"id", 9}, {"result", Json::object()}}});
  send(batch);
  const Json answer = reply();
  ASSERT_TRUE(answer.is_array()) << answer;
  std::map<int, Json> byID;
  for (const Json& item : answer) byID[item["id"].get<int>()] = item;
  ASSERT_EQ(byID.size(), 3u) << answer;
  EXPECT_EQ(byID[1]["result"], Json::object());
  EXPECT_EQ(byID[2]["result"], (Json{{"v", 2}}));
  EXPECT_EQ(byID[3]["error"]["code"], -32601);

  // An empty batch is answered with a single Invalid Request object, not an array.
  client_.send("[]");
  const Json empty = reply();
  EXPECT_EQ(empty["error"], (Json{{"code", -32600},
                                  {"data", {{"detail", "Batch array must not be empty"}}},
                                  {"message", "Invalid Request: Batch array must not be empty"}}));

  // Nothing to answer: no line at all, so the next line is the ping's.
  send(Json::array({Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}}));
  send(request(4, "ping"));
  EXPECT_EQ(reply()["id"], 4);
  const std::vector<LogLevel> levels = handler_->levels();
  // The one warning comes from the stray response inside the first batch. The empty batch and the
  // notification-only batch log none.
  EXPECT_EQ(std::count(levels.begin(), levels.end(), LogLevel::warning), 1) << "the stray response";
}

TEST_F(ServerTest, ResponsesFromTheClientAreLoggedAndNeverAnswered) {
  start();
  // A response with an id and an error response with a null id are logged as warnings, never
  // errors, and get no reply. The next line read is therefore the ping's.
  client_.send(R"({"jsonrpc":"2.0","id":77,"result":{}})");
  client_.send(R"({"jsonrpc":"2.0","id":null,"error":{"code":-1,"message":"m"}})");
  send(request(1, "ping"));
  EXPECT_EQ(reply()["id"], 1);
  const std::vector<LogLevel> levels = handler_->levels();
  EXPECT_EQ(std::count(levels.begin(), levels.end(), LogLevel::warning), 2);
  EXPECT_EQ(std::count(levels.begin(), levels.end(), LogLevel::error), 0);
}

TEST_F(ServerTest, BuiltInMethodsStayAnswerableWhileEveryWorkerIsBusy) {
  Gate gate;
  server_->setHandler("block", [&](const Json&, const RequestContext&) {
    gate.wait();
    return Json::object();
  });
  start();
  // Six blocking requests fill all four workers and leave two queued.
  for (int id = 1; id <= 6; ++id) send(request(id, "block"));  // more than the 4 workers
  gate.waitForWaiters(4);
  // Ping and initialize are still answered while every worker is blocked, so these methods do not
  // wait for a free worker.
  send(request("p", "ping"));
  EXPECT_EQ(reply()["id"], "p");
  send(request("i", "initialize", initializeParams("2025-11-25")));
  EXPECT_EQ(reply()["id"], "i");
  gate.open();
  std::set<int> ids;
  // Once the gate opens, the four running and two queued requests each answer once.
  for (int i = 0; i < 6; ++i) ids.insert(reply()["id"].get<int>());
  EXPECT_EQ(ids, (std::set<int>{1, 2, 3, 4, 5, 6}));
}

TEST_F(ServerTest, AHundredConcurrentRequestsAreEachAnsweredOnce) {
  std::atomic<int> running{0};
  std::atomic<int> mostAtOnce{0};
  Gate gate;
  server_->setHandler("work", [&](const Json& params, const RequestContext&) {
    const int now = ++running;
    // Raises mostAtOnce to now unless it is already higher. On failure compare_exchange_weak
    // reloads seen, and the loop retries only while now is still larger.
    for (int seen = mostAtOnce.load(); now > seen && !mostAtOnce.compare_exchange_weak(seen, now);) {
    }
    gate.wait();
    --running;
    return params;
  });
  start();
  for (int id = 0; id < 100; ++id) send(request(id, "work", Json{{"n", id}}));
  // Opening only once four handlers wait makes the peak reach the worker count; requests past the
  // fourth stay queued meanwhile.
  gate.waitForWaiters(4);
  gate.open();
  std::multiset<int> ids;
  for (int i = 0; i < 100; ++i) {
    const Json answer = reply();
    EXPECT_EQ(answer["result"]["n"], answer["id"]);
    ids.insert(answer["id"].get<int>());
  }
  EXPECT_EQ(ids.size(), 100u);
  EXPECT_EQ(std::set<int>(ids.begin(), ids.end()).size(), 100u);
  // A peak of exactly 4 shows that all workers ran at once and no more than the worker count ever
  // did.
  EXPECT_EQ(mostAtOnce.load(), 4) << "requests run side by side on every worker";
  // No line is left after the hundred replies, so no request was answered twice.
  EXPECT_TRUE(finish().empty());
}

TEST_F(ServerTest, ACancelledRequestIsNeverAnswered) {
  Gate gate;
  std::atomic<bool> sawCancellation{false};
  server_->setHandler("slow", [&](const Json&, const RequestContext& context) {
    gate.wait();
    // The cancelled handler still runs to the end; it can see the cancellation through its
    // context, but its result is thrown away.
    if (context.id() == "drop") sawCancellation = context.isCancelled();
    return Json::object();
  });
  start();
  send(request("keep", "slow"));
  send(request("drop", "slow"));
  // Both requests are inside handlers before the cancellation is sent, so this covers cancelling
  // running work.
  gate.waitForWaiters(2);
  send(Json{{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", "drop"}, {"reason", "x"}}}});
  // The cancellation is read before the ping is answered; then the handlers may finish.
  send(request("p", "ping"));
  EXPECT_EQ(reply()["id"], "p");
  gate.open();
  EXPECT_EQ(reply()["id"], "keep");
  EXPECT_TRUE(finish().empty()) << "the cancelled request must not be answered";
  EXPECT_TRUE(sawCancellation.load());
}

// Request 5 is still queued behind four blocked workers when it is cancelled, so it is dropped
// before it starts and its handler never runs.
TEST_F(ServerTest, ACancelledQueuedRequestNeverRuns) {
  Gate gate;
  std::atomic<int> runs{0};
  server_->setHandler("slow", [&](const Json&, const RequestContext&) {
    ++runs;
    gate.wait();
    return Json::object();
  });
  start();
  for (int id = 1; id <= 5; ++id) send(request(id, "slow"));
  gate.waitForWaiters(4);
  send(Json{{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", 5}}}});
  send(request("p", "ping"));
  EXPECT_EQ(reply()["id"], "p");
  gate.open();
  std::set<int> ids;
  for (int i = 0; i < 4; ++i) ids.insert(reply()["id"].get<int>());
  EXPECT_EQ(ids, (std::set<int>{1, 2, 3, 4}));
  EXPECT_TRUE(finish().empty());
  EXPECT_EQ(runs.load(), 4);
}

TEST_F(ServerTest, AnUnreadableCancellationIsLoggedAndIgnored) {
  start();
  // An array requestId cannot name a request, so it logs one error. An unknown notification is
  // ignored without any log, which is why the levels hold exactly one error.
  send(Json{{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", Json::array()}}}});
  send(Json{{"jsonrpc", "2.0"}, {"method", "notifications/unknown"}});
  send(request(1, "ping"));
  EXPECT_EQ(reply()["id"], 1);
  EXPECT_EQ(handler_->levels(), std::vector<LogLevel>{LogLevel::error});
}

TEST_F(ServerTest, EndOfInputEndsTheLoopAfterWritingItsOwnReplies) {
  start();
  // Written in one go and closed at once: the replies must still go out before the wait ends.
  client_.sendRaw(platform::writeJSON(request(1, "ping")) + "\n" + "garbage\n" +
                  platform::writeJSON(request(2, "ping")));
  client_.closeInput();
  // The wait ends only after the replies to lines read before end of input have been written, so
  // both can be read afterwards.
  server_->waitUntilCompleted();
  EXPECT_EQ(reply()["id"], 1);
  EXPECT_EQ(reply()["error"]["code"], -32700);
  EXPECT_EQ(handler_->levels(), (std::vector<LogLevel>{LogLevel::error, LogLevel::notice}))
      << "the unterminated last line is dropped, and end of input is a notice";
  EXPECT_TRUE(finish().empty());
}

TEST_F(ServerTest, StartFailsWhenTheTransportCannotConnect) {
  auto logger = std::make_shared<Logger>("t", nullptr);
  // Input descriptor -1 makes the transport fail to connect, so start throws.
  StdioTransport broken(logger, -1, 1);
  EXPECT_THROW(server_->start(broken), TransportError);
  // A failed start leaves the server unstarted.
  server_->waitUntilCompleted();
  start();
  send(request(1, "ping"));
  EXPECT_EQ(reply()["id"], 1);
}

}  // namespace
}  // namespace tavro::mcp
