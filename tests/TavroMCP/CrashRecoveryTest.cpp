// Several tavro-mcp servers write agent notes, speaker names and the word-boosting list through
// tools/call while writers are killed with SIGKILL at random moments. Afterwards the database must
// be intact, the full-text index must hold exactly the rows' texts, every write whose reply came
// back must be there, and every history must count 1, 2, 3, ... without a gap.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "memory/ColumnCodecs.h"
#include "memory/ConversationStore.h"
#include "memory/ConversationStoreError.h"
#include "platform/Json.h"
#include "tests/TavroMCP/FileLockHolders.h"
#include "tests/TavroMCP/ServerProcess.h"
#include "tests/support/TempHome.h"

namespace tavro::server {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using memory::ConversationStore;
using memory::ConversationStoreError;
using platform::Json;
using std::chrono::milliseconds;

// How hard one run pushes. Every tool call opens the store, and the key derivation of that open
// (about a tenth of a second, in turn with every other read-write open) sets the pace of the
// writes. Under the sanitizers that derivation, which allocates at every step, runs about three
// times slower, so that build kills the minimum of 50 times and may kill twice per acknowledged
// write rather than once.
struct CrashPlan {
  int writers;
  std::size_t writesInFlight;  // per writer, answered by its worker threads side by side
  int kills;
  int killsPerAcknowledgedWrite;  // at most, over the run
  milliseconds meanKillInterval;
};
#if defined(__SANITIZE_ADDRESS__)
constexpr CrashPlan kPlan{.writers = 4,
                          .writesInFlight = 2,
                          .kills = 50,
                          .killsPerAcknowledgedWrite = 2,
                          .meanKillInterval = milliseconds(100)};
#else
constexpr CrashPlan kPlan{.writers = 4,
                          .writesInFlight = 2,
                          .kills = 70,
                          .killsPerAcknowledgedWrite = 1,
                          .meanKillInterval = milliseconds(100)};
#endif
constexpr int kConversations = 4;
constexpr int kTranscriptWords = 20'000;
// Guards against a hung server, never deadlines the system is held to.
constexpr milliseconds kRequestGuard(60'000);
constexpr milliseconds kRunGuard(300'000);
// How long a kill looks for a writer inside a transaction before it kills one at random.
constexpr milliseconds kLockHunt(500);

enum class WriteKind { note, speakerNames, boostedPhrases };

// One write sent through tools/call. Each carries a value no other write carries (a note text, a
// list of names or phrases), so each write that commits leaves a revision of its own to find.
struct Write {
  WriteKind kind = WriteKind::note;
  std::string conversationID{};       // notes and speaker names
  std::vector<std::string> values{};  // the one note text, the names or the phrases
  std::uint64_t sentAt = 0;           // position in the run's order of events
  std::optional<std::uint64_t> acknowledgedAt{};
  std::int64_t revision = 0;  // the revision the reply of a note write named
};

// A write as the checks see it: when it was sent and acknowledged, and the revision that holds it.
struct Placed {
  std::uint64_t sentAt;
  std::uint64_t acknowledgedAt;
  std::int64_t revision;
};

std::string conversationID(int k) { return "crash-" + std::to_string(k); }
// A word of its own in each conversation's transcript, to find its full-text entry by.
std::string bodyWord(int k) { return "bodyq" + std::to_string(k); }
// A long transcript: every note write takes its entry out of the full-text index and puts it back,
// so each such transaction writes many pages, and the log fills up and is checkpointed often.
std::string transcript(int k) {
  std::string text = "Speaker 1: a transcript with " + bodyWord(k) + ".";
  for (int word = 0; word < kTranscriptWords; ++word)
    text += (word % 12 == 0 ? "\n\nSpeaker 2: w" : " w") + std::to_string(word);
  return text;
}
// The full-text MATCH expression for `text` as one phrase (its words in a row).
std::string phrase(const std::string& text) { return "\"" + text + "\""; }

class CrashRecoveryTest : public ::testing::Test {
 protected:
  struct Writer {
    std::unique_ptr<test::ServerProcess> process;
    bool initialized = false;
    std::map<std::size_t, Clock::time_point> inFlight;  // index into writes_ -> when it was sent
  };

  void SetUp() override {
    const char* seed = std::getenv("TAVRO_CRASH_SEED");
    seed_ = seed != nullptr ? std::strtoull(seed, nullptr, 10) : std::random_device{}();
    random_.seed(seed_);
    std::cout << "[ crash    ] seed " << seed_ << " (set TAVRO_CRASH_SEED to repeat the choices)\n";
    RecordProperty("seed", std::to_string(seed_));

    auto store = ConversationStore::open(std::nullopt, /*readOnly=*/false);
    for (int k = 0; k < kConversations; ++k) {
      const memory::TimePoint start = 1'735'787'045'000 + k * 3'600'000;
      store->startConversation(conversationID(k), start, "microphone", {});
      store->markFinalizing(conversationID(k), start + 60'000, transcript(k), {});
      store->finishConversation(conversationID(k), std::nullopt, start + 61'000);
    }
  }

  // --- The run ---

  void runWritersAndKiller() {
    const Clock::time_point started = Clock::now();
    writers_.resize(kPlan.writers);
    for (Writer& writer : writers_) spawn(writer);
    // Kills wait for acknowledged writes, so that a slow machine stretches the run rather than
    // starving it of writes.
    Clock::time_point nextKill = Clock::now() + killDelay();
    // A third of the kills come at any moment, a third hunt for a writer inside a write
    // transaction and a third for one inside a checkpoint: moments that take a few milliseconds of
    // a write and that a kill at any time would seldom hit.
    std::optional<LockAim> aim = nextAim();
    std::optional<Clock::time_point> dueSince;
    while (kills_ < kPlan.kills) {
      ASSERT_LT(Clock::now() - started, kRunGuard) << "the run did not finish; " << kills_ << " kills";
      if (!dueSince && Clock::now() >= nextKill && kills_ < kPlan.killsPerAcknowledgedWrite * acknowledged_)
        dueSince = Clock::now();
      std::optional<Victim> victim;
      if (!dueSince) {
        const auto untilKill = std::chrono::duration_cast<milliseconds>(nextKill - Clock::now());
        pump(untilKill > milliseconds(0) ? std::min(untilKill, milliseconds(100)) : milliseconds(100),
             /*sendMore=*/true);
      } else if (!aim || Clock::now() - *dueSince > kLockHunt) {
        victim =
            Victim{std::uniform_int_distribution<std::size_t>(0, writers_.size() - 1)(random_), "at a random moment"};
      } else if ((victim = lockHolder(*aim))) {
        // A little later, so that kills fall at every point of the transaction or checkpoint,
        // and sometimes just after it.
        std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 2000)(random_)));
      } else {
        pump(milliseconds(1), /*sendMore=*/true);
      }
      if (HasFatalFailure()) return;
      if (victim) {
        killWriter(*victim);
        if (HasFatalFailure()) return;
        nextKill = Clock::now() + killDelay();
        aim = nextAim();
        dueSince.reset();
      }
    }
    // Let the writes in flight finish, then end every server the way a client does.
    const Clock::time_point drainStarted = Clock::now();
    while (std::any_of(writers_.begin(), writers_.end(),
                       [](const Writer& w) { return !w.initialized || !w.inFlight.empty(); })) {
      ASSERT_LT(Clock::now() - drainStarted, kRequestGuard) << "writes in flight were never answered";
      pump(milliseconds(100), /*sendMore=*/false);
      if (HasFatalFailure()) return;
    }
    for (Writer& writer : writers_) writer.process->closeInput();
    for (std::size_t i = 0; i < writers_.size(); ++i) {
      EXPECT_EQ(writers_[i].process->wait(kRequestGuard), 0)
          << "writer " << i << " at the end of its input" << errorTail(i);
    }
    runTime_ = Clock::now() - started;
  }

  milliseconds killDelay() {
    return milliseconds(std::uniform_int_distribution<long>(0, 2 * kPlan.meanKillInterval.count())(random_));
  }

  fs::path errorFile(std::size_t writer) const {
    return home_.root() / ("writer-" + std::to_string(writer) + ".stderr");
  }
  std::string errorTail(std::size_t writer) const {
    std::ifstream file(errorFile(writer));
    std::stringstream text;
    text << file.rdbuf();
    const std::string all = text.str();
    return "\n--- standard error of writer " + std::to_string(writer) + " (end) ---\n" +
           all.substr(all.size() > 4000 ? all.size() - 4000 : 0);
  }

  void spawn(Writer& writer) {
    const std::size_t index = static_cast<std::size_t>(&writer - writers_.data());
    writer = Writer{};
    writer.process = std::make_unique<test::ServerProcess>(errorFile(index));
    const Json initialize{{"jsonrpc", "2.0"},
                          {"id", 0},
                          {"method", "initialize"},
                          {"params",
                           {{"protocolVersion", "2025-06-18"},
                            {"capabilities", Json::object()},
                            {"clientInfo", {{"name", "crash-writer"}, {"version", std::to_string(index)}}}}}};
    // A failed send means the server is already gone; the pump notices its end of output.
    writer.process->send(platform::writeJSON(initialize));
  }

  // A writer to kill and the moment it is killed at.
  struct Victim {
    std::size_t index;
    const char* moment;
  };

  // A lock SQLite takes in the "-shm" file of a WAL database (offsets fixed by its file format):
  // the byte it locks, and what its holder is doing. The checkpoint lock is also taken while a
  // connection rebuilds the log's index after a crash.
  struct LockAim {
    off_t offset;
    const char* moment;
  };
  static constexpr LockAim kWriteLock{120, "in a write transaction"};
  static constexpr LockAim kCheckpointLock{121, "in a checkpoint or log recovery"};

  // The next kill's lock to hunt for, or none for a kill at any moment.
  std::optional<LockAim> nextAim() {
    switch (std::uniform_int_distribution<int>(0, 2)(random_)) {
      case 0:
        return kWriteLock;
      case 1:
        return kCheckpointLock;
      default:
        return std::nullopt;
    }
  }

  // A writer holding the lock of `aim` right now, if one does.
  std::optional<Victim> lockHolder(const LockAim& aim) const {
    fs::path sharedMemory = home_.databasePath();
    sharedMemory += "-shm";
    for (const pid_t pid : test::fileLockHolders(sharedMemory, aim.offset)) {
      for (std::size_t i = 0; i < writers_.size(); ++i) {
        if (writers_[i].process->pid() == pid) return Victim{i, aim.moment};
      }
    }
    return std::nullopt;
  }

  void killWriter(const Victim& victim) {
    Writer& writer = writers_[victim.index];
    writer.process->kill();
    const std::optional<int> status = writer.process->wait(kRequestGuard);
    ASSERT_TRUE(status) << "writer " << victim.index << " outlived SIGKILL";
    // Anything else means it had ended by itself before the kill.
    EXPECT_EQ(*status, 128 + SIGKILL) << "writer " << victim.index << errorTail(victim.index);
    if (!writer.inFlight.empty()) ++killedInFlight_;
    lostInFlight_ += static_cast<int>(writer.inFlight.size());
    ++killsAt_[victim.moment];
    ++kills_;
    spawn(writer);
  }

  // One round: hands idle writers their next write (when `sendMore`), waits up to `timeout` for
  // output and takes in every reply.
  void pump(milliseconds timeout, bool sendMore) {
    std::vector<pollfd> fds;
    for (Writer& writer : writers_) {
      while (sendMore && writer.initialized && writer.inFlight.size() < kPlan.writesInFlight) sendNextWrite(writer);
      fds.push_back({writer.process->outputFD(), POLLIN, 0});
    }
    if (poll(fds.data(), fds.size(), static_cast<int>(timeout.count())) < 0 && errno != EINTR) {
      FAIL() << "poll failed";
    }
    for (std::size_t i = 0; i < writers_.size(); ++i) {
      Writer& writer = writers_[i];
      if (fds[i].revents != 0) {
        for (const std::string& line : writer.process->readLines()) {
          takeReply(i, line);
          if (HasFatalFailure()) return;
        }
      }
      if (writer.process->outputFD() < 0) {
        FAIL() << "writer " << i << " ended by itself with status " << writer.process->wait(kRequestGuard).value_or(-1)
               << errorTail(i);
      }
      for (const auto& [write, sentAt] : writer.inFlight) {
        if (Clock::now() - sentAt > kRequestGuard)
          FAIL() << "writer " << i << " never answered write " << write << errorTail(i);
      }
    }
  }

  void sendNextWrite(Writer& writer) {
    const int k = std::uniform_int_distribution<int>(0, kConversations - 1)(random_);
    const int choice = std::uniform_int_distribution<int>(0, 3)(random_);
    const std::string serial = std::to_string(writes_.size());
    Write write;
    write.kind = choice < 2 ? WriteKind::note : choice == 2 ? WriteKind::speakerNames : WriteKind::boostedPhrases;
    Json arguments;
    std::string tool;
    switch (write.kind) {
      case WriteKind::note:
        write.conversationID = conversationID(k);
        write.values = {"Crash note noteq" + serial + " to keep"};
        tool = "add_agent_notes";
        arguments = {{"conversation_id", write.conversationID}, {"notes", write.values}};
        break;
      case WriteKind::speakerNames:
        write.conversationID = conversationID(k);
        write.values = {"Ana", "Speaker " + serial};
        tool = "set_speaker_names";
        arguments = {{"conversation_id", write.conversationID}, {"speaker_names", write.values}};
        break;
      case WriteKind::boostedPhrases:
        write.values = {"Tavro", "Boosted " + serial};
        tool = "set_boosted_phrases";
        arguments = {{"boosted_phrases", write.values}};
        break;
    }
    write.sentAt = ++events_;
    writes_.push_back(write);
    writer.inFlight[writes_.size() - 1] = Clock::now();
    const Json request{{"jsonrpc", "2.0"},
                       {"id", writes_.size()},
                       {"method", "tools/call"},
                       {"params", {{"name", tool}, {"arguments", arguments}}}};
    writer.process->send(platform::writeJSON(request));
  }

  void takeReply(std::size_t index, const std::string& line) {
    Writer& writer = writers_[index];
    const std::optional<Json> reply = platform::parseJSON(line);
    ASSERT_TRUE(reply && reply->contains("result")) << "writer " << index << " replied: " << line;
    const std::size_t id = reply->at("id").get<std::size_t>();
    if (id == 0) {
      writer.initialized = true;
      writer.process->send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
      return;
    }
    const auto sent = writer.inFlight.find(id - 1);
    ASSERT_NE(sent, writer.inFlight.end()) << "a reply to no write in flight: " << line;
    replyTimes_.push_back(std::chrono::duration_cast<milliseconds>(Clock::now() - sent->second));
    writer.inFlight.erase(sent);
    Write& write = writes_.at(id - 1);
    const Json& result = reply->at("result");
    const Json& content = result.at("structuredContent");
    if (result.value("isError", false)) {
      ++refusals_[content.at("error").at("code").get<std::string>()];
      return;
    }
    write.acknowledgedAt = ++events_;
    ++acknowledged_;
    if (write.kind == WriteKind::note) {
      write.revision = content.at("revision").get<std::int64_t>();
      // Notes are only ever added, so the list read back after the commit holds this one.
      std::vector<std::string> texts;
      for (const Json& note : content.at("agent_notes")) texts.push_back(note.at("text").get<std::string>());
      EXPECT_NE(std::find(texts.begin(), texts.end(), write.values[0]), texts.end()) << line;
    } else if (write.kind == WriteKind::speakerNames) {
      EXPECT_EQ(content.at("speaker_names"), Json(write.values)) << line;
    }
  }

  // --- The checks ---

  std::vector<const Write*> writesOf(WriteKind kind, const std::string& conversation = "") const {
    std::vector<const Write*> found;
    for (const Write& write : writes_) {
      if (write.kind == kind && write.conversationID == conversation) found.push_back(&write);
    }
    return found;
  }

  // Expects rows of `revision` numbers, oldest first, to count 1, 2, 3, ...
  static void expectConsecutive(const std::vector<memory::SQLiteRow>& rows, const std::string& history) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      ASSERT_EQ(memory::integerColumn(rows[i], "revision"), static_cast<std::int64_t>(i + 1))
          << "gap in the revisions of " << history;
    }
  }

