/*
 * Tests the write path of a conversation: start, append live lines, stop (markFinalizing), replace
 * the final body, save meeting metadata, finish, discard and crash recovery. Each test gets a
 * fresh writable store from `SetUp` and checks results by reading the conversations, live-line,
 * annotation and full-text tables through raw SQL. The checks cover the status each call requires,
 * the revision and character counts it updates, which time columns come from the caller and which
 * from the clock, and whether the search index stays in step with the rows. Refusals are checked
 * by exact error reason and message through the two expect helpers.
 */
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "memory/ConversationStore.h"
#include "platform/TimeFormat.h"
#include "tests/memory/StoreFixture.h"

namespace tavro::memory {
namespace {

// Fixed caller-supplied time in milliseconds; times in the tests are given as offsets from it.
constexpr TimePoint kStart = 1'700'000'000'000;

class LifecycleTest : public test::StoreFixture {
 protected:
  // A new writable store for every test, so no test sees rows from another.
  void SetUp() override { store_ = openStore(); }

  // Throws when the id has no row, so a missing conversation fails the test rather than indexing
  // an empty vector.
  SQLiteRow row(const std::string& id) {
    std::vector<SQLiteRow> rows = store_->connection().query("SELECT * FROM conversations WHERE id = ?", {id});
    if (rows.empty()) throw std::runtime_error("no row " + id);
    return rows.front();
  }
  std::int64_t integer(const std::string& id, const char* column) { return *row(id).at(column).asInteger(); }
  std::string text(const std::string& id, const char* column) { return *row(id).at(column).asText(); }
  // Finds lines through the conversation's row_id and orders them by seq, the order in which they
  // were appended.
  std::vector<std::pair<std::int64_t, std::string>> liveLines(const std::string& id) {
    std::vector<std::pair<std::int64_t, std::string>> lines;
    for (const SQLiteRow& line : store_->connection().query(
             "SELECT seq, text FROM conversation_live_lines WHERE conversation_row_id = "
             "(SELECT row_id FROM conversations WHERE id = ?) ORDER BY seq",
             {id})) {
      lines.emplace_back(*line.at("seq").asInteger(), *line.at("text").asText());
    }
    return lines;
  }
  // FTS5 keeps one docsize row per indexed document, so this counts how many conversations are in
  // the search index.
  std::int64_t indexedRows() {
    return *store_->connection().query("SELECT COUNT(*) AS n FROM conversation_fts_docsize").front().at("n").asInteger();
  }
  // Starts a microphone recording with no boosted phrases; `at` defaults to kStart.
  void start(const std::string& id, TimePoint at = kStart) { store_->startConversation(id, at, "microphone", {}); }

