// The server process as a client sees it: start to the `initialize` answer; for every tool, the
// first `tools/call` of a fresh `tavro-mcp` (which pays the process's one key derivation) and the
// calls after it in the same process; and the server's peak RSS while eight searches run at once.

#include <algorithm>
#include <chrono>
#include <memory>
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
// A fresh process's first call may cost one key derivation (and a little) beyond a later call.
constexpr double kFirstCallGoalRatio = 1.05;
// A later call reuses the process's derived key: it may cost only a small part of one derivation.
constexpr double kLaterCallGoalRatio = 0.05;
// The common-word search ranks every match; a later call is held to ranking alone instead.
constexpr double kCommonSearchGoalRatio = 1.2;
constexpr double kCommonSearchGoalMinimumMS = 50;
constexpr int kInitializeRepetitions = 15;
constexpr int kToolCallRepetitions = 7;  // fresh processes per tool
constexpr int kLaterCalls = 5;           // later calls per process
constexpr int kConcurrentSearches = 8;
constexpr int kConcurrentRepetitions = 5;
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

std::string toolRequest(int id, const std::string& tool, const json& arguments) {
  return json{{"jsonrpc", "2.0"},
              {"id", id},
              {"method", "tools/call"},
              {"params", {{"name", tool}, {"arguments", arguments}}}}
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

// A server that has answered `initialize` and been told the client is ready.
std::unique_ptr<ServerProcess> startServer(const std::filesystem::path& binary) {
  auto server = std::make_unique<ServerProcess>(binary);
  server->send(initializeRequest());
  awaitAnswer(*server, 1);
  server->send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  return server;
}

// Why an answer is not a successful tool result; nothing when it is one.
std::optional<std::string> failureOf(const json& answer) {
  if (answer.contains("error")) return "failed: " + answer["error"].dump().substr(0, 200);
  const json& result = answer.value("result", json::object());
  if (!result.value("isError", false)) return std::nullopt;
  const std::string text =
      result.contains("structuredContent") ? result["structuredContent"].dump() : std::string("an error result");
  return "failed: " + text.substr(0, 200);
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// A note added to the note conversation through `server` (untimed), for a removal to take away.
// Returns its id.
std::string addNoteToRemove(BenchmarkHome& home, ServerProcess& server, int requestID) {
  static int counter = 0;
  const std::string text = "Benchmark note to remove " + std::to_string(++counter) + ".";
  server.send(toolRequest(requestID, "add_agent_notes",
                          json{{"conversation_id", home.noteConversationID()}, {"notes", {text}}}));
  const json answer = awaitAnswer(server, requestID);
  if (const std::optional<std::string> failure = failureOf(answer)) throw std::runtime_error(*failure);
  for (const json& note : answer["result"]["structuredContent"].value("agent_notes", json::array())) {
    if (note.value("text", "") == text) return note.value("id", "");
  }
  throw std::runtime_error("the note added for removal is missing from the answer");
}

// Puts the note conversation's notes and speaker names and the word-boosting list back as they
// were when the home was first activated, through a server of its own: the same path the
// measured writes took, with stores opened afresh for each call.
void restoreThroughServer(BenchmarkHome& home, const std::filesystem::path& binary) {
  std::unique_ptr<ServerProcess> server = startServer(binary);
  int request = 200;
  auto call = [&](const std::string& tool, const json& arguments) {
    server->send(toolRequest(++request, tool, arguments));
    const json answer = awaitAnswer(*server, request);
    if (const std::optional<std::string> failure = failureOf(answer)) {
      throw std::runtime_error("restoring after " + tool + ": " + *failure);
    }
    return answer["result"]["structuredContent"];
  };
  const std::string& conversation = home.noteConversationID();
  const json notes = call("get_agent_notes_history", json{{"conversation_id", conversation}, {"limit", 1}});
  json added = json::array();
  if (!notes["revisions"].empty()) {
    for (const json& note : notes["revisions"][0]["agent_notes"]) {
      const std::string id = note.value("id", "");
      const auto& originals = home.originalNotes();
      if (std::none_of(originals.begin(), originals.end(), [&](const memory::AgentNote& kept) { return kept.id == id; })) {
        added.push_back(id);
      }
    }
  }
  if (!added.empty()) call("remove_agent_notes", json{{"conversation_id", conversation}, {"note_ids", added}});
  const json names = call("get_speaker_names_history", json{{"conversation_id", conversation}, {"limit", 1}});
  const json current = names["revisions"].empty() ? json::array() : names["revisions"][0]["speaker_names"];
  if (current != json(home.originalSpeakerNames())) {
    call("set_speaker_names", json{{"conversation_id", conversation}, {"speaker_names", home.originalSpeakerNames()}});
  }
  call("set_boosted_phrases", json{{"boosted_phrases", home.originalBoostedPhrases()}});
}

struct ToolCall {
  std::string id;
  std::string tool;
  std::string description;  // the arguments, in words
  // The arguments of one call, from the active home's fixtures; may prepare the store (untimed).
  std::function<json(BenchmarkHome&)> arguments;
  bool writes;
  bool commonSearch = false;
  // When set, makes the arguments instead, with the server's help (untimed; request ids from 100).
  std::function<json(BenchmarkHome&, ServerProcess&, int requestID)> prepare = nullptr;
};

// A number that makes every write's text differ from the one before, so that each call changes
// something (an unchanged list or note set is not written again).
std::string nextNumber() {
  static int counter = 0;
  return std::to_string(++counter);
}

std::vector<ToolCall> toolCalls() {
  return {
      {"call_usage_guide", "get_usage_guide", "topic conversations",
       [](BenchmarkHome&) { return json{{"topic", "conversations"}}; }, false},
      {"call_list", "list_conversations", "first page, limit 50",
       [](BenchmarkHome&) { return json{{"limit", BenchmarkHome::kPageLimit}}; }, false},
      {"call_search_common", "search_conversations", "common word \"Tavro\", first page",
       [](BenchmarkHome&) { return json{{"query", BenchmarkHome::kCommonQuery}, {"limit", BenchmarkHome::kPageLimit}}; },
       false, true},
      {"call_search_rare", "search_conversations", "rare word \"whiteboard\", first page",
       [](BenchmarkHome&) { return json{{"query", BenchmarkHome::kRareQuery}, {"limit", BenchmarkHome::kPageLimit}}; },
       false},
      {"call_context", "get_conversation_context", "12000 scalars around an anchor in a 1 MiB transcript",
       [](BenchmarkHome& home) {
         return json{{"conversation_id", BenchmarkHome::kLongConversationID},
                     {"anchor", home.longConversationAnchor()},
                     {"max_characters", BenchmarkHome::kContextCharacters}};
       },
       false},
      {"call_boosted", "get_boosted_phrases", "", [](BenchmarkHome&) { return json::object(); }, false},
      {"call_boosted_history", "get_boosted_phrases_history", "",
       [](BenchmarkHome&) { return json::object(); }, false},
      {"call_notes_history", "get_agent_notes_history", "an annotated conversation",
       [](BenchmarkHome& home) { return json{{"conversation_id", home.noteConversationID()}}; }, false},
      {"call_names_history", "get_speaker_names_history", "an annotated conversation",
       [](BenchmarkHome& home) { return json{{"conversation_id", home.noteConversationID()}}; }, false},
      {"call_attachment", "get_attachment", "a sealed sample attachment",
       [](BenchmarkHome& home) {
         if (home.attachmentID().empty()) throw std::runtime_error("n/a (no attachment in the sample data)");
         return json{{"conversation_id", home.attachmentConversationID()}, {"attachment_id", home.attachmentID()}};
       },
       false},
      {"call_set_boosted", "set_boosted_phrases", "the list and one new phrase",
       [](BenchmarkHome& home) {
         json phrases = home.originalBoostedPhrases();
         phrases.push_back("Benchmark phrase " + nextNumber());
         return json{{"boosted_phrases", phrases}};
       },
       true},
      {"call_set_notes", "set_agent_notes", "the notes, ids kept, and one new",
       [](BenchmarkHome& home) {
         json notes = json::array();
         for (const memory::AgentNote& note : home.originalNotes()) {
           json item{{"text", note.text}, {"id", note.id}};
           if (note.kind) item["kind"] = std::string(memory::rawValue(*note.kind));
           notes.push_back(item);
         }
         notes.push_back("Benchmark note set by a client " + nextNumber() + ".");
         return json{{"conversation_id", home.noteConversationID()}, {"agent_notes", notes}};
       },
       true},
      {"call_add_notes", "add_agent_notes", "one new note",
       [](BenchmarkHome& home) {
         return json{{"conversation_id", home.noteConversationID()}, {"notes", {"Benchmark follow-up by a client " + nextNumber() + "."}}};
       },
       true},
      {"call_remove_notes", "remove_agent_notes", "one note, added just before",
       [](BenchmarkHome&) { return json::object(); }, true, false,
       [](BenchmarkHome& home, ServerProcess& server, int requestID) {
         return json{{"conversation_id", home.noteConversationID()},
                     {"note_ids", {addNoteToRemove(home, server, requestID)}}};
       }},
      {"call_set_names", "set_speaker_names", "two names, one new",
       [](BenchmarkHome& home) {
         return json{{"conversation_id", home.noteConversationID()},
                     {"speaker_names", {"Benchmark Speaker " + nextNumber(), "Another Speaker"}}};
       },
       true},
  };
}

// Eight searches of the kinds a client sends, first and third pages of the frequent queries.
std::vector<json> concurrentSearches(BenchmarkHome& home) {
  std::vector<json> searches;
  for (const char* query : {BenchmarkHome::kCommonQuery, BenchmarkHome::kThreeWordQuery}) {
    const json first{{"query", query}, {"limit", BenchmarkHome::kPageLimit}};
    const std::optional<std::string> cursor = home.searchThirdPageCursor(query);
    const json third = cursor ? json{{"cursor", *cursor}} : first;
    searches.push_back(first);
    searches.push_back(third);
  }
  while (static_cast<int>(searches.size()) < kConcurrentSearches) {
    searches.push_back(searches[searches.size() % 4]);
  }
  return searches;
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
    const std::string title =
        "process: " + call.tool + (call.description.empty() ? std::string() : " (" + call.description + ")");
    const std::string laterID = call.id + "_later";
    // The later calls' times of this home, over every process so far; the median is refiled after
    // each process, so the last one stands.
    auto laterTimes = std::make_shared<std::vector<double>>();
    results().declareFigure(call.id + "_first", title + ": first call of a process", Goal::floorPlusBelow,
                            kFirstCallGoalRatio, laterID);
    if (call.commonSearch) {
      results().declareFigure(laterID, title + ": later call (median)", Goal::none);
      results().declareRelativeGoal(laterID, "fts_floor", kCommonSearchGoalRatio, kCommonSearchGoalMinimumMS);
    } else {
      results().declareFigure(laterID, title + ": later call (median)", Goal::ratioBelow, kLaterCallGoalRatio);
    }
    registerFigure(
        home, call.id + "_first", title + ": first call of a process", Goal::floorPlusBelow, kFirstCallGoalRatio,
        kToolCallRepetitions, true,
        [server, call, laterID, laterTimes](benchmark::State& state, BenchmarkHome& home, const std::string& figure) {
          for (auto _ : state) {
            std::optional<std::string> failure;
            {
              std::unique_ptr<ServerProcess> process = startServer(server);
              auto arguments = [&](ServerProcess& helper, int request) {
                return call.prepare ? call.prepare(home, helper, 100 + request) : call.arguments(home);
              };
              // The first call's preparation goes through another server, so that the measured one
              // still has its key to derive.
              json request;
              {
                std::unique_ptr<ServerProcess> helper = call.prepare ? startServer(server) : nullptr;
                request = toolRequest(2, call.tool, arguments(call.prepare ? *helper : *process, 2));
              }
              auto start = std::chrono::steady_clock::now();
              process->send(request);
              failure = failureOf(awaitAnswer(*process, 2));
              state.SetIterationTime(secondsSince(start));
              for (int i = 0; i < kLaterCalls && !failure; ++i) {
                request = toolRequest(3 + i, call.tool, arguments(*process, 3 + i));
                start = std::chrono::steady_clock::now();
                process->send(request);
                failure = failureOf(awaitAnswer(*process, 3 + i));
                laterTimes->push_back(secondsSince(start) * 1000);
              }
              const long peak = process->finish().peakRSSKiB;
              results().recordPeakRSS(home.label(), figure, peak);
              results().recordPeakRSS(home.label(), laterID, peak);
            }
            if (call.writes) restoreThroughServer(home, server);
            if (failure) {
              results().recordNote(home.label(), laterID, *failure);
              skipFigure(state, home, figure, *failure);
              break;
            }
            results().recordMedian(home.label(), laterID, median(*laterTimes));
          }
        });
  }

  registerFigure(
      home, "concurrent_searches",
      "process: " + std::to_string(kConcurrentSearches) +
          " search_conversations calls at once (first and third pages of \"Tavro\" and \"budget review customer\"), all answered",
      Goal::none, 0, kConcurrentRepetitions, true,
      [server](benchmark::State& state, BenchmarkHome& home, const std::string& figure) {
        const std::vector<json> searches = concurrentSearches(home);
        for (auto _ : state) {
          std::unique_ptr<ServerProcess> process = startServer(server);
          // One search first, so the process has derived its key and the eight measure searching.
          process->send(toolRequest(2, "search_conversations", searches.front()));
          std::optional<std::string> failure = failureOf(awaitAnswer(*process, 2));
          const auto start = std::chrono::steady_clock::now();
          std::string burst;
          for (int i = 0; i < kConcurrentSearches; ++i) {
            burst += (i ? "\n" : "") + toolRequest(10 + i, "search_conversations", searches[i]);
          }
          process->send(burst);
          // The answers may come in any order.
          for (int answered = 0; answered < kConcurrentSearches;) {
            const std::optional<std::string> line = process->readLine(kAnswerTimeout);
            if (!line) throw std::runtime_error("the server did not answer every search");
            const json message = json::parse(*line, nullptr, false);
            const json id = message.is_object() ? message.value("id", json()) : json();
            if (!id.is_number_integer() || id.get<int>() < 10 || id.get<int>() >= 10 + kConcurrentSearches) continue;
            ++answered;
            if (!failure) failure = failureOf(message);
          }
          state.SetIterationTime(secondsSince(start));
          results().recordPeakRSS(home.label(), figure, process->finish().peakRSSKiB);
          if (failure) {
            skipFigure(state, home, figure, *failure);
            break;
          }
        }
      });
}

}  // namespace tavro::bench