  // Expects every acknowledged write to sit in the revision `revisionOf` gives it (0: missing),
  // and a write acknowledged before another was sent to have the lower revision.
  static void expectAcknowledgedInOrder(const std::vector<const Write*>& writes,
                                        const std::function<std::int64_t(const Write&)>& revisionOf,
                                        const std::string& history) {
    std::vector<Placed> placed;
    for (const Write* write : writes) {
      if (!write->acknowledgedAt) continue;
      const std::int64_t revision = revisionOf(*write);
      if (revision > 0) {
        placed.push_back({write->sentAt, *write->acknowledgedAt, revision});
      } else {
        ADD_FAILURE() << "an acknowledged write is missing from " << history << ": " << write->values.back();
      }
    }
    auto byAcknowledgement = placed;
    std::sort(byAcknowledgement.begin(), byAcknowledgement.end(),
              [](const Placed& a, const Placed& b) { return a.acknowledgedAt < b.acknowledgedAt; });
    std::sort(placed.begin(), placed.end(), [](const Placed& a, const Placed& b) { return a.sentAt < b.sentAt; });
    std::size_t done = 0;
    std::int64_t highestDone = 0;
    for (const Placed& later : placed) {
      while (done < byAcknowledgement.size() && byAcknowledgement[done].acknowledgedAt < later.sentAt) {
        highestDone = std::max(highestDone, byAcknowledgement[done++].revision);
      }
      EXPECT_LT(highestDone, later.revision) << history << ": a write acknowledged earlier has a later revision";
    }
  }

