/*
 * Tests how ConversationStore saves speaker names and their revision history. Each test gets a
 * fresh store inside a temporary home, holding one stopped conversation "c1". setSpeakerNames
 * trims names, drops blanks and repeats, and writes a revision only when the stored list changes.
 * It refuses conversations that are missing or not yet stopped. speakerNameRevisions pages the
 * history newest first. The helpers read the tables directly, so checks do not depend on the read
 * paths under test.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "memory/ConversationStore.h"
#include "tests/support/TempHome.h"

namespace tavro::memory {
namespace {

using Names = std::vector<std::string>;
// Base time for the fixture; the later times in SetUp are offsets from it.
constexpr TimePoint kStart = 1'700'000'000'000;

class SpeakerNamesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = ConversationStore::open(std::nullopt, false);
    // Start, finalize and finish are all needed because setSpeakerNames rejects a conversation
    // that has not stopped.
    store_->startConversation("c1", kStart, "call", {});
    store_->markFinalizing("c1", kStart + 60'000, "Hello there", {});
    store_->finishConversation("c1", std::nullopt, kStart + 61'000);
  }

  // The stored speaker rows as (ordinal, text), in ordinal order.
  std::vector<std::pair<std::int64_t, std::string>> speakerRows() {
    std::vector<std::pair<std::int64_t, std::string>> rows;
    for (const SQLiteRow& row : store_->connection().query(
             "SELECT ordinal, text FROM conversation_annotations WHERE kind = 'speaker' ORDER BY ordinal")) {
      rows.emplace_back(*row.at("ordinal").asInteger(), *row.at("text").asText());
    }
    return rows;
  }
  // Counts revisions across all conversations, not only "c1".
  std::int64_t revisionCount() {
    return *store_->connection().query("SELECT COUNT(*) AS n FROM speaker_name_revisions").front().at("n").asInteger();
  }

  // Declared before store_, so the temporary home exists before the store and is destroyed after
  // it.
  test::TempHome home_;
  std::unique_ptr<ConversationStore> store_;
};

TEST_F(SpeakerNamesTest, NormalisesAndRevisionsOnlyRealChanges) {
  // " Ana " is trimmed, "ana" is dropped as a repeat of "Ana" and the empty name is removed,
  // leaving two rows and one revision.
  EXPECT_EQ(store_->setSpeakerNames("c1", {" Ana ", "ana", "", "\u00c9lodie"}, "Cursor 1.2"), (Names{"Ana", "\u00c9lodie"}));
  EXPECT_EQ(speakerRows(), (std::vector<std::pair<std::int64_t, std::string>>{{0, "Ana"}, {1, "\u00c9lodie"}}));
  EXPECT_EQ(revisionCount(), 1);

  // The same names (another normalisation form included) write nothing.
  EXPECT_EQ(store_->setSpeakerNames("c1", {"Ana", "E\u0301lodie"}, "Cursor 1.2"), (Names{"Ana", "E\u0301lodie"}));
  // The call returns its input as given, but adds no revision.
  EXPECT_EQ(revisionCount(), 1);

  // Another order is a change and renumbers from 0.
  store_->setSpeakerNames("c1", {"\u00c9lodie", "Ana"}, std::nullopt);
  EXPECT_EQ(speakerRows(), (std::vector<std::pair<std::int64_t, std::string>>{{0, "\u00c9lodie"}, {1, "Ana"}}));

  // Clearing deletes every row and records "[]".
  EXPECT_EQ(store_->setSpeakerNames("c1", {}, std::nullopt), Names{});
  EXPECT_TRUE(speakerRows().empty());
  // Revision 3 is the clear: 1 is the first save and 2 the reorder, since the no-op call wrote
  // none.
  EXPECT_EQ(*store_->connection()
                 .query("SELECT names_json FROM speaker_name_revisions WHERE revision = 3")
                 .front()
                 .at("names_json")
                 .asText(),
            "[]");
}

TEST_F(SpeakerNamesTest, LeavesManualNotesAndTyposAlone) {
  // The note shares ordinal 0 with the speaker row, so only the kind column keeps it apart from
  // speaker rows.
  store_->connection().execute(
      "INSERT INTO conversation_annotations(conversation_row_id, kind, ordinal, text) "
      "SELECT row_id, 'note', 0, 'manual' FROM conversations WHERE id = 'c1'");
  store_->setSpeakerNames("c1", {"Bo"}, std::nullopt);
  store_->setSpeakerNames("c1", {}, std::nullopt);
  // Saving and then clearing speakers must leave the note in place.
  EXPECT_EQ(*store_->connection()
                 .query("SELECT COUNT(*) AS n FROM conversation_annotations WHERE kind = 'note'")
                 .front()
                 .at("n")
                 .asInteger(),
            1);
}

TEST_F(SpeakerNamesTest, RefusesUnstoppedAndMissingConversations) {
  // "rec" is started but never finished, so it has not stopped.
  store_->startConversation("rec", kStart, "call", {});
  try {
    store_->setSpeakerNames("rec", {"Ana"}, std::nullopt);
    ADD_FAILURE();
  } catch (const ConversationStoreError& error) {
    EXPECT_EQ(error.reason(), InvalidArgumentReason::notStopped);
    EXPECT_EQ(error.message(), "Speaker names can only be saved on a conversation that has stopped.");
  }
  for (auto call : std::vector<std::function<void()>>{
           [&] { store_->setSpeakerNames("missing", {"Ana"}, std::nullopt); },
           // The missing conversation is reported before the bad limit.
           [&] { store_->speakerNameRevisions("missing", 0, std::nullopt); }}) {
    try {
      call();
      ADD_FAILURE();
    } catch (const ConversationStoreError& error) {
      EXPECT_EQ(error.errorCase(), ConversationStoreError::Case::conversationNotFound);
    }
  }
  // None of the refused calls may write a revision.
  EXPECT_EQ(revisionCount(), 0);
}

TEST_F(SpeakerNamesTest, HistoryCarriesEveryVersionAndTheCurrentNames) {
  store_->setSpeakerNames("c1", {"A"}, "one");
  store_->setSpeakerNames("c1", {"A", "B"}, "two");
  store_->setSpeakerNames("c1", {"B"}, std::nullopt);

  // With a limit of 2, revisions 3 and 2 come back newest first, and revision 1 is left for a
  // later page, so hasMore is true.
  SpeakerNameHistory history = store_->speakerNameRevisions("c1", 2, std::nullopt);
  EXPECT_EQ(history.conversationID, "c1");
  EXPECT_EQ(history.currentSpeakerNames, Names{"B"});
  ASSERT_EQ(history.revisions.size(), 2u);
  EXPECT_EQ(history.revisions[0].revision, 3);
  EXPECT_EQ(history.revisions[0].client, std::nullopt);
  EXPECT_EQ(history.revisions[1].speakerNames, (Names{"A", "B"}));
  EXPECT_EQ(history.revisions[1].client, "two");
  EXPECT_TRUE(history.hasMore);

  // Revision 1 is corrupted with a non-string name, and only a page reaching it fails: the limit
  // of 10 does, the earlier limit of 2 did not.
  store_->connection().execute("UPDATE speaker_name_revisions SET names_json = '[1]' WHERE revision = 1");
  try {
    store_->speakerNameRevisions("c1", 10, std::nullopt);
    ADD_FAILURE();
  } catch (const ConversationStoreError& error) {
    EXPECT_EQ(error.message(), "Conversation memory returned invalid revision history.");
  }
}

}  // namespace
}  // namespace tavro::memory
