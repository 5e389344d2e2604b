// tavro-store-bench: measures the conversation store on sample databases of growing size, side by
// side with the cost of SQLCipher's key derivation (which every open paid before the process kept
// derived keys, and a process's first open still pays) and of opening the store, and the server
// process as a client sees it. Prints one markdown table and writes it to --out.
//
//   tavro-store-bench --home 10k=bench/data/<dir> [--home ...] [--server build/bench/tavro-mcp]
//                     [--out bench/results/table.md] [benchmark flags]
//   tavro-store-bench --prepare <dir>    adds the long conversation to a sample home
//   tavro-store-bench --derive-once      prints how long one key derivation took, in ms
//
// bench/run builds the sample databases and calls this; see there.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchmarkRun.h"
#include "memory/DerivedKeyCache.h"
#include "memory/SearchText.h"

namespace tavro::bench {

using memory::AgentNoteKind;
using memory::ConversationTranscript;
using Goal = ResultTable::Goal;

namespace {

constexpr double kStoreGoalRatio = 0.10;
constexpr int kOpenRepetitions = 9;
constexpr int kFreshProcessRepetitions = 15;
constexpr int kReadRepetitions = 15;
constexpr int kWriteRepetitions = 15;

// What ranking alone costs, on a fresh connection like every tool call's: bm25 over every match of
// the common word, cut to a page and one more row. Search may cost little beyond it.
constexpr std::string_view kFTSFloorSQL =
    "SELECT rowid, bm25(conversation_fts) AS rank FROM conversation_fts\n"
    "WHERE conversation_fts MATCH ? ORDER BY rank LIMIT ?";
constexpr std::int64_t kFTSFloorRows = BenchmarkHome::kPageLimit + 1;
constexpr double kFTSFloorGoalRatio = 1.2;
// Below this the ranking is cheap next to reading the page's rows (their transcripts' overflow
// pages, which the count and revision stored after them require), and the ratio tells nothing.
constexpr double kFTSFloorGoalMinimumMS = 50;

// The costliest searches the query bounds let through on the sample memories, both made of their
// most frequent word. Ranking costs the square of the words for every match, so the word bound's
// worst is that word as many times as a query may hold words.
//
// The term bound's worst shares the term bound evenly among as many words, each a phrase of the
// word ("the the the the" sixteen times at 16 words and 64 terms). Ranking weighs every word by
// reading the positions of all its terms in every conversation that holds them (bm25's document
// frequency, once per statement), so the cost follows the terms once anything matches, and shapes
// that the memory matches somewhere cost about the same: at 100k, sixteen words of four terms,
// eight of six with eight of two, and eight of three with eight of five each took 8-10 s, the
// differences within the noise of repeated runs. A shape matched nowhere ranks nothing and costs
// less (one word of 64 terms 2.5 s). The even split matches at every sample size, in about one
// conversation in ten; longer phrases of the word only in the larger memories.
constexpr const char* kWorstAllowedWord = BenchmarkHome::kMostFrequentWord;
constexpr const char* kTermSplitter = "\xCD\x85";  // U+0345 ends the index's tokens inside a word
constexpr std::size_t kWorstTermsPerWord =
    memory::ConversationStore::kSearchTermBound / memory::ConversationStore::kSearchWordBound;
static_assert(kWorstTermsPerWord * memory::ConversationStore::kSearchWordBound ==
                  memory::ConversationStore::kSearchTermBound,
              "the worst allowed query of terms shares the term bound evenly among the words");
constexpr double kWorstSearchGoalMS = 15000;
constexpr int kWorstSearchRepetitions = 3;
// A cancelled tool call must stop soon after the client asks. The worst allowed searches are
// cancelled through the interrupt check every tool call's store gets, a second into them, or
// half-way through those that take less.
constexpr double kCancelGoalMS = 1000;
constexpr auto kCancelAfter = std::chrono::seconds(1);
constexpr int kCancelRepetitions = 5;

// `words` words, each the most frequent word split into `terms` terms.
std::string repeatedWord(std::size_t words, std::size_t terms) {
  std::string word = kWorstAllowedWord;
  for (std::size_t t = 1; t < terms; ++t) word += std::string(kTermSplitter) + kWorstAllowedWord;
  std::string query = word;
  for (std::size_t w = 1; w < words; ++w) query += " " + word;
  return query;
}

}  // namespace

ResultTable& results() {
  static ResultTable table;
  return table;
}

void resetPeakRSS() {
  const int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  [[maybe_unused]] const ssize_t written = ::write(fd, "5", 1);
  ::close(fd);
}

long peakRSSKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

void skipFigure(benchmark::State& state, BenchmarkHome& home, const std::string& figure, const std::string& reason) {
  results().recordNote(home.label(), figure, reason);
  state.SkipWithError(reason.c_str());
}

void registerFigure(BenchmarkHome& home, const std::string& id, const std::string& title, Goal goal,
                    double goalValue, int repetitions, bool manualTime, FigureBody body) {
  results().declareFigure(id, title, goal, goalValue);
  auto* benchmark = benchmark::RegisterBenchmark(
      (home.label() + "/" + id).c_str(), [&home, id, body](benchmark::State& state) {
        try {
          body(state, BenchmarkHome::activate(home), id);
        } catch (const std::exception& error) {
          skipFigure(state, home, id, std::string("failed: ") + error.what());
        }
      });
  benchmark->Iterations(1)->Repetitions(repetitions)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
  if (manualTime) benchmark->UseManualTime();
}

namespace {

// Times `operation` once per repetition and files the peak RSS seen while it ran.
template <class Operation>
void measure(benchmark::State& state, BenchmarkHome& home, const std::string& figure, Operation operation) {
  resetPeakRSS();
  for (auto _ : state) operation();
  results().recordPeakRSS(home.label(), figure, peakRSSKiB());
}

// Times `operation` on a store opened just before it, untimed, the way every tool call opens its
// own: the connection's page cache starts empty, so the pages the operation reads are read and
// decrypted again each time (the operating system's file cache stays warm).
template <class Operation>
void measureOnFreshStore(benchmark::State& state, BenchmarkHome& home, const std::string& figure, bool readOnly,
                         Operation operation) {
  resetPeakRSS();
  for (auto _ : state) {
    state.PauseTiming();
    std::unique_ptr<memory::ConversationStore> store = memory::ConversationStore::open(std::nullopt, readOnly);
    state.ResumeTiming();
    operation(*store);
    state.PauseTiming();
    store.reset();
    state.ResumeTiming();
  }
  results().recordPeakRSS(home.label(), figure, peakRSSKiB());
}

// Runs this program again with --derive-once and returns the milliseconds it reports.
double derivationMillisecondsInFreshProcess() {
  static const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::FILE* child = ::popen(("exec '" + self + "' --derive-once").c_str(), "r");
  if (child == nullptr) throw std::runtime_error("cannot start a fresh process");
  double milliseconds = -1;
  const int read = std::fscanf(child, "%lf", &milliseconds);
  const int status = ::pclose(child);
  if (read != 1 || status != 0 || milliseconds < 0) throw std::runtime_error("the fresh process reported no time");
  return milliseconds;
}

int deriveOnce() {
  const std::string key(memory::DerivedKeyCache::kKeyBytes, 'k');
  const std::string salt(memory::DerivedKeyCache::kSaltBytes, 's');
  const auto start = std::chrono::steady_clock::now();
  benchmark::DoNotOptimize(memory::DerivedKeyCache::deriveKey(key, salt));
  const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
  std::printf("%.3f\n", elapsed.count());
  return 0;
}

// The first page of `query`'s matches, as the search tool asks for it.
void searchFirstPage(memory::ConversationStore& store, const std::string& query) {
  benchmark::DoNotOptimize(
      store.searchConversations(query, BenchmarkHome::kPageLimit, std::nullopt, std::nullopt, std::nullopt));
}

void registerSearch(BenchmarkHome& home, const std::string& id, const std::string& title, const std::string& query) {
  registerFigure(home, id + "_p1", title + ", first page", Goal::ratioBelow, kStoreGoalRatio, kReadRepetitions, false,
                 [query](benchmark::State& state, BenchmarkHome& home, const std::string& figure) {
                   measureOnFreshStore(state, home, figure, true,
                                       [&](memory::ConversationStore& store) { searchFirstPage(store, query); });
                 });
  registerFigure(home, id + "_p3", title + ", third page", Goal::ratioBelow, kStoreGoalRatio, kReadRepetitions, false,
                 [query](benchmark::State& state, BenchmarkHome& home, const std::string& figure) {
                   const std::optional<std::string> cursor = home.searchThirdPageCursor(query);
                   if (!cursor) return skipFigure(state, home, figure, "n/a (" + std::to_string(home.searchMatches(query)) + " matches)");
                   measureOnFreshStore(state, home, figure, true, [&](memory::ConversationStore& store) {
                     benchmark::DoNotOptimize(store.searchConversations(
                         query, BenchmarkHome::kPageLimit, std::nullopt, std::nullopt, cursor));
                   });
                 });
}

// The search of `query`, first page, and the same search cancelled while it runs: the time from
// raising the flag its store's interrupt check reads until the search throws.
void registerWorstSearch(BenchmarkHome& home, const std::string& id, const std::string& title,
                         const std::string& query) {
  registerFigure(home, "search_" + id, "search " + title + ", first page", Goal::millisecondsBelow,
                 kWorstSearchGoalMS, kWorstSearchRepetitions, false,
                 [query](benchmark::State& state, BenchmarkHome& home, const std::string& figure) {
                   measureOnFreshStore(state, home, figure, true,
                                       [&](memory::ConversationStore& store) { searchFirstPage(store, query); });
                 });
  registerFigure(
      home, "cancel_" + id, "cancel " + title + ": raised flag to the throw", Goal::millisecondsBelow, kCancelGoalMS,
      kCancelRepetitions, true, [query](benchmark::State& state, BenchmarkHome& home, const std::string& figure) {
        using Clock = std::chrono::steady_clock;
        // Once uncancelled, untimed, to know when the flag still finds it running.
        const Clock::time_point started = Clock::now();
        searchFirstPage(*memory::ConversationStore::open(std::nullopt, true), query);
        const Clock::duration raiseAfter =
            std::min<Clock::duration>(kCancelAfter, (Clock::now() - started) / 2);
        resetPeakRSS();
        for (auto _ : state) {
          std::atomic<bool> raised{false};
          Clock::time_point raisedAt;
          std::unique_ptr<memory::ConversationStore> store = memory::ConversationStore::open(std::nullopt, true);
          const memory::SQLiteInterruptScope check = store->interruptWhen([&raised] { return raised.load(); });
          std::optional<Clock::time_point> stopped;
          {
            std::jthread raiser([&] {
              std::this_thread::sleep_for(raiseAfter);
              raisedAt = Clock::now();
              raised = true;
            });
            try {
              searchFirstPage(*store, query);
            } catch (const memory::ConversationStoreError&) {
              if (!raised) throw;
              stopped = Clock::now();
            }
          }
          if (!stopped) return skipFigure(state, home, figure, "n/a (the search ended before the flag was raised)");
          state.SetIterationTime(std::chrono::duration<double>(*stopped - raisedAt).count());
        }
        results().recordPeakRSS(home.label(), figure, peakRSSKiB());
      });
}

}  // namespace

void registerStoreBenchmarks(BenchmarkHome& home) {
  // The reference of every ratio goal: what SQLCipher's key derivation costs, which every open paid
  // before the process kept derived keys, and which the first open of a file in a process (so
  // every fresh server's first tool call) still pays. The inputs do not change the cost.
  registerFigure(home, "key_derivation", "key-derivation floor: one PBKDF2-HMAC-SHA512 derivation (256000 iterations)",
                 Goal::floor, 0, kOpenRepetitions, false,
                 [](benchmark::State& state, BenchmarkHome& home, const std::string& figure) {
                   const std::string key(memory::DerivedKeyCache::kKeyBytes, 'k');
                   const std::string salt(memory::DerivedKeyCache::kSaltBytes, 's');
                   measure(state, home, figure,
                           [&] { benchmark::DoNotOptimize(memory::DerivedKeyCache::deriveKey(key, salt)); });
                 });
  // The same derivation as the first thing a new process does, as a fresh server's first call
  // does it: a new process often runs it on a busier or colder CPU than a benchmark loop that has
  // been spinning on one, so this is what the first-call figures below compare with fairly.
  registerFigure(home, "key_derivation_fresh",
                 "key derivation in a fresh process (this program started again for one derivation)", Goal::none, 0,
                 kFreshProcessRepetitions, true,
                 [](benchmark::State& state, BenchmarkHome&, const std::string&) {
                   for (auto _ : state) state.SetIterationTime(derivationMillisecondsInFreshProcess() / 1000);
                 });
  registerFigure(home, "open_floor", "open floor: read-only open, key, first read", Goal::none, 0, kOpenRepetitions,
                 false, [](benchmark::State& state, BenchmarkHome& home, const std::string& figure) {
                   measure(state, home, figure, [] { memory::ConversationStore::open(std::nullopt, true).reset(); });
                 });
  registerFigure(home, "open_read_write", "read-write open (what a writing tool pays)", Goal::none, 0,
                 kOpenRepetitions, false, [](benchmark::State& state, BenchmarkHome& home, const std::string& figure) {
                   measure(state, home, figure, [] { memory::ConversationStore::open(std::nullopt, false).reset(); });
                 });

  registerFigure(home, "list_first", "list: first page (limit 50)", Goal::ratioBelow, kStoreGoalRatio,
                 kReadRepetitions, false, [](benchmark::State& state, BenchmarkHome& home, const std::string& figure) {
                   measureOnFreshStore(state, home, figure, true, [&](memory::ConversationStore& store) {
                     benchmark::DoNotOptimize(store.listConversations(
                         BenchmarkHome::kPageLimit, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                         std::nullopt, std::nullopt));
                   });
                 });
  registerFigure(home, "list_deep", "list: deep page through cursors (9/10 down)", Goal::ratioBelow,
                 kStoreGoalRatio, kReadRepetitions, false,
                 [](benchmark::State& state, BenchmarkHome& home, const std::string& figure) {
                   measureOnFreshStore(state, home, figure, true, [&](memory::ConversationStore& store) {
                     benchmark::DoNotOptimize(store.listConversations(
                         BenchmarkHome::kPageLimit, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                         std::nullopt, home.deepListCursor()));
                   });
                 });

  registerFigure(home, "fts_floor", "FTS ranking floor: bm25 ORDER BY rank LIMIT 51 for \"Tavro\"", Goal::none, 0,
                 kReadRepetitions, false, [](benchmark::State& state, BenchmarkHome& home, const std::string& figure) {
                   const std::string match = memory::matchExpression(
                       memory::searchWords(BenchmarkHome::kCommonQuery));
                   measureOnFreshStore(state, home, figure, true, [&](memory::ConversationStore& store) {
                     benchmark::DoNotOptimize(store.connection().query(kFTSFloorSQL, {match, kFTSFloorRows}));
                   });
                 });
  registerSearch(home, "search_common", "search common word \"Tavro\"", BenchmarkHome::kCommonQuery);
  results().declareRelativeGoal("search_common_p1", "fts_floor", kFTSFloorGoalRatio, kFTSFloorGoalMinimumMS);
  results().declareRelativeGoal("search_common_p3", "fts_floor", kFTSFloorGoalRatio, kFTSFloorGoalMinimumMS);
  registerSearch(home, "search_rare", "search rare word \"whiteboard\"", BenchmarkHome::kRareQuery);
  registerSearch(home, "search_three", "search three words \"budget review customer\"", BenchmarkHome::kThreeWordQuery);
  const std::string quoted = "\"" + std::string(kWorstAllowedWord) + "\"";
  const std::string words = std::to_string(memory::ConversationStore::kSearchWordBound);
  registerWorstSearch(home, "worst_words", "the worst allowed query of words: " + quoted + " " + words + " times",
                      repeatedWord(memory::ConversationStore::kSearchWordBound, 1));
  registerWorstSearch(home, "worst_terms",
                      "the worst allowed query of terms: " + quoted + " split into " +
                          std::to_string(kWorstTermsPerWord) + " terms, " + words + " times",
                      repeatedWord(memory::ConversationStore::kSearchWordBound, kWorstTermsPerWord));

  registerFigure(home, "context_anchor", "context: 12000 scalars around an anchor in a 1 MiB transcript",
                 Goal::ratioBelow, kStoreGoalRatio, kReadRepetitions, false,
                 [](benchmark::State& state, BenchmarkHome& home, const std::string& figure) {
                   measureOnFreshStore(state, home, figure, true, [&](memory::ConversationStore& store) {
                     benchmark::DoNotOptimize(store.getConversationContext(
                         BenchmarkHome::kLongConversationID, home.longConversationAnchor(), std::nullopt,
                         BenchmarkHome::kContextCharacters, ConversationTranscript::final));
                   });
                 });

  registerFigure(home, "write_note", "agent-note write (add one note)", Goal::ratioBelow, kStoreGoalRatio,
                 kWriteRepetitions, false, [](benchmark::State& state, BenchmarkHome& home, const std::string& figure) {
                   static int counter = 0;
                   const std::string text = "Benchmark follow-up " + std::to_string(++counter) + ".";
                   measureOnFreshStore(state, home, figure, false, [&](memory::ConversationStore& store) {
                     benchmark::DoNotOptimize(store.addAgentNotes(
                         home.noteConversationID(), {text}, AgentNoteKind::actionItem, "tavro-bench 1"));
                   });
                   home.restoreAnnotations();
                 });
  registerFigure(home, "write_boosted", "word-boosting write (replace the list)", Goal::ratioBelow,
                 kStoreGoalRatio, kWriteRepetitions, false,
                 [](benchmark::State& state, BenchmarkHome& home, const std::string& figure) {
                   // A new phrase each time, so that every repetition writes (an unchanged list is not).
                   static int counter = 0;
                   std::vector<std::string> phrases = home.originalBoostedPhrases();
                   phrases.emplace_back();
                   measureOnFreshStore(state, home, figure, false, [&](memory::ConversationStore& store) {
                     phrases.back() = "Benchmark phrase " + std::to_string(++counter);
                     store.setBoostedPhrases(phrases, "tavro-bench 1");
                   });
                   home.restoreAnnotations();
                 });
}

namespace {

// Files the median of every figure as the console shows it.
class FigureReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred || run.aggregate_name != "median") continue;
      const std::string& name = run.run_name.function_name;
      const std::size_t slash = name.find('/');
      if (slash == std::string::npos) continue;
      results().recordMedian(name.substr(0, slash), name.substr(slash + 1), run.GetAdjustedRealTime());
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

std::string describe(const BenchmarkHome& home) {
  std::ostringstream text;
  char size[32];
  std::snprintf(size, sizeof size, "%.2f GB", static_cast<double>(home.databaseBytes()) / 1e9);
  text << home.conversationCount() << " conversations, database " << size << "; \"Tavro\" matches "
       << home.searchMatches(BenchmarkHome::kCommonQuery) << ", \"whiteboard\" "
       << home.searchMatches(BenchmarkHome::kRareQuery) << ", \"budget review customer\" "
       << home.searchMatches(BenchmarkHome::kThreeWordQuery) << ", \"" << kWorstAllowedWord << "\" "
       << home.searchMatches(kWorstAllowedWord) << "; the long transcript has "
       << home.longConversationCharacters() << " scalars; deep list page " << home.deepListPage();
  return text.str();
}

[[noreturn]] void usage(const std::string& problem) {
  std::cerr << "tavro-store-bench: " << problem << "\n"
            << "usage: tavro-store-bench --home LABEL=DIR [--home ...] [--server PATH] [--out FILE] [benchmark flags]\n"
            << "       tavro-store-bench --prepare DIR\n";
  std::exit(64);
}

}  // namespace

}  // namespace tavro::bench