  void checkAgentNotes(memory::SQLiteConnection& db, int k) {
    const std::string id = conversationID(k);
    const auto row = db.query(
        "SELECT agent_notes_records_json AS records, agent_notes_json AS texts "
        "FROM conversations WHERE id = ?",
        {id});
    ASSERT_EQ(row.size(), 1u);
    const auto current = memory::decodeAgentNoteRecords(*memory::textColumn(row[0], "records"));
    EXPECT_EQ(*memory::textColumn(row[0], "texts"), memory::agentNoteTextsJSON(current)) << id;

    const auto revisions = db.query(
        "SELECT revision, notes_json FROM agent_note_revisions "
        "WHERE conversation_id = ? ORDER BY revision",
        {id});
    expectConsecutive(revisions, "the notes of " + id);
    std::map<std::string, std::int64_t> introducedBy;  // note text -> the revision that added it
    std::vector<memory::AgentNote> previous;
    for (const memory::SQLiteRow& revision : revisions) {
      auto notes = memory::decodeAgentNoteRecords(*memory::textColumn(revision, "notes_json"));
      // Every write adds exactly one note, so each revision is the one before plus one note.
      ASSERT_EQ(notes.size(), previous.size() + 1)
          << id << " revision " << *memory::integerColumn(revision, "revision");
      ASSERT_TRUE(std::equal(previous.begin(), previous.end(), notes.begin())) << id;
      introducedBy[notes.back().text] = *memory::integerColumn(revision, "revision");
      previous = std::move(notes);
    }
    EXPECT_EQ(current, previous) << "the notes of " << id << " differ from its latest revision";

    std::set<std::string> sent;
    for (const Write* write : writesOf(WriteKind::note, id)) sent.insert(write->values[0]);
    for (const auto& [text, revision] : introducedBy) EXPECT_TRUE(sent.contains(text)) << "never sent: " << text;
    expectAcknowledgedInOrder(
        writesOf(WriteKind::note, id),
        [&](const Write& write) {
          const auto found = introducedBy.find(write.values[0]);
          const std::int64_t revision = found == introducedBy.end() ? 0 : found->second;
          EXPECT_EQ(revision, write.revision) << "the reply named another revision for " << write.values[0];
          return revision;
        },
        "the notes of " + id);
    committedUnacknowledged_ += static_cast<int>(introducedBy.size()) -
                                static_cast<int>(std::count_if(writes_.begin(), writes_.end(), [&](const Write& w) {
                                  return w.kind == WriteKind::note && w.conversationID == id && w.acknowledgedAt;
                                }));
  }

