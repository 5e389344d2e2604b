/*
 * Tests the server's initialize filter, its diagnostic log handler and the stdio adaptor running
 * on real pipes through the PipeClient helper. dropExperimentalCapabilities edits a parsed message
 * in place. It only touches a single-object request whose method is exactly "initialize" and whose
 * params and capabilities are objects, and from those it removes only the "experimental" member.
 * The diagnostic handler writes a fixed line per level and never the message text. The adaptor
 * tests need connect() before send() or receive(), and they check how the adaptor handles end of
 * input, unterminated lines and concurrent writers.
 */
#include "TavroMCP/CompatibilityStdioTransport.h"
#include "TavroMCP/TavroMCPServer.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/Json.h"
#include "tests/mcp/PipeClient.h"

namespace tavro::server {
namespace {

using platform::Json;

TEST(InitializeFilterTest, LeavesEveryMessageButAnInitializeWithExperimentalCapabilitiesAlone) {
  const std::vector<std::string> unchanged = {
      R"({ "method":"initialize","jsonrpc":"2.0", "id":1,"params":{"capabilities":{"roots":{}},"x":"a/b"}})",
      // A batch is never rewritten, even when it holds such a request.
      R"([{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"capabilities":{"experimental":{}}}}])",
      // The method must be exactly "initialize".
      R"({"jsonrpc":"2.0","id":1,"method":"Initialize","params":{"capabilities":{"experimental":{}}}})",
      R"({"jsonrpc":"2.0","id":1,"method":" initialize","params":{"capabilities":{"experimental":{}}}})",
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"capabilities":{"experimental":{}}}})",
      // params or capabilities that are not objects.
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":[{"capabilities":{"experimental":{}}}]})",
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"capabilities":"experimental"}})",
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"experimental":{}}})",
  };
  for (const std::string& text : unchanged) {
    // Messages are compared as parsed values, so the odd spacing and member order in the first
    // text make no difference.
    Json message = *platform::parseJSON(text);
    TavroMCPServer::dropExperimentalCapabilities(message);
    // The expectation is parsed again from the same text, so any edit the filter makes, even a
    // harmless one, fails here.
    EXPECT_EQ(message, *platform::parseJSON(text)) << text;
  }
}

TEST(InitializeFilterTest, RemovesExperimentalCapabilitiesFromInitializeAndKeepsEverythingElse) {
  struct Case {
    std::string experimental;
    std::string otherCapabilities;
  };
  const std::vector<Case> cases = {
      {R"({"tavro":{"nested":{"deep":[1,2,{"x":null}]}}})", ""},
      {"null", ""},
      {"{}", R"(,"roots":{"listChanged":true},"sampling":{})"},
      {"\"just a string\"", ""},
  };
  for (const Case& c : cases) {
    // The text is built from pieces; for the third case capabilities becomes
    // {"experimental":{},"roots":{"listChanged":true},"sampling":{}}, and only roots and sampling
    // may survive.
    const std::string text =
        R"({"jsonrpc":"2.0","id":"a/1","method":"initialize","params":{"protocolVersion":"2025-06-18",)"
        R"("clientInfo":{"name":"Codex/CLI","version":"1.2"},"capabilities":{"experimental":)" +
        c.experimental + c.otherCapabilities + "}}}";
    Json message = *platform::parseJSON(text);
    Json expected = message;
    // The expectation comes from a copy with just that one member erased, so protocolVersion,
    // clientInfo, the string id and every other capability must come through untouched.
    expected["params"]["capabilities"].erase("experimental");
    TavroMCPServer::dropExperimentalCapabilities(message);
    EXPECT_EQ(message, expected) << text;
  }
  // The member name may be written with escapes.
  Json escaped = *platform::parseJSON(R"({"method":"initialize","params":{"capabilities":{"\u0065xperimental":{"a":1}}}})");
  TavroMCPServer::dropExperimentalCapabilities(escaped);
  // The emptied capabilities object stays present as {}; it is not removed from params.
  EXPECT_EQ(escaped, (Json{{"method", "initialize"}, {"params", {{"capabilities", Json::object()}}}}));
}