  std::unique_ptr<ConversationStore> store_;
};

// Passes only when the call throws a ConversationStoreError with the lifecycle reason and exactly
// `message`; another exception type escapes and fails the test.
void expectLifecycleRefusal(const std::function<void()>& call, const std::string& message) {
  try {
    call();
    ADD_FAILURE() << "expected: " << message;
  } catch (const ConversationStoreError& error) {
    EXPECT_EQ(error.reason(), InvalidArgumentReason::lifecycle) << error.what();
    EXPECT_EQ(error.message(), message);
  }
}

// Passes only when the call throws a ConversationStoreError of case conversationNotFound.
void expectNotFound(const std::function<void()>& call) {
  try {
    call();
    ADD_FAILURE() << "expected conversation not found";
  } catch (const ConversationStoreError& error) {
    EXPECT_EQ(error.errorCase(), ConversationStoreError::Case::conversationNotFound) << error.what();
  }
}

TEST_F(LifecycleTest, StartCreatesAnEmptyRecording) {
  // kStart + 0.5 lands on a half millisecond, which the store rounds away from zero.
  store_->startConversation("c1", kStart + 0.5, "call", {"Zed", " zed "});
  SQLiteRow created = row("c1");
  EXPECT_EQ(*created.at("status").asText(), "recording");
  EXPECT_EQ(*created.at("started_at_ms").asInteger(), 1'700'000'000'001);  // halves round away from zero
  EXPECT_EQ(*created.at("audio_source_mode").asText(), "call");
  EXPECT_EQ(*created.at("boosted_phrases_json").asText(), R"(["Zed"," zed "])");  // stored as given
  EXPECT_EQ(*created.at("body_revision").asInteger(), 0);
  EXPECT_EQ(*created.at("agent_notes_next_id").asInteger(), 1);
  EXPECT_TRUE(created.at("ended_at_ms").isNull());

  expectLifecycleRefusal([&] { store_->startConversation("", kStart, "call", {}); },
                         "Conversation identity and audio source are required.");
  expectLifecycleRefusal([&] { store_->startConversation("c2", kStart, "", {}); },
                         "Conversation identity and audio source are required.");
  // A duplicate id is not a lifecycle refusal: it surfaces as an unavailable error about an
  // invalid state transition.
  try {
    store_->startConversation("c1", kStart, "call", {});
    ADD_FAILURE();
  } catch (const ConversationStoreError& error) {
    EXPECT_EQ(error.errorCase(), ConversationStoreError::Case::unavailable);
    EXPECT_EQ(error.message(), "Conversation memory rejected an invalid state transition.");
  }
}

// Each call bumps body_revision by one whatever its line count, and seq numbers run on across
// calls: 1, then 2 and 3.
TEST_F(LifecycleTest, AppendAddsOneBodyRevisionPerCall) {
  start("c1");
  store_->appendLiveLines("c1", {"abc"}, kStart + 1000);
  store_->appendLiveLines("c1", {"d\u00e9f", "ghij\n"}, kStart + 2000);
  EXPECT_EQ(integer("c1", "body_revision"), 2);
  EXPECT_EQ(integer("c1", "body_char_count"), 3 + 3 + 5);
  EXPECT_EQ(integer("c1", "last_persisted_at_ms"), kStart + 2000);
  EXPECT_EQ(liveLines("c1"),
            (std::vector<std::pair<std::int64_t, std::string>>{{1, "abc"}, {2, "d\u00e9f"}, {3, "ghij\n"}}));
  EXPECT_EQ(text("c1", "body"), "");  // the live lines hold the text while recording
  EXPECT_EQ(indexedRows(), 0);

  // With no lines to add the call returns before looking the id up, so a missing id raises
  // nothing; with a line it is reported as not found.
  store_->appendLiveLines("missing", {}, kStart);  // nothing to append: no look-up at all
  expectNotFound([&] { store_->appendLiveLines("missing", {"x"}, kStart); });
}

// Stopping appends the pending lines, then takes the final text when it is non-empty and otherwise
// the joined live lines, and indexes the body.
TEST_F(LifecycleTest, StopUsesTheFinalTextElseTheLiveLinesAndIndexesIt) {
  start("live");
  store_->appendLiveLines("live", {"Hello "}, kStart + 1000);
  store_->markFinalizing("live", kStart + 5000, "", {"world"});
  EXPECT_EQ(text("live", "status"), "finalizing");
  // "Hello " from the live line and "world" from the pending line join into 11 characters; the
  // revision is 2, one for the append and one for the stop.
  EXPECT_EQ(text("live", "body"), "Hello world");
  EXPECT_EQ(integer("live", "body_char_count"), 11);
  EXPECT_EQ(integer("live", "body_revision"), 2);
  EXPECT_EQ(integer("live", "ended_at_ms"), kStart + 5000);
  EXPECT_EQ(ftsMatches(*store_, "hello"), std::vector<std::string>{"live"});

  start("final");
  store_->appendLiveLines("final", {"draft words"}, kStart + 1000);
  store_->markFinalizing("final", kStart + 5000, "Polished transcript", {});
  EXPECT_EQ(text("final", "body"), "Polished transcript");
  // The final text replaces the live lines entirely, so "draft" never reaches the index.
  EXPECT_TRUE(ftsMatches(*store_, "draft").empty());
  EXPECT_EQ(ftsMatches(*store_, "polished"), std::vector<std::string>{"final"});
  expectIndexMatchesRows(*store_);

  start("silent");
  store_->markFinalizing("silent", kStart, "", {});
  EXPECT_EQ(text("silent", "body"), "");
  EXPECT_EQ(integer("silent", "body_char_count"), 0);
  // Only "live" and "final" are indexed; a stop with no text leaves "silent" out of the index.
  EXPECT_EQ(indexedRows(), 2);
}

// A refused stop must not keep the pending lines it was given: "lost" is absent and the
// conversation is still recording.
TEST_F(LifecycleTest, StopRefusalsRollBackThePendingLines) {
  start("c1");
  store_->appendLiveLines("c1", {"kept"}, kStart + 1000);
  expectLifecycleRefusal([&] { store_->markFinalizing("c1", kStart - 1, "", {"lost"}); },
                         "A conversation cannot end before it starts.");
  EXPECT_EQ(liveLines("c1"), (std::vector<std::pair<std::int64_t, std::string>>{{1, "kept"}}));
  EXPECT_EQ(text("c1", "status"), "recording");

  store_->markFinalizing("c1", kStart, "", {});
  // After one stop the conversation is finalizing, so a second stop is refused.
  expectLifecycleRefusal([&] { store_->markFinalizing("c1", kStart + 1, "", {}); },
                         "Only a recording conversation can stop.");
  expectNotFound([&] { store_->markFinalizing("missing", kStart, "", {}); });
}

TEST_F(LifecycleTest, FinalBodyReplacementKeepsTheIndexInStep) {
  start("c1");
  store_->markFinalizing("c1", kStart + 1000, "Rough aardvark text", {});
  // Returns the new revision: the stop made it 1, so this write makes it 2.
  EXPECT_EQ(store_->writeFinalBody("c1", "Clean badger text", kStart + 2000), 2);
  EXPECT_TRUE(ftsMatches(*store_, "aardvark").empty());
  EXPECT_EQ(ftsMatches(*store_, "badger"), std::vector<std::string>{"c1"});
  EXPECT_EQ(integer("c1", "last_persisted_at_ms"), kStart + 2000);

  // An empty result never wipes a transcript, but still counts as a new revision.
  EXPECT_EQ(store_->writeFinalBody("c1", "", kStart + 3000), 3);
  EXPECT_EQ(text("c1", "body"), "Clean badger text");
  EXPECT_EQ(ftsMatches(*store_, "badger"), std::vector<std::string>{"c1"});
  expectIndexMatchesRows(*store_);

  // Once finished the conversation is no longer finalizing, so final-body writes are refused.
  store_->finishConversation("c1", std::nullopt, kStart + 4000);
  expectLifecycleRefusal([&] { store_->writeFinalBody("c1", "late", kStart); }, "The conversation is not finalizing.");
  expectNotFound([&] { store_->writeFinalBody("missing", "x", kStart); });
}

// Finishing sets ready without a failure code and degraded with one, and only from finalizing;
// other states are left as they were without an error.
TEST_F(LifecycleTest, FinishSetsReadyOrDegradedOnlyWhileFinalizing) {
  start("ok");
  start("bad");
  start("rec");
  store_->markFinalizing("ok", kStart + 1000, "text", {});
  store_->markFinalizing("bad", kStart + 1000, "text", {});

  store_->finishConversation("ok", std::nullopt, kStart + 2000);
  store_->finishConversation("bad", "asr_failed", kStart + 2000);
  // "rec" is still recording, so finishing it changes nothing and raises no error.
  store_->finishConversation("rec", std::nullopt, kStart + 2000);
  EXPECT_EQ(text("ok", "status"), "ready");
  EXPECT_TRUE(row("ok").at("failure_code").isNull());
  EXPECT_EQ(integer("ok", "finalized_at_ms"), kStart + 2000);
  EXPECT_EQ(text("bad", "status"), "degraded");
  EXPECT_EQ(text("bad", "failure_code"), "asr_failed");
  EXPECT_EQ(text("rec", "status"), "recording");

  // A second finish on a ready conversation neither takes the failure code nor adds a revision.
  store_->finishConversation("ok", "late_failure", kStart + 3000);  // already ready: unchanged
  EXPECT_EQ(text("ok", "status"), "ready");
  EXPECT_EQ(integer("ok", "body_revision"), 1);
  expectNotFound([&] { store_->finishConversation("missing", std::nullopt, kStart); });

  // Appending to a stopped conversation is ignored.
  store_->appendLiveLines("ok", {"echo"}, kStart + 4000);
  EXPECT_TRUE(liveLines("ok").empty());
  EXPECT_EQ(integer("ok", "body_revision"), 1);
}

// Metadata is refused while recording and accepted while finalizing; counts go to columns, notes
// and typos to annotation rows.
TEST_F(LifecycleTest, MeetingMetadataWhileFinalizing) {
  start("c1");
  expectLifecycleRefusal([&] { store_->writeMeetingMetadata("c1", {}); },
                         "Meeting metadata can only be saved while a conversation is finalizing.");
  store_->markFinalizing("c1", kStart + 1000, "text", {});
  store_->writeMeetingMetadata("c1", {.detectedNearEndSpeakerCount = 1,
                                      .detectedFarEndSpeakerCount = std::nullopt,
                                      .manualNotes = {"n0", "n1"},
                                      .manualTypos = {"t0"},
                                      .speakerNames = {"Not saved here"}});
  EXPECT_EQ(integer("c1", "detected_near_end_speaker_count"), 1);
  EXPECT_TRUE(row("c1").at("detected_far_end_speaker_count").isNull());
  std::vector<std::string> annotations;
  for (const SQLiteRow& annotation : store_->connection().query(
           "SELECT kind || ordinal || '=' || text AS a FROM conversation_annotations ORDER BY kind, ordinal")) {
    annotations.push_back(*annotation.at("a").asText());
  }
  // No speaker annotation appears, so speaker names passed here are not stored, and the revision
  // stays at the stop's 1.
  EXPECT_EQ(annotations, (std::vector<std::string>{"note0=n0", "note1=n1", "typo0=t0"}));
  EXPECT_EQ(integer("c1", "body_revision"), 1);
  expectNotFound([&] { store_->writeMeetingMetadata("missing", {}); });
}

// Discard deletes the row only while it is recording with no live lines; a recording with any
// line, even an empty one, and a stopped one are refused.
TEST_F(LifecycleTest, OnlyAnEmptyRecordingCanBeDiscarded) {
  start("empty");
  store_->discardEmptyRecording("empty");
  EXPECT_TRUE(store_->connection().query("SELECT 1 FROM conversations WHERE id = 'empty'").empty());

  const std::string refusal = "Only an empty recording conversation can be discarded.";
  start("spoken");
  store_->appendLiveLines("spoken", {""}, kStart);  // even an empty line counts as live text
  expectLifecycleRefusal([&] { store_->discardEmptyRecording("spoken"); }, refusal);
  start("stopped");
  store_->markFinalizing("stopped", kStart, "", {});
  expectLifecycleRefusal([&] { store_->discardEmptyRecording("stopped"); }, refusal);
  expectNotFound([&] { store_->discardEmptyRecording("missing"); });
}

// Recovery moves every recording or finalizing conversation that started no later than the
// recovery time to interrupted and indexes it with its notes.
TEST_F(LifecycleTest, RecoveryInterruptsUnfinishedConversationsAndKeepsTheIndexConsistent) {
  const TimePoint recoveredAt = kStart + 100'000;
  start("rec");
  store_->appendLiveLines("rec", {"Live ", "capybara"}, kStart + 1000);
  start("fin");
  // A finalizing conversation that carries notes (as an upgraded file may): its entry was made
  // with them, so recovery must unindex with them too.
  store_->connection().execute(
      "UPDATE conversations SET agent_notes_records_json = ?, agent_notes_json = ? WHERE id = 'fin'",
      {R"([{"id":"n1","createdAt":1700000000000,"text":"Ocelot"}])", R"(["Ocelot"])"});
  store_->markFinalizing("fin", kStart + 2000, "Finished narwhal", {});
  start("future", recoveredAt + 1);
  start("ready");
  store_->markFinalizing("ready", kStart + 3000, "Done", {});
  store_->finishConversation("ready", std::nullopt, kStart + 3000);

  // Two rows change: "rec" and "fin"; "future" started after the recovery time and "ready" is
  // finished.
  EXPECT_EQ(store_->recoverInterrupted(recoveredAt), 2);

  EXPECT_EQ(text("rec", "status"), "interrupted");
  EXPECT_EQ(text("rec", "body"), "Live capybara");
  EXPECT_EQ(integer("rec", "body_char_count"), 13);
  // Recovery builds the body from the live lines ("Live " + "capybara", 13 characters) and leaves
  // the revision at the append's 1.
  EXPECT_EQ(integer("rec", "body_revision"), 1);
  EXPECT_EQ(integer("rec", "ended_at_ms"), recoveredAt);
  EXPECT_EQ(text("fin", "status"), "interrupted");
  // "fin" already had an end time from its stop, and recovery keeps it.
  EXPECT_EQ(integer("fin", "ended_at_ms"), kStart + 2000);
  EXPECT_EQ(text("future", "status"), "recording");
  EXPECT_EQ(text("ready", "status"), "ready");

  EXPECT_EQ(ftsMatches(*store_, "capybara"), std::vector<std::string>{"rec"});
  EXPECT_EQ(ftsMatches(*store_, "ocelot"), std::vector<std::string>{"fin"});
  EXPECT_EQ(ftsMatches(*store_, "narwhal"), std::vector<std::string>{"fin"});
  expectIndexMatchesRows(*store_);

  // Notes can now be written on the recovered conversations without upsetting the index.
  store_->addAgentNotes("fin", {"Tapir"}, std::nullopt, std::nullopt);
  EXPECT_TRUE(ftsMatches(*store_, "ocelot").size() == 1 && ftsMatches(*store_, "tapir").size() == 1);
  expectIndexMatchesRows(*store_);
  // A second recovery finds nothing left to interrupt.
  EXPECT_EQ(store_->recoverInterrupted(recoveredAt), 0);
}

// The notes records are made into truncated JSON; recovery must still interrupt and index both
// rows instead of failing on them.
TEST_F(LifecycleTest, RecoveryIsNotStoppedByUnreadableNotes) {
  start("rec");
  store_->appendLiveLines("rec", {"Live capybara"}, kStart + 1000);
  start("fin");
  store_->markFinalizing("fin", kStart + 2000, "Finished narwhal", {});
  store_->connection().execute("UPDATE conversations SET agent_notes_records_json = '[{\"id\":' WHERE id = 'fin'");

  EXPECT_EQ(store_->recoverInterrupted(kStart + 100'000), 2);
  EXPECT_EQ(text("rec", "status"), "interrupted");
  EXPECT_EQ(text("fin", "status"), "interrupted");
  EXPECT_EQ(ftsMatches(*store_, "capybara"), std::vector<std::string>{"rec"});
  EXPECT_EQ(ftsMatches(*store_, "narwhal"), std::vector<std::string>{"fin"});
  expectIndexMatchesRows(*store_);
}

// Builds one row in each state that matters (interrupted without text, recording, finalizing with
// text), then damages the index three ways to show the check notices each.
TEST_F(LifecycleTest, IndexCheckHoldsTheIndexToTheRowsMeantToBeInIt) {
  start("silent");
  store_->markFinalizing("silent", kStart + 2000, "", {});
  store_->recoverInterrupted(kStart + 3000);  // interrupted, still without text
  start("recording");
  store_->appendLiveLines("recording", {"Unsaid words"}, kStart + 4000);
  start("spoken");
  store_->markFinalizing("spoken", kStart + 5000, "Spoken words", {});
  const std::int64_t recordingRow = integer("recording", "row_id");
  const std::int64_t spokenRow = integer("spoken", "row_id");
  expectIndexMatchesRows(*store_);

  // What it must still see: an entry missing, one that should not be there, one out of date.
  const std::vector<std::pair<std::string, SQLiteBindings>> damage{
      {"INSERT INTO conversation_fts(conversation_fts, rowid, body, agent_notes_json) VALUES ('delete', ?, ?, '[]')",
       {spokenRow, "Spoken words"}},
      {"INSERT INTO conversation_fts(rowid, body, agent_notes_json) VALUES (?, 'Unsaid words', '[]')", {recordingRow}},
      {"UPDATE conversations SET body = 'Other words' WHERE row_id = ?", {spokenRow}},
  };
  // Each damage is made inside a savepoint and rolled back, so the next case starts from a
  // consistent index again.
  for (const auto& [sql, bindings] : damage) {
    SCOPED_TRACE(sql);
    store_->connection().execute("SAVEPOINT damage");
    store_->connection().execute(sql, bindings);
    // Asserts that the index check itself reports a failure for this damage; the empty text
    // accepts any message.
    EXPECT_NONFATAL_FAILURE(expectIndexMatchesRows(*store_), "");
    store_->connection().execute("ROLLBACK TO damage");
    store_->connection().execute("RELEASE damage");
  }
}

// Each step takes its times from the caller or from the clock, column by column; the caller's
// times lie in 2023, so a value taken from the wrong source cannot pass.
TEST_F(LifecycleTest, EachStepTakesItsTimesFromTheCallerOrTheClock) {
  struct Clock {
    std::int64_t from;
    std::int64_t to;
  };
  // Bounds the step by the clock on both sides, with floor and ceil so a fractional millisecond
  // reading cannot put the stamp outside the range.
  const auto clockAround = [](const std::function<void()>& step) {
    const auto from = static_cast<std::int64_t>(std::floor(platform::nowMilliseconds()));
    step();
    return Clock{from, static_cast<std::int64_t>(std::ceil(platform::nowMilliseconds()))};
  };
  const auto expectClock = [&](const std::string& id, Clock clock) {
    const std::int64_t persisted = integer(id, "last_persisted_at_ms");
    EXPECT_TRUE(persisted >= clock.from && persisted <= clock.to) << persisted;
  };

  Clock clock = clockAround([&] { start("c1"); });
  EXPECT_EQ(integer("c1", "started_at_ms"), kStart);
  expectClock("c1", clock);

  // The end time is the caller's, persisted-at is the clock's.
  clock = clockAround([&] { store_->markFinalizing("c1", kStart + 5000, "Final text", {}); });
  EXPECT_EQ(integer("c1", "ended_at_ms"), kStart + 5000);
  expectClock("c1", clock);

  // writeFinalBody stamps persisted-at with the caller's time; the metadata write after it
  // replaces that with the clock's.
  store_->writeFinalBody("c1", "Final text", kStart + 6000);
  clock = clockAround([&] { store_->writeMeetingMetadata("c1", {}); });
  expectClock("c1", clock);
  const std::int64_t persisted = integer("c1", "last_persisted_at_ms");

  store_->finishConversation("c1", std::nullopt, kStart + 7000);
  EXPECT_EQ(integer("c1", "finalized_at_ms"), kStart + 7000);
  // Finishing sets finalized_at from the caller and leaves persisted-at as the metadata write left
  // it.
  EXPECT_EQ(integer("c1", "last_persisted_at_ms"), persisted);

  // Recovery stamps its own time: the end of a row that has none, and persisted-at of every row.
  start("rec");
  start("fin");
  store_->markFinalizing("fin", kStart + 2000, "text", {});
  store_->recoverInterrupted(kStart + 9000);
  EXPECT_EQ(integer("rec", "ended_at_ms"), kStart + 9000);
  EXPECT_EQ(integer("fin", "ended_at_ms"), kStart + 2000);
  EXPECT_EQ(integer("rec", "last_persisted_at_ms"), kStart + 9000);
  EXPECT_EQ(integer("fin", "last_persisted_at_ms"), kStart + 9000);
}

// A read-only store refuses every write with the same message, even appending an empty list, which
// a writable store returns from without a look-up.
TEST_F(LifecycleTest, ReadOnlyStoreRefusesEveryLifecycleWrite) {
  start("c1");
  auto reader = ConversationStore::open(std::nullopt, true);
  const std::vector<std::function<void()>> writes = {
      [&] { reader->startConversation("c2", kStart, "call", {}); },
      [&] { reader->discardEmptyRecording("c1"); },
      [&] { reader->appendLiveLines("c1", {}, kStart); },
      [&] { reader->markFinalizing("c1", kStart, "", {}); },
      [&] { reader->writeFinalBody("c1", "x", kStart); },
      [&] { reader->finishConversation("c1", std::nullopt, kStart); },
      [&] { reader->writeMeetingMetadata("c1", {}); },
      [&] { reader->recoverInterrupted(kStart); },
  };
  for (std::size_t i = 0; i < writes.size(); ++i) {
    SCOPED_TRACE(i);
    try {
      writes[i]();
      ADD_FAILURE();
    } catch (const ConversationStoreError& error) {
      EXPECT_EQ(error.message(), "Conversation memory is read-only.");
    }
  }
  EXPECT_EQ(text("c1", "status"), "recording");
}

// timing gives start, end and status, with no end while recording, and nullopt for an unknown id.
TEST_F(LifecycleTest, TimingReportsTimesAndStatusOrNothing) {
  start("c1");
  EXPECT_EQ(store_->timing("c1"),
            (ConversationTiming{.startedAt = kStart, .endedAt = std::nullopt, .status = ConversationStatus::recording}));
  store_->markFinalizing("c1", kStart + 1500, "", {});
  EXPECT_EQ(store_->timing("c1"),
            (ConversationTiming{.startedAt = kStart, .endedAt = kStart + 1500, .status = ConversationStatus::finalizing}));
  EXPECT_EQ(store_->timing("missing"), std::nullopt);
}

}  // namespace
}  // namespace tavro::memory
