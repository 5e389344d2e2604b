/*
 * Tests that a write cancelled through `interruptWhen` rolls back completely, and that
 * cancellation stops once a write has committed. `SetUp` fills every table with a finished
 * conversation, notes, speaker names and a boosted-word revision. The first test then runs each
 * write again and again, letting it pass one more interrupt check each time. After every stop, a
 * snapshot of all tables must match the one taken before. The second test checks `writeCommitted`
 * on an `SQLiteInterruptScope`, and that a new scope checks its predicate again.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "memory/ConversationStore.h"
#include "tests/memory/StoreFixture.h"

namespace tavro::memory {
namespace {

constexpr TimePoint kStart = 1'700'000'000'000;

// Whether `operation` was stopped by the interrupt check.
bool wasStopped(const std::function<void()>& operation) {
  // True only for the exact "cancelled" error; other store errors return false, and exceptions of
  // any other type propagate.
  try {
    operation();
  } catch (const ConversationStoreError& error) {
    return error == ConversationStoreError::unavailable("The operation was cancelled.");
  }
  return false;
}

class CancelledWriteTest : public test::StoreFixture {
 protected:
  // The conversation is started, finalised and finished before annotations are added, so the
  // notes, speaker-name and boosted-phrase writes below act on a completed conversation that
  // already has rows and revisions.
  void SetUp() override {
    store_ = openStore();
    store_->startConversation("c1", kStart, "microphone", {"Tavro"});
    store_->markFinalizing("c1", kStart + 60'000, "We met to plan the launch.", {});
    store_->finishConversation("c1", std::nullopt, kStart + 61'000);
    store_->addAgentNotes("c1", {"Budget approved."}, AgentNoteKind::decision, "client 1");
    store_->setSpeakerNames("c1", {"Ada"}, "client 1");
    store_->setBoostedPhrases({"Tavro"}, "client 1");
  }

  // Every row of every table, the full-text index's own tables included.
  std::vector<std::vector<SQLiteRow>> everyRow() {
    std::vector<std::vector<SQLiteRow>> rows;
    // Reads table names from `sqlite_master` in name order, so two snapshots list tables in the
    // same order and compare element by element.
    for (const SQLiteRow& table :
         store_->connection().query("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")) {
      // The name is wrapped in double quotes so it is read as an identifier, even for the
      // full-text index's own tables.
      rows.push_back(store_->connection().query("SELECT * FROM \"" + *textColumn(table, "name") + "\""));
    }
    return rows;
  }

  std::unique_ptr<ConversationStore> store_;
};

TEST_F(CancelledWriteTest, AWriteStoppedAnywhereBeforeItsCommitLeavesNoTrace) {
  const std::vector<std::pair<std::string, std::function<void(ConversationStore&)>>> writes{
      {"agent notes (row, revision, index)",
       [](ConversationStore& store) {
         store.addAgentNotes("c1", {"Ship the quokka release."}, AgentNoteKind::actionItem, "client 2");
       }},
      {"speaker names (a statement in a loop)",
       [](ConversationStore& store) { store.setSpeakerNames("c1", {"Ada", "Grace", "Hiro"}, "client 2"); }},
      {"word-boosting list", [](ConversationStore& store) { store.setBoostedPhrases({"Tavro", "quokka"}, "client 2"); }},
  };
  const auto cancelled = ConversationStoreError::unavailable("The operation was cancelled.");
  for (const auto& [name, write] : writes) {
    SCOPED_TRACE(name);
    const auto before = everyRow();
    // Stop at the first check, then at the second, and so on: before statements, between them and
    // inside them, until the write gets through.
    int stops = 0;
    // With `allowed` = 0 the first check stops the write; with `allowed` = 2 the third does, and
    // so on until the write commits and the loop breaks. The 100000 bound ends a write that never
    // succeeds.
    for (int allowed = 0;; ++allowed) {
      ASSERT_LT(allowed, 100'000) << "the write never got through";
      int asked = 0;
      try {
        // The scope lives only inside the `try`, so each attempt gets a fresh counter and the
        // successful attempt's scope ends before the snapshot below.
        const SQLiteInterruptScope scope = store_->interruptWhen([&] { return ++asked > allowed; });
        write(*store_);
      } catch (const ConversationStoreError& error) {
        ASSERT_EQ(error, cancelled) << "stopped at check " << allowed + 1;
        // Any leftover row, index entry or revision from the stopped attempt makes this snapshot
        // differ.
        ASSERT_EQ(everyRow(), before) << "stopped at check " << allowed + 1;
        ++stops;
        continue;
      }
      break;
    }
    // More than two stops shows that the write passed several checks before committing, so the
    // test reached between and inside statements and not only the first check.
    EXPECT_GT(stops, 2);
    EXPECT_NE(everyRow(), before) << "the write got through in the end";
    // After the final successful write, the full-text index must still agree with the rows.
    expectIndexMatchesRows(*store_);
  }
}

TEST_F(CancelledWriteTest, OnceAWriteHasCommittedNothingElseInTheScopeIsStopped) {
  bool stop = false;
  {
    const SQLiteInterruptScope scope = store_->interruptWhen([&] { return stop; });
    // Adding notes to a conversation that does not exist fails without the interrupt, and without
    // committing.
    EXPECT_THROW(store_->addAgentNotes("nowhere", {"Lost."}, std::nullopt, "client 2"), ConversationStoreError);
    EXPECT_FALSE(scope.writeCommitted()) << "a write that failed by itself";
    stop = true;
    EXPECT_TRUE(wasStopped([&] { store_->setBoostedPhrases({"Tavro", "quokka"}, "client 2"); }));
    EXPECT_FALSE(scope.writeCommitted()) << "a write stopped before its COMMIT";

    stop = false;
    store_->setBoostedPhrases({"Tavro", "quokka"}, "client 2");
    // From here the scope has seen a commit, so later interrupt checks in it are ignored even with
    // `stop` set.
    EXPECT_TRUE(scope.writeCommitted());
    // The cancellation arrives between the COMMIT and the read-back, which still shows the change.
    stop = true;
    EXPECT_EQ(store_->boostedPhrases(), (std::vector<std::string>{"Tavro", "quokka"}));
    // Two revisions: the one made in `SetUp` and the one committed just above.
    EXPECT_EQ(store_->boostedPhraseRevisions(20, std::nullopt).revisions.size(), 2u);
  }
  // A new scope asks its check again from the start.
  const SQLiteInterruptScope scope = store_->interruptWhen([] { return true; });
  // A new scope starts with no commit recorded, so its predicate stops even a plain read.
  EXPECT_TRUE(wasStopped([&] { store_->boostedPhrases(); }));
  EXPECT_FALSE(scope.writeCommitted());
}

}  // namespace
}  // namespace tavro::memory