  // A list-valued history (speaker names of one conversation, or the global word-boosting list):
  // its revisions, each a list some write sent, and the current list as the latest revision.
  void checkListHistory(const std::vector<memory::SQLiteRow>& revisions, const std::vector<std::string>& current,
                        const std::vector<const Write*>& writes, const std::string& history) {
    expectConsecutive(revisions, history);
    std::map<std::vector<std::string>, std::int64_t> revisionOf;
    std::set<std::vector<std::string>> sent;
    for (const Write* write : writes) sent.insert(write->values);
    std::vector<std::string> latest;
    for (const memory::SQLiteRow& revision : revisions) {
      latest = memory::decodeStringList(*memory::textColumn(revision, "value"), "revision history");
      EXPECT_TRUE(sent.contains(latest)) << history << ": a revision no write sent";
      EXPECT_TRUE(revisionOf.emplace(latest, *memory::integerColumn(revision, "revision")).second)
          << history << ": one write, two revisions";
    }
    EXPECT_EQ(current, latest) << history << ": the current list is not the latest revision";
    expectAcknowledgedInOrder(
        writes,
        [&](const Write& write) {
          const auto found = revisionOf.find(write.values);
          return found == revisionOf.end() ? std::int64_t{0} : found->second;
        },
        history);
    const auto acknowledged =
        std::count_if(writes.begin(), writes.end(), [](const Write* w) { return w->acknowledgedAt; });
    committedUnacknowledged_ += static_cast<int>(revisions.size() - acknowledged);
  }

