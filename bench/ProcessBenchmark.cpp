// The server process as a client sees it: start to the `initialize` answer, and one `tools/call`
// of each kind after the handshake, each in a fresh `tavro-mcp` with the active home's database.

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/BenchmarkRun.h"
#include "bench/ServerProcess.h"

namespace tavro::bench {

using Goal = ResultTable::Goal;
using nlohmann::json;

namespace {

constexpr double kInitializeGoalMS = 20;
constexpr double kToolCallGoalRatio = 1.1;
constexpr int kInitializeRepetitions = 15;
constexpr int kToolCallRepetitions = 9;
constexpr std::chrono::seconds kAnswerTimeout{120};

std::string initializeRequest() {
  return json{{"jsonrpc", "2.0"},
              {"id", 1},
              {"method", "initialize"},
              {"params",
               {{"protocolVersion", "2025-06-18"},
                {"capabilities", json::object()},
                {"clientInfo", {{"name", "tavro-bench"}, {"version", "1"}}}}}}
      .dump();
}

// The answer to request `id`, skipping anything else the server writes. Throws when none comes.
json awaitAnswer(ServerProcess& server, int id) {
  while (true) {
    const std::optional<std::string> line = server.readLine(kAnswerTimeout);
    if (!line) throw std::runtime_error("the server did not answer request " + std::to_string(id));
    json message = json::parse(*line, nullptr, false);
    if (message.is_object() && message.value("id", json()) == id) return message;
  }
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct ToolCall {
  std::string id;
  std::string tool;
  // The arguments, from the active home's fixtures.
  std::function<json(BenchmarkHome&)> arguments;
  bool writes;
};

std::vector<ToolCall> toolCalls() {
  return {
      {"call_usage_guide", "get_usage_guide", [](BenchmarkHome&) { return json{{"topic", "conversations"}}; }, false},
      {"call_list", "list_conversations", [](BenchmarkHome&) { return json{{"limit", 50}}; }, false},
      {"call_search", "search_conversations",
       [](BenchmarkHome&) { return json{{"query", BenchmarkHome::kCommonQuery}, {"limit", 50}}; }, false},
      {"call_context", "get_conversation_context",
       [](BenchmarkHome& home) {
         return json{{"conversation_id", BenchmarkHome::kLongConversationID},
                     {"anchor", home.longConversationAnchor()},
                     {"max_characters", BenchmarkHome::kContextCharacters}};
       },
       false},
      {"call_boosted", "get_boosted_phrases", [](BenchmarkHome&) { return json::object(); }, false},
      {"call_notes_history", "get_agent_notes_history",
       [](BenchmarkHome& home) { return json{{"conversation_id", home.noteConversationID()}}; }, false},
      {"call_add_notes", "add_agent_notes",
       [](BenchmarkHome& home) {
         return json{{"conversation_id", home.noteConversationID()}, {"notes", {"Benchmark follow-up by a client."}}};
       },
       true},
      {"call_set_boosted", "set_boosted_phrases",
       [](BenchmarkHome& home) {
         json phrases = home.originalBoostedPhrases();
         phrases.push_back("Benchmark phrase");
         return json{{"boosted_phrases", phrases}};
       },
       true},
  };
}

}  // namespace

void registerProcessBenchmarks(BenchmarkHome& home, const std::filesystem::path& server) {
  registerFigure(home, "process_initialize", "process: start to the initialize answer", Goal::millisecondsBelow,
                 kInitializeGoalMS, kInitializeRepetitions, true,
                 [server](benchmark::State& state, BenchmarkHome& home, const std::string& figure) {
                   for (auto _ : state) {
                     const auto start = std::chrono::steady_clock::now();
                     ServerProcess process(server);
                     process.send(initializeRequest());
                     awaitAnswer(process, 1);
                     state.SetIterationTime(secondsSince(start));
                     results().recordPeakRSS(home.label(), figure, process.finish().peakRSSKiB);
                   }
                 });

  for (const ToolCall& call : toolCalls()) {
    registerFigure(
        home, call.id, "process: tools/call " + call.tool + " after the handshake", Goal::ratioBelow,
        kToolCallGoalRatio, kToolCallRepetitions, true,
        [server, call](benchmark::State& state, BenchmarkHome& home, const std::string& figure) {
          const std::string request =
              json{{"jsonrpc", "2.0"},
                   {"id", 2},
                   {"method", "tools/call"},
                   {"params", {{"name", call.tool}, {"arguments", call.arguments(home)}}}}
                  .dump();
          for (auto _ : state) {
            ServerProcess process(server);
            process.send(initializeRequest());
            awaitAnswer(process, 1);
            process.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
            const auto start = std::chrono::steady_clock::now();
            process.send(request);
            const json answer = awaitAnswer(process, 2);
            state.SetIterationTime(secondsSince(start));
            results().recordPeakRSS(home.label(), figure, process.finish().peakRSSKiB);
            if (call.writes) home.restoreAnnotations();
            const json& result = answer.value("result", json::object());
            if (result.value("isError", false)) {
              const std::string text = result.contains("structuredContent")
                                           ? result["structuredContent"].dump()
                                           : std::string("an error result");
              const bool missing = text.find("Unknown Tavro tool") != std::string::npos;
              skipFigure(state, home, figure, missing ? "n/a (tool not built yet)" : "failed: " + text.substr(0, 200));
              break;
            }
          }
        });
  }
}

}  // namespace tavro::bench
