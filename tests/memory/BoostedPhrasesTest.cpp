#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "memory/ConversationStore.h"
#include "tests/support/TempHome.h"

namespace tavro::memory {
namespace {

using Phrases = std::vector<std::string>;

class BoostedPhrasesTest : public ::testing::Test {
 protected:
  void SetUp() override { store_ = ConversationStore::open(std::nullopt, false); }

  std::int64_t revisionCount() {
    return *store_->connection().query("SELECT COUNT(*) AS n FROM boosted_phrase_revisions").front().at("n").asInteger();
  }

  test::TempHome home_;
  std::unique_ptr<ConversationStore> store_;
};

TEST_F(BoostedPhrasesTest, EmptyUntilSavedEvenWithoutTheStateTable) {
  EXPECT_EQ(store_->boostedPhrases(), Phrases{});
  store_->connection().execute("DROP TABLE boosted_phrase_state");
  EXPECT_EQ(store_->boostedPhrases(), Phrases{});
}

TEST_F(BoostedPhrasesTest, SavesNormalisedListsAsGlobalRevisions) {
  store_->setBoostedPhrases({" Kubernetes ", "kubernetes", "\u2003", "gRPC"}, "Codex 0.9");
  EXPECT_EQ(store_->boostedPhrases(), (Phrases{"Kubernetes", "gRPC"}));
  EXPECT_EQ(revisionCount(), 1);

  // Equal after trimming and de-duplication: nothing written.
  store_->setBoostedPhrases({"Kubernetes\n", "gRPC", "GRPC", "grpc"}, "Codex 0.9");
  EXPECT_EQ(store_->boostedPhrases(), (Phrases{"Kubernetes", "gRPC"}));
  EXPECT_EQ(revisionCount(), 1);
  // The first spelling is kept, so a change of case alone is a change.
  store_->setBoostedPhrases({"Kubernetes", "GRPC", "gRPC"}, "Codex 0.9");
  EXPECT_EQ(store_->boostedPhrases(), (Phrases{"Kubernetes", "GRPC"}));
  EXPECT_EQ(revisionCount(), 2);

  // A change after the state row went missing recreates it; the number follows the largest.
  store_->connection().execute("DELETE FROM boosted_phrase_state");
  store_->connection().execute(
      "INSERT INTO boosted_phrase_revisions(revision, phrases_json, created_at_ms, client) VALUES (7, '[]', 0, NULL)");
  store_->setBoostedPhrases({"Tavro"}, std::nullopt);
  EXPECT_EQ(store_->boostedPhrases(), Phrases{"Tavro"});
  BoostedPhraseHistory history = store_->boostedPhraseRevisions(1, std::nullopt);
  ASSERT_EQ(history.revisions.size(), 1u);
  EXPECT_EQ(history.revisions[0].revision, 8);
  EXPECT_EQ(history.revisions[0].phrases, Phrases{"Tavro"});
  EXPECT_EQ(history.revisions[0].client, std::nullopt);
  EXPECT_EQ(history.currentPhrases, Phrases{"Tavro"});
  EXPECT_TRUE(history.hasMore);
}

// The one rule behind the word-boosting list, speaker names and note texts: trim Zs, Zl, Zp and
// U+0009...U+000D, U+0085 only; compare by default lower-casing (not case folding, whatever the
// locale) and canonical equivalence; keep the first spelling.
TEST(ListNormalisationTest, TrimsLowerCasesAndKeepsTheFirstSpelling) {
  struct Case {
    const char* name;
    Phrases input;
    Phrases expected;
  };
  const Case cases[] = {
      {"separators and NEL are trimmed", {"\u00a0Ana\u0085", "\u2028ANA\u2029", "\u3000ana\t"}, {"Ana"}},
      {"format and other controls are not", {"\u200bAna", "\x1f" "Ana", "Ana"}, {"\u200bAna", "\x1f" "Ana", "Ana"}},
      {"lower-casing, not folding", {"Stra\u00dfe", "STRASSE", "strasse"}, {"Stra\u00dfe", "STRASSE"}},
      {"dotted capital I", {"\u0130stanbul", "i\u0307stanbul", "istanbul"}, {"\u0130stanbul", "istanbul"}},
      {"canonical equivalence", {"\u00c9lodie", "e\u0301lodie", "E\u0301LODIE"}, {"\u00c9lodie"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ConversationStore::normalizedList(c.input), c.expected);
    std::vector<AgentNoteDraft> drafts;
    for (const std::string& text : c.input) drafts.push_back(AgentNoteDraft::fromText(text));
    Phrases noteTexts;
    for (const AgentNoteDraft& draft : ConversationStore::normalizedAgentNotes(drafts)) noteTexts.push_back(draft.text);
    EXPECT_EQ(noteTexts, c.expected);
  }
}

TEST_F(BoostedPhrasesTest, UnreadableStoredListsAreReported) {
  store_->setBoostedPhrases({"x"}, std::nullopt);
  store_->connection().execute("UPDATE boosted_phrase_state SET phrases_json = 'null'");
  try {
    store_->boostedPhrases();
    ADD_FAILURE();
  } catch (const ConversationStoreError& error) {
    EXPECT_EQ(error.message(), "Conversation memory returned invalid boosted words.");
  }
  // A writer cannot compare against a list it cannot read, so it changes nothing.
  EXPECT_THROW(store_->setBoostedPhrases({"y"}, std::nullopt), ConversationStoreError);
  EXPECT_EQ(revisionCount(), 1);
}

TEST_F(BoostedPhrasesTest, ReadOnlyStoreReadsButDoesNotWrite) {
  store_->setBoostedPhrases({"Tavro"}, std::nullopt);
  auto reader = ConversationStore::open(std::nullopt, true);
  EXPECT_EQ(reader->boostedPhrases(), Phrases{"Tavro"});
  try {
    reader->setBoostedPhrases({"Other"}, std::nullopt);
    ADD_FAILURE();
  } catch (const ConversationStoreError& error) {
    EXPECT_EQ(error.message(), "Conversation memory is read-only.");
  }
}

}  // namespace
}  // namespace tavro::memory