  // The index must hold exactly the rows' texts: SQLite's own comparison of the index with the
  // content table, and a search for the text of every note ever sent, which finds its
  // conversation exactly when the note is stored there.
  void checkFullTextIndex(ConversationStore& store) {
    auto& db = store.connection();
    try {
      db.execute("INSERT INTO conversation_fts(conversation_fts, rank) VALUES ('integrity-check', 1)");
    } catch (const ConversationStoreError& error) {
      ADD_FAILURE() << "full-text integrity check: " << error.errorDescription();
    }
    const auto matches = [&](const std::string& text) {
      std::vector<std::string> ids;
      for (const auto& row : db.query("SELECT c.id AS id FROM conversation_fts JOIN conversations c "
                                      "ON c.row_id = conversation_fts.rowid WHERE conversation_fts MATCH ?",
                                      {phrase(text)})) {
        ids.push_back(*memory::textColumn(row, "id"));
      }
      return ids;
    };
    std::map<std::string, std::string> storedIn;  // note text -> conversation
    for (int k = 0; k < kConversations; ++k) {
      EXPECT_EQ(matches(bodyWord(k)), std::vector<std::string>{conversationID(k)});
      for (const auto& note : store.agentNotes(conversationID(k))) storedIn[note.text] = conversationID(k);
    }
    for (const Write& write : writes_) {
      if (write.kind != WriteKind::note) continue;
      const auto stored = storedIn.find(write.values[0]);
      EXPECT_EQ(matches(write.values[0]),
                stored == storedIn.end() ? std::vector<std::string>{} : std::vector<std::string>{stored->second})
          << write.values[0];
    }
    // And once through the store's own search, as an agent would look for the last note.
    for (auto it = writes_.rbegin(); it != writes_.rend(); ++it) {
      if (it->kind != WriteKind::note || !it->acknowledgedAt) continue;
      const auto page = store.searchConversations(it->values[0], 50, std::nullopt, std::nullopt, std::nullopt);
      ASSERT_EQ(page.items.size(), 1u) << it->values[0];
      EXPECT_EQ(page.items[0].metadata.conversationID, it->conversationID);
      break;
    }
  }

