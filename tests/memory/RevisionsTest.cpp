/*
 * Tests the three revision histories of the conversation store (agent notes, speaker names,
 * boosted phrases): newest-first paging, limit and before_revision checks, refusal at the largest
 * revision number, all-or-nothing writes, and gap-free numbering when two processes write at once.
 * historyKinds pairs a way to make the i-th change with a way to read one page as revision numbers
 * plus a has-more flag, so each test drives all three histories from one loop. makeStopped must
 * run first so that conversation "c" exists and is stopped. spawnWriter forks a child process that
 * opens a store of its own.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "memory/ConversationStore.h"
#include "tests/support/TempHome.h"

namespace tavro::memory {
namespace {

constexpr TimePoint kStart = 1'700'000'000'000;

// Moves the conversation through start, finalizing with a body, and finish, in that order.
// Finalizing is stamped 60 s after kStart and finishing 61 s after, and the history writers below
// act on this stopped conversation.
void makeStopped(ConversationStore& store, const std::string& id) {
  store.startConversation(id, kStart, "microphone", {});
  store.markFinalizing(id, kStart + 60'000, "Some words", {});
  store.finishConversation(id, std::nullopt, kStart + 61'000);
}

// The revision numbers of one page of each history, so one table drives all three.
struct HistoryKind {
  const char* name;
  std::function<void(ConversationStore&, int)> change;  // makes the i-th change
  // page takes a limit and an optional exclusive upper revision, and returns that page's revision
  // numbers in order plus whether older revisions remain.
  std::function<std::pair<std::vector<std::int64_t>, bool>(ConversationStore&, std::int64_t, std::optional<std::int64_t>)>
      page;
};

// Keeps only each revision's number and the hasMore flag, so the results of all three histories
// compare as the same Page type.
template <class History>
std::pair<std::vector<std::int64_t>, bool> numbers(const History& history) {
  std::vector<std::int64_t> revisions;
  for (const auto& revision : history.revisions) revisions.push_back(revision.revision);
  return {revisions, history.hasMore};
}

const std::vector<HistoryKind>& historyKinds() {
  // Built once as a function-local static. Notes and names act on conversation "c", while boosted
  // phrases have one store-wide history with no conversation id.
  static const std::vector<HistoryKind> kinds = {
      {"agent notes", [](ConversationStore& s, int i) { s.addAgentNotes("c", {"note " + std::to_string(i)}, {}, {}); },
       [](ConversationStore& s, std::int64_t limit, std::optional<std::int64_t> before) {
         return numbers(s.agentNoteRevisions("c", limit, before));
       }},
      {"speaker names", [](ConversationStore& s, int i) { s.setSpeakerNames("c", {"name " + std::to_string(i)}, {}); },
       [](ConversationStore& s, std::int64_t limit, std::optional<std::int64_t> before) {
         return numbers(s.speakerNameRevisions("c", limit, before));
       }},
      {"boosted phrases", [](ConversationStore& s, int i) { s.setBoostedPhrases({"phrase " + std::to_string(i)}, {}); },
       [](ConversationStore& s, std::int64_t limit, std::optional<std::int64_t> before) {
         return numbers(s.boostedPhraseRevisions(limit, before));
       }},
  };
  return kinds;
}

using Page = std::pair<std::vector<std::int64_t>, bool>;

TEST(RevisionsTest, HistoriesPageNewestFirstWithHasMore) {
  test::TempHome home;
  auto store = ConversationStore::open(std::nullopt, false);
  makeStopped(*store, "c");
  for (const HistoryKind& kind : historyKinds()) {
    SCOPED_TRACE(kind.name);
    // Before any change, even a limit of 1 gives an empty page with nothing more.
    EXPECT_EQ(kind.page(*store, 1, std::nullopt), (Page{{}, false}));
    for (int i = 1; i <= 5; ++i) kind.change(*store, i);
    // Five changes give revisions 1 to 5. Limit 2 returns 5 and 4 with more left, before 4 returns
    // 3 and 2, and before 2 returns only 1 with nothing older. A limit equal to or above the count
    // returns all five with hasMore false, so a full page alone does not set hasMore.
    EXPECT_EQ(kind.page(*store, 2, std::nullopt), (Page{{5, 4}, true}));
    EXPECT_EQ(kind.page(*store, 2, 4), (Page{{3, 2}, true}));
    EXPECT_EQ(kind.page(*store, 2, 2), (Page{{1}, false}));
    EXPECT_EQ(kind.page(*store, 100, std::nullopt), (Page{{5, 4, 3, 2, 1}, false}));
    EXPECT_EQ(kind.page(*store, 5, std::nullopt), (Page{{5, 4, 3, 2, 1}, false}));
    // A before of 1 is accepted, but no revision lies below it, so the page is empty.
    EXPECT_EQ(kind.page(*store, 1, 1), (Page{{}, false}));
  }
}

TEST(RevisionsTest, PageBoundsAreCheckedLimitFirst) {
  test::TempHome home;
  auto store = ConversationStore::open(std::nullopt, false);
  makeStopped(*store, "c");
  struct Case {
    std::int64_t limit;
    std::optional<std::int64_t> before;
    const char* message;
  };
  // limit must be 1 to 100 and before, when given, must be positive. The case {0, 0} breaks both
  // rules and must report the limit, which shows limit is checked first.
  const Case cases[] = {
      {0, std::nullopt, "limit must be between 1 and 100."},
      {101, std::nullopt, "limit must be between 1 and 100."},
      {0, 0, "limit must be between 1 and 100."},
      {1, 0, "before_revision must be positive."},
      {1, -3, "before_revision must be positive."},
  };
  for (const HistoryKind& kind : historyKinds()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(kind.name) + " limit " + std::to_string(c.limit));
      try {
        kind.page(*store, c.limit, c.before);
        ADD_FAILURE();
      } catch (const ConversationStoreError& error) {
        EXPECT_EQ(error.reason(), InvalidArgumentReason::outOfRange);
        EXPECT_EQ(error.message(), c.message);
      }
    }
  }
}

TEST(RevisionsTest, ARevisionAtTheLargestNumberLeavesNoNextOneAndNothingIsWritten) {
  test::TempHome home;
  auto store = ConversationStore::open(std::nullopt, false);
  makeStopped(*store, "c");
  // An altered or damaged file; the same order as historyKinds().
  const char* const seeds[] = {
      "INSERT INTO agent_note_revisions(conversation_id, revision, notes_json, created_at_ms) "
      "VALUES ('c', 9223372036854775807, '[]', 0)",
      "INSERT INTO speaker_name_revisions(conversation_id, revision, names_json, created_at_ms) "
      "VALUES ('c', 9223372036854775807, '[]', 0)",
      "INSERT INTO boosted_phrase_revisions(revision, phrases_json, created_at_ms) "
      "VALUES (9223372036854775807, '[]', 0)",
  };
  for (std::size_t i = 0; i < historyKinds().size(); ++i) {
    const HistoryKind& kind = historyKinds()[i];
    SCOPED_TRACE(kind.name);
    store->connection().execute(seeds[i]);
    try {
      kind.change(*store, 1);
      ADD_FAILURE();
    } catch (const ConversationStoreError& error) {
      EXPECT_EQ(error.errorCase(), ConversationStoreError::Case::unavailable);
      EXPECT_EQ(error.message(), "Conversation memory is unavailable.");
    }
    // The seeded row is still the only revision, so the failed change wrote nothing to that
    // history.
    EXPECT_EQ(kind.page(*store, 100, std::nullopt), (Page{{9223372036854775807}, false}));
  }
  // The failed agent-note change also left the conversation's notes empty.
  EXPECT_TRUE(store->agentNotes("c").empty());
}

TEST(RevisionsTest, AWriteThatFailsHalfwayLeavesNothingBehind) {
  test::TempHome home;
  auto store = ConversationStore::open(std::nullopt, false);
  makeStopped(*store, "c");
  // One change of each kind gives every history and the index existing rows that a half-finished
  // write could disturb.
  store->addAgentNotes("c", {"Original aardvark"}, std::nullopt, std::nullopt);
  store->setSpeakerNames("c", {"Ana"}, std::nullopt);
  store->setBoostedPhrases({"Tavro"}, std::nullopt);
  SQLiteConnection& db = store->connection();
  // Collects every table the writers touch, plus full-text hits for the old word aardvark and the
  // new word badger. A leftover row, a lost revision or a changed index entry then shows up as a
  // difference.
  const auto snapshot = [&] {
    std::vector<SQLiteRow> rows;
    for (const char* sql : {"SELECT * FROM conversations", "SELECT * FROM conversation_annotations",
                            "SELECT * FROM agent_note_revisions", "SELECT * FROM speaker_name_revisions",
                            "SELECT * FROM boosted_phrase_revisions", "SELECT * FROM boosted_phrase_state",
                            "SELECT rowid AS r FROM conversation_fts WHERE conversation_fts MATCH 'aardvark'",
                            "SELECT rowid AS r FROM conversation_fts WHERE conversation_fts MATCH 'badger'"}) {
      for (SQLiteRow& row : db.query(sql)) rows.push_back(std::move(row));
    }
    return rows;
  };
  const std::vector<SQLiteRow> before = snapshot();

  // Each writer's last statement is refused, after its revision row (and for notes the index
  // delete) already ran.
  db.execute("CREATE TRIGGER refuse_row BEFORE UPDATE ON conversations BEGIN SELECT RAISE(ABORT, 'refused'); END");
  db.execute(
      "CREATE TRIGGER refuse_state BEFORE UPDATE ON boosted_phrase_state BEGIN SELECT RAISE(ABORT, 'refused'); END");
  const std::vector<std::pair<const char*, std::function<void()>>> writes = {
      {"set notes", [&] { store->setAgentNotes("c", {AgentNoteDraft::fromText("Badger")}, std::nullopt); }},
      {"add notes", [&] { store->addAgentNotes("c", {"Badger"}, std::nullopt, std::nullopt); }},
      {"remove notes", [&] { store->removeAgentNotes("c", {"n1"}, std::nullopt); }},
      {"speaker names", [&] { store->setSpeakerNames("c", {"Bo"}, std::nullopt); }},
      {"boosted phrases", [&] { store->setBoostedPhrases({"Other"}, std::nullopt); }},
  };
  for (const auto& [name, write] : writes) {
    SCOPED_TRACE(name);
    try {
      write();
      ADD_FAILURE();
    } catch (const ConversationStoreError& error) {
      EXPECT_EQ(error.message(), "Conversation memory rejected an invalid state transition.");
    }
    // After each refused write, every table and both searches must match the first snapshot, so
    // the earlier revision insert and index delete were undone with it.
    EXPECT_EQ(snapshot(), before);
  }
  // Only refuse_row is dropped; refuse_state still blocks boosted phrases. The integrity check
  // confirms the full-text index still agrees with its stored content after all the rollbacks.
  db.execute("DROP TRIGGER refuse_row");
  EXPECT_NO_THROW(db.execute("INSERT INTO conversation_fts(conversation_fts, rank) VALUES ('integrity-check', 1)"));
  EXPECT_EQ(store->addAgentNotes("c", {"Badger"}, std::nullopt, std::nullopt), 2);
}

// Runs `work` in a child process with a store of its own; the child reports by exit status.
pid_t spawnWriter(const std::function<void(ConversationStore&)>& work) {
  pid_t pid = fork();
  // The parent returns fork's result at once; only the child goes on to run work.
  if (pid != 0) return pid;
  int status = 0;
  try {
    auto store = ConversationStore::open(std::nullopt, false);
    work(*store);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "writer %d failed: %s\n", getpid(), error.what());
    status = 1;
  }
  // _exit skips atexit handlers and static destructors, so the child never runs the parent's
  // test-framework teardown. Status 0 means work finished, and 1 means it threw.
  _exit(status);
}

TEST(RevisionsTest, WritersInTwoProcessesTakeConsecutiveRevisionsAndLoseNothing) {
  test::TempHome home;
  {
    // The store is closed at the end of this block, before any fork.
    auto store = ConversationStore::open(std::nullopt, false);
    makeStopped(*store, "c");
  }
  // No connection is open across the fork: SQLite's per-process lock bookkeeping must not be
  // shared between parent and child.
  constexpr int kWrites = 25;
  // The writers meet before every write, over a pipe each way, so each write really collides
  // with the other's; left alone, one writer would hold the lock for its whole run while the
  // other waits, and on a loaded machine that run can outlast the busy timeout.
  int toLeft[2];
  int toRight[2];
  ASSERT_EQ(pipe(toLeft), 0);
  ASSERT_EQ(pipe(toRight), 0);
  // Left writes its token into toRight and reads from toLeft, and right does the reverse, so each
  // meet sends one token and waits for the other's.
  struct Writer {
    const char* name;
    int signal;  // write end towards the other writer
    int wait;    // read end from the other writer
    // The two ends this writer does not use; they are closed in the child.
    int unused[2];
  };
  const Writer writers[] = {{"left", toRight[1], toLeft[0], {toLeft[1], toRight[0]}},
                            {"right", toLeft[1], toRight[0], {toRight[1], toLeft[0]}}};
  std::vector<pid_t> children;
  for (const Writer& writer : writers) {
    children.push_back(spawnWriter([writer](ConversationStore& store) {
      // Without these ends a writer would not see the pipe close when the other one dies.
      close(writer.unused[0]);
      close(writer.unused[1]);
      const auto meet = [&] {
        char token = 0;
        // Both writers write before they read, so neither blocks on the write and both leave each
        // meet together. A failed write or read means the other side closed its end, and the
        // thrown error becomes exit status 1.
        if (write(writer.signal, &token, 1) != 1 || read(writer.wait, &token, 1) != 1) {
          throw std::runtime_error("the other writer is gone");
        }
      };
      for (int i = 0; i < kWrites; ++i) {
        const std::string tag = std::string(writer.name) + " " + std::to_string(i);
        meet();
        // Each round makes one change to each history, each right after a meet, so both processes
        // contend for the write lock at the same moment.
        store.addAgentNotes("c", {"note " + tag}, std::nullopt, std::string(writer.name));
        meet();
        store.setSpeakerNames("c", {"speaker " + tag}, std::nullopt);
        meet();
        store.setBoostedPhrases({"phrase " + tag}, std::nullopt);
      }
    }));
  }
  // The parent closes all four ends, so only the children hold them and a child's exit closes its
  // side fully.
  for (int end : {toLeft[0], toLeft[1], toRight[0], toRight[1]}) close(end);
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child that threw for any reason, a busy error included, exits with 1 and fails the test
    // here.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  // The store is opened read-only for checking.
  auto store = ConversationStore::open(std::nullopt, true);
  std::vector<std::int64_t> expected;
  // Two writers making 25 changes each must leave revisions 50 down to 1 in every history, with
  // none skipped or repeated; 50 fits in one page of 100.
  for (std::int64_t i = 2 * kWrites; i >= 1; --i) expected.push_back(i);
  EXPECT_EQ(numbers(store->agentNoteRevisions("c", 100, std::nullopt)), (Page{expected, false}));
  EXPECT_EQ(numbers(store->speakerNameRevisions("c", 100, std::nullopt)), (Page{expected, false}));
  EXPECT_EQ(numbers(store->boostedPhraseRevisions(100, std::nullopt)), (Page{expected, false}));

  std::set<std::string> notes, ids;
  for (const AgentNote& note : store->agentNotes("c")) {
    notes.insert(note.text);
    ids.insert(note.id);
  }
  // 50 distinct texts and 50 distinct ids show that no add overwrote another's note. Each writer's
  // last note, round 24, must be present.
  EXPECT_EQ(notes.size(), static_cast<std::size_t>(2 * kWrites));
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(2 * kWrites));
  EXPECT_TRUE(notes.contains("note left 24") && notes.contains("note right 24"));
}

}  // namespace
}  // namespace tavro::memory