int main(int argc, char** argv) {
  using namespace tavro::bench;
  std::vector<std::unique_ptr<BenchmarkHome>> homes;
  std::filesystem::path server;
  std::filesystem::path out;
  if (argc == 2 && std::string(argv[1]) == "--derive-once") return deriveOnce();
  std::vector<char*> passed{argv[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (name == "--home" || name == "--server" || name == "--out" || name == "--prepare") {
      if (i + 1 >= argc) usage(name + " needs a value");
      const std::string value = argv[++i];
      if (name == "--prepare") {
        try {
          BenchmarkHome("prepare", value).addLongConversation();
          return 0;
        } catch (const std::exception& error) {
          std::cerr << "tavro-store-bench: " << error.what() << "\n";
          return 1;
        }
      }
      if (name == "--server") server = value;
      if (name == "--out") out = value;
      if (name == "--home") {
        const std::size_t equals = value.find('=');
        if (equals == std::string::npos || equals == 0) usage("--home needs LABEL=DIR");
        homes.push_back(std::make_unique<BenchmarkHome>(value.substr(0, equals), value.substr(equals + 1)));
      }
      continue;
    }
    passed.push_back(argv[i]);
  }
  if (homes.empty()) usage("no --home given");

  int benchmarkArgc = static_cast<int>(passed.size());
  benchmark::Initialize(&benchmarkArgc, passed.data());
  if (benchmark::ReportUnrecognizedArguments(benchmarkArgc, passed.data())) return 64;

  for (auto& home : homes) {
    registerStoreBenchmarks(*home);
    if (!server.empty()) registerProcessBenchmarks(*home, std::filesystem::absolute(server));
  }
  FigureReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  for (auto& home : homes) results().addHome(home->label(), describe(*home));
  std::ostringstream table;
  table << results().markdown();
  const std::vector<std::string> misses = results().misses();
  if (!misses.empty()) {
    table << "\nMissed goals:\n\n";
    for (const std::string& miss : misses) table << "- " << miss << "\n";
  }
  std::cout << "\n" << table.str();
  if (!out.empty()) {
    std::ofstream file(out);
    file << table.str();
    if (!file) {
      std::cerr << "tavro-store-bench: cannot write " << out << "\n";
      return 1;
    }
  }
  return 0;
}