  void checkStore() {
    auto store = ConversationStore::open(std::nullopt, /*readOnly=*/false);
    auto& db = store->connection();
    const auto integrity = db.query("PRAGMA integrity_check");
    ASSERT_EQ(integrity.size(), 1u);
    EXPECT_EQ(*memory::textColumn(integrity[0], "integrity_check"), "ok");
    checkFullTextIndex(*store);
    for (int k = 0; k < kConversations; ++k) {
      const std::string id = conversationID(k);
      checkAgentNotes(db, k);
      std::vector<std::string> names;
      for (const auto& row : db.query("SELECT a.text AS text FROM conversation_annotations a JOIN conversations c "
                                      "ON c.row_id = a.conversation_row_id WHERE c.id = ? AND a.kind = 'speaker' "
                                      "ORDER BY a.ordinal",
                                      {id})) {
        names.push_back(*memory::textColumn(row, "text"));
      }
      checkListHistory(db.query("SELECT revision, names_json AS value FROM speaker_name_revisions "
                                "WHERE conversation_id = ? ORDER BY revision",
                                {id}),
                       names, writesOf(WriteKind::speakerNames, id), "the speaker names of " + id);
    }
    checkListHistory(db.query("SELECT revision, phrases_json AS value FROM boosted_phrase_revisions ORDER BY revision"),
                     store->boostedPhrases(), writesOf(WriteKind::boostedPhrases), "the word-boosting list");
  }

