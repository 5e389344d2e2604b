/*
 * Exercises the agent-notes side of ConversationStore: adding, replacing and removing notes on a
 * stopped conversation, and how each write is checked, numbered and indexed. Each write returns
 * the conversation's latest revision number, and a write that changes nothing returns the current
 * one without storing a new revision. Note ids are either generated from a per-conversation
 * counter or given explicitly, which raises the counter. Tests read the store's columns and tables
 * through raw SQL to confirm what was persisted. The full-text index and revision history are
 * checked after each kind of write.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "memory/ConversationStore.h"
#include "tests/memory/StoreFixture.h"

namespace tavro::memory {
namespace {

// Base time in milliseconds; conversations are started here and finalized a fixed offset later.
constexpr TimePoint kStart = 1'700'000'000'000;

class AgentNotesTest : public test::StoreFixture {
 protected:
  // Each test gets a fresh store, so note ids start from n1 and revisions from 1.
  void SetUp() override { store_ = openStore(); }

  // A stopped (ready) conversation with `body` as its transcript.
  void makeStopped(const std::string& id, const std::string& body = "We met to plan the launch.") {
    // Start, finalize with the transcript, then finish: this leaves the conversation ready, the
    // only state in which notes can be written.
    store_->startConversation(id, kStart, "microphone", {});
    store_->markFinalizing(id, kStart + 60'000, body, {});
    store_->finishConversation(id, std::nullopt, kStart + 61'000);
  }

  // Expects the query to return at least one row whose first column is an integer; count and text
  // read that single value.
  std::int64_t count(const std::string& sql, const SQLiteBindings& bindings = {}) {
    return *store_->connection().query(sql, bindings).front().begin()->second.asInteger();
  }
  std::string text(const std::string& sql, const SQLiteBindings& bindings = {}) {
    return *store_->connection().query(sql, bindings).front().begin()->second.asText();
  }

  static std::vector<std::string> texts(const std::vector<AgentNote>& notes) {
    std::vector<std::string> result;
    for (const AgentNote& note : notes) result.push_back(note.text);
    return result;
  }
  static std::vector<std::string> ids(const std::vector<AgentNote>& notes) {
    std::vector<std::string> result;
    for (const AgentNote& note : notes) result.push_back(note.id);
    return result;
  }

  std::unique_ptr<ConversationStore> store_;
};

// Fails the test if the call returns normally, and otherwise checks the case, reason and message
// of the error. An exception of another type is not caught here and fails the test.
void expectInvalid(const std::function<void()>& call, InvalidArgumentReason reason, const std::string& message) {
  try {
    call();
    ADD_FAILURE() << "expected " << message;
  } catch (const ConversationStoreError& error) {
    EXPECT_EQ(error.errorCase(), ConversationStoreError::Case::invalidArguments) << error.what();
    EXPECT_EQ(error.reason(), reason) << error.what();
    EXPECT_EQ(error.message(), message);
  }
}

TEST_F(AgentNotesTest, AddTrimsDropsDuplicatesAndGeneratesIDs) {
  makeStopped("c1");
  // Tab and spaces are trimmed, "alpha" repeats "Alpha" ignoring case, and the whitespace-only
  // text is dropped. Two notes remain, and the write is revision 1.
  EXPECT_EQ(store_->addAgentNotes("c1", {"  Alpha\t", "alpha", " \n", "Beta"}, AgentNoteKind::decision, "Claude 1.0"), 1);

  std::vector<AgentNote> notes = store_->agentNotes("c1");
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(ids(notes), (std::vector<std::string>{"n1", "n2"}));
  EXPECT_EQ(texts(notes), (std::vector<std::string>{"Alpha", "Beta"}));
  EXPECT_EQ(notes[0].kind, AgentNoteKind::decision);
  EXPECT_EQ(notes[0].client, "Claude 1.0");
  EXPECT_EQ(notes[0].createdAt, std::floor(notes[0].createdAt));  // whole milliseconds
  // Generated ids took n1 and n2, so the counter holds the next number, 3.
  EXPECT_EQ(count("SELECT agent_notes_next_id FROM conversations WHERE id = 'c1'"), 3);
  // This column keeps only the note texts, in note order.
  EXPECT_EQ(text("SELECT agent_notes_json FROM conversations WHERE id = 'c1'"), R"(["Alpha","Beta"])");

  // A text that only differs in case (or normalisation form) from an existing note adds nothing.
  EXPECT_EQ(store_->addAgentNotes("c1", {"ALPHA", "Be\u0301ta"}, std::nullopt, "Claude 1.0"), 2);
  EXPECT_EQ(texts(store_->agentNotes("c1")), (std::vector<std::string>{"Alpha", "Beta", "Be\u0301ta"}));
  // "alpha" and the precomposed accented text both match existing notes once normalised, so
  // nothing is written and the current revision 2 is returned, as the revision count confirms.
  EXPECT_EQ(store_->addAgentNotes("c1", {"alpha", "B\u00e9ta"}, std::nullopt, "Claude 1.0"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_note_revisions WHERE conversation_id = 'c1'"), 2);
}

TEST_F(AgentNotesTest, SetKeepsIDsAndTimesOfMatchingTextsAndCountsRealChangesOnly) {
  makeStopped("c1");
  ASSERT_EQ(store_->setAgentNotes("c1", {AgentNoteDraft::fromText("First"), AgentNoteDraft::fromText("Second")}, "A"), 1);
  const std::vector<AgentNote> before = store_->agentNotes("c1");

  // Same texts, same kinds, same order: nothing written, the latest revision answered.
  EXPECT_EQ(store_->setAgentNotes("c1", {AgentNoteDraft::fromText(" First "), AgentNoteDraft::fromText("Second")}, "B"),
            1);
  // Nothing was written, so the notes still carry author A, not B.
  EXPECT_EQ(store_->agentNotes("c1"), before);

  // Reordering is a change; the notes keep their ids, times and first author.
  EXPECT_EQ(store_->setAgentNotes("c1", {AgentNoteDraft::fromText("Second"), AgentNoteDraft::fromText("First")}, "B"),
            2);
  std::vector<AgentNote> reordered = store_->agentNotes("c1");
  // Ids follow their texts, so "Second" keeps n2 and "First" keeps n1 in the new order.
  EXPECT_EQ(ids(reordered), (std::vector<std::string>{"n2", "n1"}));
  EXPECT_EQ(reordered[1].createdAt, before[0].createdAt);
  EXPECT_EQ(reordered[1].client, "A");

  // A new kind on the same text is a change too.
  EXPECT_EQ(store_->setAgentNotes("c1",
                                  {AgentNoteDraft{.id = {}, .kind = AgentNoteKind::summary, .text = "Second"},
                                   AgentNoteDraft::fromText("First")},
                                  "B"),
            3);
  EXPECT_EQ(store_->agentNotes("c1")[0].kind, AgentNoteKind::summary);

  // An empty list clears the notes with a revision of its own.
  EXPECT_EQ(store_->setAgentNotes("c1", {}, "B"), 4);
  EXPECT_TRUE(store_->agentNotes("c1").empty());
  EXPECT_EQ(text("SELECT agent_notes_json FROM conversations WHERE id = 'c1'"), "[]");
  EXPECT_EQ(text("SELECT notes_json FROM agent_note_revisions WHERE conversation_id = 'c1' AND revision = 4"), "[]");
}

// Setting the counter to 3 by hand shows that an explicit id can raise it past its current value.
TEST_F(AgentNotesTest, ExplicitIDsRaiseTheCounterAndAreCaseSensitive) {
  makeStopped("c1");
  store_->connection().execute("UPDATE conversations SET agent_notes_next_id = 3 WHERE id = 'c1'");
  EXPECT_EQ(store_->setAgentNotes("c1",
                                  {AgentNoteDraft{.id = "n7", .kind = {}, .text = "Seven"},
                                   AgentNoteDraft::fromText("Next"),
                                   AgentNoteDraft{.id = "N1", .kind = {}, .text = "Upper"},
                                   AgentNoteDraft{.id = "n1", .kind = {}, .text = "Lower"}},
                                  std::nullopt),
            1);
  // n7 raises the counter to 8 before ids are generated, so "Next" gets n8. "N1" does not raise
  // the counter, and it coexists with "n1" because ids are compared case-sensitively.
  EXPECT_EQ(ids(store_->agentNotes("c1")), (std::vector<std::string>{"n7", "n8", "N1", "n1"}));
  EXPECT_EQ(count("SELECT agent_notes_next_id FROM conversations WHERE id = 'c1'"), 9);

  // An explicit id of an existing note replaces its kind and text but keeps its creation time.
  const TimePoint created = store_->agentNotes("c1")[0].createdAt;
  // Setting only n7 removes the other three notes in the same revision.
  store_->setAgentNotes("c1", {AgentNoteDraft{.id = "n7", .kind = AgentNoteKind::question, .text = "Seven?"}}, "X");
  std::vector<AgentNote> notes = store_->agentNotes("c1");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].createdAt, created);
  EXPECT_EQ(notes[0].text, "Seven?");
  EXPECT_EQ(notes[0].client, "X");  // it had no author, so it takes this one
}

TEST_F(AgentNotesTest, GeneratedIDsSkipIDsTakenInTheSameWrite) {
  makeStopped("c1");
  // "n-5" does not raise the counter, while the explicit n2 does. So "a" gets n3 and "d" gets n4.
  store_->setAgentNotes("c1",
                        {AgentNoteDraft::fromText("a"), AgentNoteDraft{.id = "n-5", .kind = {}, .text = "b"},
                         AgentNoteDraft{.id = "n2", .kind = {}, .text = "c"}, AgentNoteDraft::fromText("d")},
                        std::nullopt);
  // n2 raises the counter to 3 before any id is generated.
  EXPECT_EQ(ids(store_->agentNotes("c1")), (std::vector<std::string>{"n3", "n-5", "n2", "n4"}));
}

TEST_F(AgentNotesTest, RefusalsWriteNothing) {
  makeStopped("c1");
  store_->addAgentNotes("c1", {"keep"}, std::nullopt, "A");
  // 65 one-byte characters, one more than the 64-scalar limit.
  const std::string sixtyFive(65, 'x');
  // 64 Greek alphas take two UTF-8 bytes each, so this id is accepted only because its length is
  // counted in scalars, not bytes.
  const std::string sixtyFourGreek = [] {
    std::string id;
    for (int i = 0; i < 64; ++i) id += "\u03b1";
    return id;
  }();
  const std::string badID = "A note id must be 1 to 64 letters, digits, dashes, or underscores.";
  struct Case {
    const char* name;
    std::function<void()> call;
    InvalidArgumentReason reason;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"65 scalars", [&] { store_->setAgentNotes("c1", {{.id = sixtyFive, .kind = {}, .text = "t"}}, {}); },
       InvalidArgumentReason::badNoteID, badID},
      {"empty id", [&] { store_->setAgentNotes("c1", {{.id = "", .kind = {}, .text = "t"}}, {}); },
       InvalidArgumentReason::badNoteID, badID},
      {"space", [&] { store_->setAgentNotes("c1", {{.id = "a b", .kind = {}, .text = "t"}}, {}); },
       InvalidArgumentReason::badNoteID, badID},
      {"dot", [&] { store_->setAgentNotes("c1", {{.id = "a.b", .kind = {}, .text = "t"}}, {}); },
       InvalidArgumentReason::badNoteID, badID},
      {"no next number", [&] {
         // An id whose number leaves the counter no value one higher is refused with the same
         // bad-id message.
         store_->setAgentNotes("c1", {{.id = "n9223372036854775807", .kind = {}, .text = "t"}}, {});
       }, InvalidArgumentReason::badNoteID, badID},
      {"duplicate id",
       [&] {
         store_->setAgentNotes("c1", {{.id = "x", .kind = {}, .text = "one"}, {.id = "x", .kind = {}, .text = "two"}}, {});
       },
       InvalidArgumentReason::duplicateNoteID, "Two notes were given the same id x."},
      {"unknown id on remove", [&] { store_->removeAgentNotes("c1", {"n1", "n9"}, "A"); },
       InvalidArgumentReason::unknownNoteID, "This conversation has no note with id n9."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectInvalid(c.call, c.reason, c.message);
  }
  EXPECT_EQ(ids(store_->agentNotes("c1")), (std::vector<std::string>{"n1"}));
  // Only the first add's revision exists, so no refused call stored anything.
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_note_revisions"), 1);

  // Drafts dropped by normalisation are never validated.
  EXPECT_EQ(store_->setAgentNotes("c1",
                                  {{.id = "n1", .kind = {}, .text = "keep"}, {.id = "bad id", .kind = {}, .text = "  "},
                                   {.id = "n1", .kind = {}, .text = "KEEP"}},
                                  "A"),
            1);
  // A 64-scalar id of letters from any script is fine.
  EXPECT_EQ(store_->setAgentNotes("c1", {{.id = sixtyFourGreek, .kind = {}, .text = "greek"}}, "A"), 2);
}

TEST_F(AgentNotesTest, RemoveKeepsTheRestAndMayOnlyFillInAMissingAuthor) {
  makeStopped("c1");
  store_->setAgentNotes("c1", {AgentNoteDraft::fromText("a"), AgentNoteDraft::fromText("b"),
                               AgentNoteDraft::fromText("c")},
                        std::nullopt);
  // Repeating an id in the removal list is not an error; n2 is removed once, making revision 2.
  EXPECT_EQ(store_->removeAgentNotes("c1", {"n2", "n2"}, std::nullopt), 2);
  EXPECT_EQ(ids(store_->agentNotes("c1")), (std::vector<std::string>{"n1", "n3"}));

  EXPECT_EQ(store_->removeAgentNotes("c1", {}, std::nullopt), 2);  // nothing to change
  EXPECT_EQ(store_->removeAgentNotes("c1", {}, "Late client"), 3);  // authors filled in
  for (const AgentNote& note : store_->agentNotes("c1")) EXPECT_EQ(note.client, "Late client");
  // Notes that already have an author keep it, so this changes nothing and returns 3.
  EXPECT_EQ(store_->removeAgentNotes("c1", {}, "Other"), 3);
}

TEST_F(AgentNotesTest, OnlyStoppedConversationsTakeNotes) {
  // "rec" is still recording and "fin" is finalizing; neither has stopped, so both refuse every
  // write.
  store_->startConversation("rec", kStart, "microphone", {});
  store_->startConversation("fin", kStart, "microphone", {});
  store_->markFinalizing("fin", kStart + 1000, "text", {});
  const std::string message = "Agent notes can only be saved on a conversation that has stopped.";
  for (const char* id : {"rec", "fin"}) {
    SCOPED_TRACE(id);
    expectInvalid([&] { store_->setAgentNotes(id, {}, std::nullopt); }, InvalidArgumentReason::notStopped, message);
    expectInvalid([&] { store_->addAgentNotes(id, {"x"}, std::nullopt, std::nullopt); },
                  InvalidArgumentReason::notStopped, message);
    EXPECT_TRUE(store_->agentNotes(id).empty());  // readable in any status
  }
  // The conversation-not-found case is checked only through removeAgentNotes below.
  EXPECT_THROW(store_->setAgentNotes("missing", {}, std::nullopt), ConversationStoreError);
  try {
    store_->removeAgentNotes("missing", {"n1"}, std::nullopt);
    ADD_FAILURE();
  } catch (const ConversationStoreError& error) {
    EXPECT_EQ(error.errorCase(), ConversationStoreError::Case::conversationNotFound);
  }
}

TEST_F(AgentNotesTest, ReadOnlyStoreRefusesBeforeLookingAtTheConversation) {
  auto reader = ConversationStore::open(std::nullopt, true);
  try {
    // The read-only error wins even for a conversation that does not exist, so this check runs
    // before the lookup.
    reader->addAgentNotes("missing", {"x"}, std::nullopt, std::nullopt);
    ADD_FAILURE();
  } catch (const ConversationStoreError& error) {
    EXPECT_EQ(error.errorCase(), ConversationStoreError::Case::unavailable);
    EXPECT_EQ(error.message(), "Conversation memory is read-only.");
  }
}

TEST_F(AgentNotesTest, FullTextIndexFollowsTheNotes) {
  makeStopped("c1", "Quarterly budget review");
  makeStopped("c2", "Hiring sync");
  // The index holds both transcript and notes for c1, so a note term and a transcript term each
  // find it, and c2 matches neither.
  store_->addAgentNotes("c1", {"Follow up with Zanzibar office"}, AgentNoteKind::actionItem, std::nullopt);
  EXPECT_EQ(ftsMatches(*store_, "zanzibar"), (std::vector<std::string>{"c1"}));
  EXPECT_EQ(ftsMatches(*store_, "budget"), (std::vector<std::string>{"c1"}));
  expectIndexMatchesRows(*store_);

  // Replacing the notes drops the old note's terms. The new note gets generated id n2, which is
  // what the removal below names.
  store_->setAgentNotes("c1", {AgentNoteDraft::fromText("Ship the Quokka release")}, std::nullopt);
  EXPECT_TRUE(ftsMatches(*store_, "zanzibar").empty());
  EXPECT_EQ(ftsMatches(*store_, "quokka"), (std::vector<std::string>{"c1"}));
  EXPECT_EQ(ftsMatches(*store_, "budget"), (std::vector<std::string>{"c1"}));
  expectIndexMatchesRows(*store_);

  store_->removeAgentNotes("c1", {"n2"}, std::nullopt);
  EXPECT_TRUE(ftsMatches(*store_, "quokka").empty());
  EXPECT_EQ(ftsMatches(*store_, "budget"), (std::vector<std::string>{"c1"}));
  expectIndexMatchesRows(*store_);
}

TEST_F(AgentNotesTest, NotesOnAConversationWithoutTranscriptAreIndexedAndUnindexed) {
  // An empty transcript leaves no index row at all, until a note is added.
  makeStopped("empty", "");
  EXPECT_EQ(count("SELECT COUNT(*) FROM conversation_fts_docsize"), 0);
  store_->addAgentNotes("empty", {"Wombat"}, std::nullopt, std::nullopt);
  EXPECT_EQ(ftsMatches(*store_, "wombat"), (std::vector<std::string>{"empty"}));
  // Clearing the notes takes the row out of the index again, since no transcript text remains.
  store_->setAgentNotes("empty", {}, std::nullopt);
  EXPECT_TRUE(ftsMatches(*store_, "wombat").empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM conversation_fts_docsize"), 0);
}

TEST_F(AgentNotesTest, NotesThatWereNeverIndexedDoNotBlockLaterWrites) {
  // A file upgraded from an older version can hold notes on a row the index never saw.
  makeStopped("old", "");
  store_->connection().execute(
      "UPDATE conversations SET agent_notes_records_json = ?, agent_notes_json = ?, agent_notes_next_id = 2 "
      "WHERE id = 'old'",
      {R"([{"id":"n1","createdAt":1700000000000,"text":"Legacy"}])", R"(["Legacy"])"});
  // The hand-written note was never indexed, yet the add succeeds as revision 1 and afterwards
  // both the old and the new note can be found.
  EXPECT_EQ(store_->addAgentNotes("old", {"Platypus"}, std::nullopt, std::nullopt), 1);
  EXPECT_EQ(ftsMatches(*store_, "platypus"), (std::vector<std::string>{"old"}));
  EXPECT_EQ(ftsMatches(*store_, "legacy"), (std::vector<std::string>{"old"}));
  expectIndexMatchesRows(*store_);
}

TEST_F(AgentNotesTest, HistoryPagesNewestFirst) {
  makeStopped("c1");
  for (int i = 1; i <= 5; ++i) store_->addAgentNotes("c1", {"note " + std::to_string(i)}, std::nullopt, "client");

  // Five adds made revisions 1 to 5, revision n holding n notes. A page of 2 with no bound starts
  // at the newest.
  AgentNoteHistory page = store_->agentNoteRevisions("c1", 2, std::nullopt);
  ASSERT_EQ(page.revisions.size(), 2u);
  EXPECT_EQ(page.revisions[0].revision, 5);
  EXPECT_EQ(page.revisions[1].revision, 4);
  EXPECT_TRUE(page.hasMore);
  EXPECT_EQ(page.revisions[0].notes.size(), 5u);
  EXPECT_EQ(page.revisions[1].notes.size(), 4u);
  EXPECT_EQ(page.revisions[0].client, "client");
  EXPECT_EQ(page.currentNotes, store_->agentNotes("c1"));
  EXPECT_EQ(page.status, ConversationStatus::ready);
  EXPECT_EQ(page.conversationID, "c1");

  // The bound 2 leaves only revisions below it, so just revision 1 is returned and no more remain.
  page = store_->agentNoteRevisions("c1", 2, 2);
  ASSERT_EQ(page.revisions.size(), 1u);
  EXPECT_EQ(page.revisions[0].revision, 1);
  EXPECT_FALSE(page.hasMore);

  // A stored revision that cannot be read is reported, not skipped.
  store_->connection().execute("UPDATE agent_note_revisions SET notes_json = '{}' WHERE revision = 3");
  try {
    store_->agentNoteRevisions("c1", 5, std::nullopt);
    ADD_FAILURE();
  } catch (const ConversationStoreError& error) {
    EXPECT_EQ(error.message(), "Conversation memory returned invalid agent notes.");
  }
}

}  // namespace
}  // namespace tavro::memory