TEST(TransportAdaptorTest, DiagnosticLinesCarryOnlyTheLevelWord) {
  const std::map<mcp::LogLevel, std::string> lines = {
      {mcp::LogLevel::trace, "Tavro protocol diagnostic: trace\n"},
      {mcp::LogLevel::debug, "Tavro protocol diagnostic: debug\n"},
      {mcp::LogLevel::info, "Tavro protocol diagnostic: info\n"},
      {mcp::LogLevel::notice, "Tavro protocol diagnostic: notice\n"},
      {mcp::LogLevel::warning, "Tavro protocol diagnostic: warning\n"},
      {mcp::LogLevel::error, "Tavro protocol diagnostic: error\n"},
      {mcp::LogLevel::critical, "Tavro protocol diagnostic: critical\n"},
  };
  tavro::test::PipeClient pipes;
  // The handler writes to the diagnostics pipe, which the test later drains to see exactly what
  // reached it.
  mcp::Logger logger("norvane.mcp.stdio", std::make_shared<PublicProtocolLogHandler>(pipes.serverDiagnostics()));
  std::string expected;
  for (const auto& [level, line] : lines) {
    // The line depends only on the level, so the message text never decides what is written.
    EXPECT_EQ(PublicProtocolLogHandler::diagnosticLine(level), line);
    // The request-like text is what must never appear; the drained output below holds only the
    // fixed lines.
    logger.log(level, "secret request content {\"id\":1}");
    if (level >= mcp::LogLevel::info) expected += line;  // the logger's threshold is info
  }
  // The drain reads until end of file, which only arrives once the test closes its copies of the
  // server's write ends.
  pipes.closeServerEnds();
  EXPECT_EQ(pipes.drainDiagnostics(), expected);
}

// The adaptor on pipes, as the server uses it.
class AdaptorOnPipes : public ::testing::Test {
 protected:
  tavro::test::PipeClient pipes_;
  // Members are initialized in declaration order, so pipes_ already exists when its descriptors
  // are handed to the adaptor.
  CompatibilityStdioTransport adaptor_{pipes_.serverInput(), pipes_.serverOutput(), pipes_.serverDiagnostics()};
};

TEST_F(AdaptorOnPipes, EndOfInputWritesOneNoticeAndDropsAnUnterminatedLine) {
  adaptor_.connect();
  // The input is a line, an empty line, an initialize line and a fragment with no line feed.
  pipes_.sendRaw("{\"a\":1}\n\n{\"method\":\"initialize\",\"params\":{\"capabilities\":{\"experimental\":1}}}\n{\"b\":");
  // Closing the client's write end gives the adaptor end of file after the buffered bytes.
  pipes_.closeInput();
  EXPECT_EQ(adaptor_.receive(), "{\"a\":1}");
  // Lines pass unchanged: the initialize rewrite belongs to the server.
  EXPECT_EQ(adaptor_.receive(), R"({"method":"initialize","params":{"capabilities":{"experimental":1}}})");
  // The empty line was skipped and the unterminated fragment is dropped, so end of input comes
  // straight after the second message.
  EXPECT_EQ(adaptor_.receive(), std::nullopt);
  // Asking again after the end still gives nothing, and the check below shows the notice was
  // written only once.
  EXPECT_EQ(adaptor_.receive(), std::nullopt);
  pipes_.closeServerEnds();
  EXPECT_EQ(pipes_.drainDiagnostics(), "Tavro protocol diagnostic: notice\n");
}

TEST_F(AdaptorOnPipes, SendingBeforeConnectingFailsWithENOTCONN) {
  try {
    // No connect() was called, so the send must throw instead of writing.
    adaptor_.send("{}");
    FAIL() << "send before connect succeeded";
  } catch (const mcp::TransportError& error) {
    EXPECT_EQ(error.errorNumber(), ENOTCONN);
  }
}

TEST_F(AdaptorOnPipes, ConcurrentSendsNeverInterleaveTheirLines) {
  adaptor_.connect();
  constexpr int kThreads = 6;
  constexpr int kMessages = 40;
  // Longer than a pipe's atomic write size, so a writer without a lock would interleave.
  const std::string padding(20000, 'p');
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread sends its own numbered sequence, so the reader can tell both torn lines and
    // reordering within a thread.
    senders.emplace_back([&, t] {
      for (int i = 0; i < kMessages; ++i) {
        adaptor_.send(platform::writeJSON(Json{{"t", t}, {"i", i}, {"pad", padding}}));
      }
    });
  }
  std::map<int, int> nextFromThread;
  for (int n = 0; n < kThreads * kMessages; ++n) {
    // The reading happens while the senders run: 240 lines of about 20 KB each overflow the pipe
    // buffer, so the senders block until the test reads, and joining first would deadlock.
    const std::optional<std::string> line = pipes_.readLine();
    ASSERT_TRUE(line.has_value());
    const std::optional<Json> message = platform::parseJSON(*line);
    ASSERT_TRUE(message.has_value()) << "a torn line";
    const int t = (*message)["t"].get<int>();
    // The map's operator[] starts each thread's counter at 0, so thread t must deliver i = 0, 1, 2
    // … in that order.
    EXPECT_EQ((*message)["i"].get<int>(), nextFromThread[t]++) << "each thread's messages stay in order";
  }
  // The threads are joined only after all 6 × 40 lines are read, which lets every blocked sender
  // finish.
  for (auto& sender : senders) sender.join();
}

}  // namespace
}  // namespace tavro::server