  test::TempHome home_;
  unsigned long long seed_ = 0;
  std::mt19937_64 random_;
  std::vector<Writer> writers_;
  std::vector<Write> writes_;
  std::uint64_t events_ = 0;
  int acknowledged_ = 0;
  int kills_ = 0;
  std::map<std::string, int> killsAt_;  // by the moment of the kill
  int killedInFlight_ = 0;
  int lostInFlight_ = 0;
  std::vector<milliseconds> replyTimes_;
  int committedUnacknowledged_ = 0;
  std::map<std::string, int> refusals_;
  Clock::duration runTime_{};
};

TEST_F(CrashRecoveryTest, AcknowledgedWritesSurviveWritersKilledAtRandomMoments) {
  runWritersAndKiller();
  if (HasFatalFailure()) return;
  std::cout << "[ crash    ] " << kills_ << " kills (" << killedInFlight_ << " with writes in flight, " << lostInFlight_
            << " writes unanswered), " << writes_.size() << " writes sent, " << acknowledged_ << " acknowledged, in "
            << std::chrono::duration_cast<milliseconds>(runTime_).count() << " ms\n";
  for (const auto& [moment, count] : killsAt_) std::cout << "[ crash    ] " << count << " kills " << moment << "\n";
  if (!replyTimes_.empty()) {
    std::nth_element(replyTimes_.begin(), replyTimes_.begin() + replyTimes_.size() / 2, replyTimes_.end());
    std::cout << "[ crash    ] median reply time " << replyTimes_[replyTimes_.size() / 2].count() << " ms\n";
  }
  for (const auto& [code, count] : refusals_) std::cout << "[ crash    ] refused " << count << "x: " << code << "\n";
  EXPECT_GE(kills_, 50);
  // Contention between the writers may time out (busy); nothing else may refuse these writes.
  for (const auto& [code, count] : refusals_) EXPECT_EQ(code, "database_busy") << count << " refusals";

  checkStore();
  std::cout << "[ crash    ] " << committedUnacknowledged_ << " writes committed whose reply was lost to a kill\n";
}

}  // namespace
}  // namespace tavro::server
