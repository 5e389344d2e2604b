// A search the client cancels while it runs, through the built server: the work stops and no
// reply goes out.

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "memory/ConversationStore.h"
#include "platform/Json.h"
#include "tests/TavroMCP/ServerProcess.h"
#include "tests/support/TempHome.h"

namespace tavro::server {
namespace {

using memory::ConversationStore;
using platform::Json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Conversations whose transcripts are one word over and over: every one matches, each with
// thousands of hits to rank for every word of the query, so that the costliest query within the
// bound takes several seconds even in an optimized build on an idle machine.
constexpr int kConversations = 1500;
constexpr int kRepeats = 4000;

// The CPU time the process has used so far, user and system.
std::chrono::duration<double> cpuTime(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The fields after the command name, which ends with the last ')': state is field 3, utime 14.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::vector<std::string> values;
  for (std::string value; fields >> value;) values.push_back(value);
  if (values.size() < 13) return std::chrono::duration<double>(0);
  const double ticks = std::stod(values[11]) + std::stod(values[12]);
  return std::chrono::duration<double>(ticks / static_cast<double>(::sysconf(_SC_CLK_TCK)));
}

std::string request(int id, const std::string& method, const Json& params) {
  return platform::writeJSON(Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}});
}

class CancelledSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("TAVRO_MCP_BINARY") == nullptr) GTEST_SKIP() << "TAVRO_MCP_BINARY is not set";
    auto store = ConversationStore::open(std::nullopt, /*readOnly=*/false);
    std::string transcript;
    for (int i = 0; i < kRepeats; ++i) transcript += "the ";
    auto& connection = store->connection();
    connection.writeTransaction([&] {
      for (int k = 0; k < kConversations; ++k) {
        connection.execute(
            "INSERT INTO conversations (id, started_at_ms, ended_at_ms, status, audio_source_mode, body, "
            "body_char_count, last_persisted_at_ms) VALUES (?, ?, ?, 'ready', 'microphone', ?, ?, ?)",
            {"c" + std::to_string(k), std::int64_t{1'700'000'000'000} + k, std::int64_t{1'700'000'060'000} + k,
             transcript, static_cast<std::int64_t>(transcript.size()), std::int64_t{1'700'000'000'000}});
        connection.execute(
            "INSERT INTO conversation_fts (rowid, body, agent_notes_json) VALUES (last_insert_rowid(), ?, '[]')",
            {transcript});
      }
    });
  }

  // Reads what the server writes for up to `wait`, or until the reply to `until` came, and
  // returns the ids of its replies.
  std::vector<Json> repliesWithin(test::ServerProcess& server, Clock::duration wait,
                                  std::optional<int> until = std::nullopt) {
    std::vector<Json> ids;
    const Clock::time_point deadline = Clock::now() + wait;
    while (server.outputFD() >= 0 && Clock::now() < deadline && !(until && !ids.empty() && ids.back() == *until)) {
      pollfd output{server.outputFD(), POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (::poll(&output, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0))) <= 0) continue;
      for (const std::string& line : server.readLines()) {
        const auto reply = platform::parseJSON(line);
        if (reply && reply->contains("id")) ids.push_back((*reply)["id"]);
      }
    }
    return ids;
  }

  test::TempHome home_;
};

TEST_F(CancelledSearchTest, TheSearchStopsUsingTheCPUAndSendsNoReply) {
  test::ServerProcess server(home_.root() / "server.stderr");
  ASSERT_TRUE(server.send(request(1, "initialize",
                                  Json{{"protocolVersion", "2025-06-18"},
                                       {"capabilities", Json::object()},
                                       {"clientInfo", {{"name", "test"}, {"version", "1"}}}})));
  ASSERT_EQ(repliesWithin(server, 30s, 1), std::vector<Json>{1});

  // The costliest query the bound allows: every word as often as allowed, each a phrase of terms.
  std::string word = "the";
  for (std::size_t t = 1; t < ConversationStore::kSearchTermBound / ConversationStore::kSearchWordBound; ++t)
    word += "\xCD\x85the";  // U+0345 splits a word into terms
  std::string query = word;
  for (std::size_t w = 1; w < ConversationStore::kSearchWordBound; ++w) query += " " + word;
  const std::chrono::duration<double> idle = cpuTime(server.pid());
  ASSERT_TRUE(server.send(request(2, "tools/call",
                                  Json{{"name", "search_conversations"}, {"arguments", {{"query", query}}}})));

  // Cancelled once it has clearly been ranking for a while (the open's key derivation comes first).
  const Clock::time_point sent = Clock::now();
  while (cpuTime(server.pid()) - idle < 1.5s) {
    ASSERT_TRUE(repliesWithin(server, 50ms).empty()) << "the search ended before it could be cancelled";
    ASSERT_LT(Clock::now() - sent, 60s) << "the search never got going";
  }
  ASSERT_TRUE(server.send(platform::writeJSON(
      Json{{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", 2}}}})));

  // Within a second it stops; after that the server idles.
  std::vector<Json> replies = repliesWithin(server, 1s);
  const std::chrono::duration<double> stopped = cpuTime(server.pid());
  const std::vector<Json> later = repliesWithin(server, 2s);
  replies.insert(replies.end(), later.begin(), later.end());
  EXPECT_LT(cpuTime(server.pid()) - stopped, 0.3s) << "the cancelled search went on ranking";

  // The server still answers, and never answered the cancelled call.
  ASSERT_TRUE(server.send(request(3, "ping", Json::object())));
  const std::vector<Json> pong = repliesWithin(server, 30s, 3);
  replies.insert(replies.end(), pong.begin(), pong.end());
  EXPECT_EQ(replies, std::vector<Json>{3});
  server.closeInput();
  EXPECT_EQ(server.wait(30s), 0);
}

}  // namespace
}  // namespace tavro::server
