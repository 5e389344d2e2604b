/*
 * Runs the annotation tool handlers for boosted phrases, agent notes, speaker names and their
 * histories against a ConversationStore in a temporary home. A handler takes a ToolCall with JSON
 * arguments, the store, an optional client name, the server version and a cancellation hook. It
 * returns a ToolExecution holding one text item, matching structured content, and result and
 * character counts. Argument faults and store refusals arrive as thrown ConversationStoreError.
 * The tests fix the order of argument checks, that outputs echo what the store kept, that
 * unchanged writes add no revision, newest-first paging and recorded authors.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TavroMCP/tools/ToolHandlers.h"
#include "memory/ConversationStore.h"
#include "platform/Json.h"
#include "platform/TimeFormat.h"
#include "platform/UnicodeText.h"
#include "tests/support/TempHome.h"

namespace tavro::tools {
namespace {

using memory::ConversationStoreError;
using memory::InvalidArgumentReason;
using platform::Json;

// Base time for conversation events; finalising and finishing are placed after it, so the
// conversation moves forward.
constexpr memory::TimePoint kStart = 1'700'000'000'000;
// The client name recorded as author on revisions and notes when a test passes it to run.
const std::string kClient = "claude-code 1.0.3";
// Passed as the server version in every call.
const std::string kServerVersion = "0.1.0 (7)";

// A real encrypted store, opened read-write, in a fresh temporary home for each test.
class AnnotationToolsTest : public ::testing::Test {
 protected:
  // Opened for each test after home_ exists, so each test starts from an empty store.
  void SetUp() override { store_ = memory::ConversationStore::open(std::nullopt, false); }

  // A conversation that has stopped (ready).
  void makeStopped(const std::string& id) {
    // Starting, finalising with a transcript and then finishing puts the conversation in the
    // stopped state that note and name writes require.
    store_->startConversation(id, kStart, "microphone", {});
    store_->markFinalizing(id, kStart + 60'000, "We planned the launch.", {});
    store_->finishConversation(id, std::nullopt, kStart + 61'000);
  }
  // Only started, so it stays recording and writes to it are refused.
  void makeRecording(const std::string& id) { store_->startConversation(id, kStart, "microphone", {}); }

  // Runs `handler` and returns the whole execution after checking that its text and structured
  // content carry the same JSON.
  ToolExecution run(ToolHandler handler, const Json& arguments, std::optional<std::string> client = std::nullopt) {
    // The client name is optional; calls without one show null authors in the outputs.
    const ToolCall call{.arguments = arguments, .store = store_.get(), .clientName = std::move(client),
                        .serverVersion = kServerVersion, .isCancelled = {}};
    // A handler that throws skips every check below and goes straight to the catch in
    // expectInvalid or expectStoreError.
    ToolExecution execution = handler(call);
    const Json& result = execution.result;
    // A successful call carries no isError key.
    EXPECT_FALSE(result.contains("isError"));
    EXPECT_EQ(result.at("content").size(), 1u);
    const std::string text = result.at("content").at(0).at("text").get<std::string>();
    // The text must parse to the same JSON as structuredContent, though their bytes can differ, as
    // the escaped slash in the word boosting test shows.
    EXPECT_EQ(platform::parseJSON(text), result.at("structuredContent"));
    // The character count is taken in Unicode scalars of the text, so a multibyte character counts
    // once.
    EXPECT_EQ(execution.responseCharacterCount, static_cast<std::int64_t>(platform::scalarCount(text)));
    // None of these tools attaches a conversation to the execution.
    EXPECT_FALSE(execution.conversation.has_value());
    return execution;
  }
  // The structured content of a successful call.
  Json output(ToolHandler handler, const Json& arguments, std::optional<std::string> client = std::nullopt) {
    // Returns only the structured content, after run's checks.
    return run(handler, arguments, std::move(client)).result.at("structuredContent");
  }

  void expectInvalid(ToolHandler handler, const Json& arguments, InvalidArgumentReason reason,
                     const std::string& message) {
    try {
      // If no exception arrives, the failure names the expected message and the arguments.
      run(handler, arguments, kClient);
      ADD_FAILURE() << "expected " << message << " for " << arguments.dump();
    } catch (const ConversationStoreError& error) {
      // The error must be an invalid-arguments case with the exact reason and message, so a
      // reworded message fails here.
      EXPECT_EQ(error.errorCase(), ConversationStoreError::Case::invalidArguments) << error.what();
      EXPECT_EQ(error.reason(), reason) << arguments.dump();
      EXPECT_EQ(error.message(), message) << arguments.dump();
    }
  }
  void expectStoreError(ToolHandler handler, const Json& arguments, ConversationStoreError::Case errorCase) {
    // Used for refusals such as an unknown conversation, which carry a case other than
    // invalidArguments; only that case is compared.
    try {
      run(handler, arguments, kClient);
      ADD_FAILURE() << "expected a store error for " << arguments.dump();
    } catch (const ConversationStoreError& error) {
      EXPECT_EQ(error.errorCase(), errorCase) << error.what();
    }
  }

  // Collects one key from each note object and writes "null" for JSON null, so the optional kind
  // and client can be compared as plain string vectors.
  static std::vector<std::string> field(const Json& notes, const std::string& key) {
    std::vector<std::string> values;
    for (const Json& note : notes) values.push_back(note.at(key).is_null() ? "null" : note.at(key).get<std::string>());
    return values;
  }

  test::TempHome home_;
  // Declared after home_, so it is destroyed first, while the temporary home still exists.
  std::unique_ptr<memory::ConversationStore> store_;
};

// --- Argument checks shared by every tool ---

struct UnknownKeyCase {
  // tool labels the case in SCOPED_TRACE; message is the exact expected text.
  const char* tool;
  ToolHandler handler;
  Json arguments;
  const char* message;
};

// The message lists the unknown keys and then the accepted keys, each in alphabetical order, as in
// "kinds, text" and "conversation_id, kind, notes".
TEST_F(AnnotationToolsTest, UnknownKeysWinOverEveryOtherArgumentError) {
  makeStopped("c1");
  // Every case also carries a missing or mistyped argument, which must not be the one reported.
  const std::vector<UnknownKeyCase> cases = {
      {"get_boosted_phrases", getBoostedPhrases, {{"limit", 5}},
       "Unknown field limit. This tool accepts: none."},
      {"set_boosted_phrases", setBoostedPhrases, {{"phrases", {"a"}}},
       "Unknown field phrases. This tool accepts: boosted_phrases."},
      {"set_agent_notes", setAgentNotes, {{"conversation_id", 1}, {"notes", {"a"}}},
       "Unknown field notes. This tool accepts: agent_notes, conversation_id."},
      {"add_agent_notes", addAgentNotes, {{"conversation_id", "c1"}, {"notes", 7}, {"text", "x"}, {"kinds", "x"}},
       "Unknown field kinds, text. This tool accepts: conversation_id, kind, notes."},
      {"remove_agent_notes", removeAgentNotes, {{"conversation_id", "c1"}, {"ids", {"n1"}}},
       "Unknown field ids. This tool accepts: conversation_id, note_ids."},
      {"set_speaker_names", setSpeakerNames, {{"conversation_id", "c1"}, {"names", {"Ann"}}},
       "Unknown field names. This tool accepts: conversation_id, speaker_names."},
      {"get_agent_notes_history", getAgentNotesHistory, {{"limit", "x"}, {"cursor", "abc"}},
       "Unknown field cursor. This tool accepts: before_revision, conversation_id, limit."},
      {"get_speaker_names_history", getSpeakerNamesHistory, {{"conversation_id", "c1"}, {"before", 2}},
       "Unknown field before. This tool accepts: before_revision, conversation_id, limit."},
      {"get_boosted_phrases_history", getBoostedPhrasesHistory, {{"limit", 0}, {"conversation_id", "c1"}},
       "Unknown field conversation_id. This tool accepts: before_revision, limit."},
  };
  for (const UnknownKeyCase& c : cases) {
    SCOPED_TRACE(c.tool);
    expectInvalid(c.handler, c.arguments, InvalidArgumentReason::unknownField, c.message);
  }
  // No failed call left notes or phrases behind.
  EXPECT_TRUE(store_->agentNotes("c1").empty());
  EXPECT_TRUE(store_->boostedPhrases().empty());
}

struct ArgumentCase {
  ToolHandler handler;
  Json arguments;
  InvalidArgumentReason reason;
  const char* message;
};

// Arguments are checked in a fixed order and only the first fault is reported. A top-level value
// of the wrong JSON kind is reported as missing: a string for boosted_phrases, a number for
// conversation_id, an object for note_ids. A list with one bad element is a wrong type instead,
// and kind is matched with exact letter case.
TEST_F(AnnotationToolsTest, ArgumentsAreReadInOrderAndTheFirstFailureIsReported) {
  makeStopped("c1");
  using enum InvalidArgumentReason;
  const std::vector<ArgumentCase> cases = {
      {setBoostedPhrases, Json::object(), missingField, "boosted_phrases is required."},
      {setBoostedPhrases, {{"boosted_phrases", "Tavro"}}, missingField, "boosted_phrases is required."},
      {setBoostedPhrases, {{"boosted_phrases", {"Tavro", 1}}}, wrongType, "boosted_phrases must be an array of strings."},
      // conversation_id is read before the list, whatever is wrong with the list.
      {setAgentNotes, {{"agent_notes", 5}}, missingField, "conversation_id is required."},
      {setAgentNotes, {{"conversation_id", 12}, {"agent_notes", {"x"}}}, missingField, "conversation_id is required."},
      {setAgentNotes, {{"conversation_id", "c1"}}, missingField, "agent_notes is required."},
      {setAgentNotes, {{"conversation_id", "c1"}, {"agent_notes", "x"}}, missingField, "agent_notes is required."},
      {setAgentNotes, {{"conversation_id", "c1"}, {"agent_notes", {"ok", 5}}}, wrongType,
       "agent_notes must be an array of strings or of {text, id, kind} objects."},
      {setAgentNotes, {{"conversation_id", "c1"}, {"agent_notes", {{{"text", "t"}, {"colour", "red"}}}}}, unknownField,
       "Unknown agent_notes field colour."},
      {setAgentNotes, {{"conversation_id", "c1"}, {"agent_notes", {{{"id", "a"}}}}}, missingField,
       "Each agent note needs a text field."},
      {setAgentNotes, {{"conversation_id", "c1"}, {"agent_notes", {{{"text", "t"}, {"kind", "note"}}}}}, wrongType,
       "kind must be one of summary, decision, action_item, question."},
      {addAgentNotes, {{"conversation_id", "c1"}}, missingField, "notes is required."},
      {addAgentNotes, {{"conversation_id", "c1"}, {"notes", {1}}, {"kind", "nope"}}, wrongType,
       "notes must be an array of strings."},
      {addAgentNotes, {{"conversation_id", "c1"}, {"notes", {"x"}}, {"kind", "Summary"}}, wrongType,
       "kind must be one of summary, decision, action_item, question."},
      {removeAgentNotes, {{"conversation_id", "c1"}, {"note_ids", Json::object()}}, missingField, "note_ids is required."},
      {removeAgentNotes, {{"conversation_id", "c1"}, {"note_ids", {"n1", nullptr}}}, wrongType,
       "note_ids must be an array of strings."},
      {setSpeakerNames, {{"speaker_names", {"Ann"}}}, missingField, "conversation_id is required."},
      {setSpeakerNames, {{"conversation_id", "c1"}, {"speaker_names", {true}}}, wrongType,
       "speaker_names must be an array of strings."},
      {getAgentNotesHistory, {{"limit", 0}}, missingField, "conversation_id is required."},
      // A type error in a later argument wins over the store's range check of an earlier one.
      {getAgentNotesHistory, {{"conversation_id", "c1"}, {"limit", 0}, {"before_revision", "2"}}, wrongType,
       "before_revision must be an integer."},
      {getSpeakerNamesHistory, {{"conversation_id", "c1"}, {"limit", 2.5}}, wrongType, "limit must be an integer."},
      {getBoostedPhrasesHistory, {{"limit", nullptr}}, wrongType, "limit must be an integer."},
      {getBoostedPhrasesHistory, {{"before_revision", true}}, wrongType, "before_revision must be an integer."},
  };
  // Each row goes through expectInvalid, so both the reason and the exact message must match.
  for (const ArgumentCase& c : cases) expectInvalid(c.handler, c.arguments, c.reason, c.message);
  // None of the refused calls saved a note.
  EXPECT_TRUE(store_->agentNotes("c1").empty());
}

// --- Word boosting ---

TEST_F(AnnotationToolsTest, WordBoostingListIsReadAndWrittenAsStored) {
  // With nothing stored, the list is present and empty.
  const Json empty = output(getBoostedPhrases, Json::object());
  EXPECT_EQ(empty, Json::parse(R"({"boosted_phrases":[]})"));

  // The output shows the list as the store kept it (trimmed, de-duplicated), not as sent.
  const ToolExecution set =
      run(setBoostedPhrases, {{"boosted_phrases", {" Kubernetes ", "kubernetes", "", "Anthropic/Claude"}}}, kClient);
  EXPECT_EQ(set.result.at("structuredContent"), Json::parse(R"({"boosted_phrases":["Kubernetes","Anthropic/Claude"]})"));
  // resultCount is the number of phrases returned.
  EXPECT_EQ(set.resultCount, 2);
  // The text form escapes the slash as \/, while the structured content keeps a plain slash; both
  // parse to the same JSON.
  EXPECT_EQ(set.result.at("content").at(0).at("text"), R"({"boosted_phrases":["Kubernetes","Anthropic\/Claude"]})");

  const ToolExecution get = run(getBoostedPhrases, Json::object());
  EXPECT_EQ(get.result.at("structuredContent"), set.result.at("structuredContent"));
  EXPECT_EQ(get.resultCount, 2);

  // The same list again writes no revision; an empty list clears it and does write one.
  output(setBoostedPhrases, {{"boosted_phrases", {"Kubernetes", "Anthropic/Claude"}}}, kClient);
  // Still one revision: the repeat of the stored list wrote nothing.
  EXPECT_EQ(store_->boostedPhraseRevisions(100, std::nullopt).revisions.size(), 1u);
  EXPECT_EQ(output(setBoostedPhrases, {{"boosted_phrases", Json::array()}}), Json::parse(R"({"boosted_phrases":[]})"));
  const auto history = store_->boostedPhraseRevisions(100, std::nullopt);
  ASSERT_EQ(history.revisions.size(), 2u);
  // History is newest first: the clearing call, made without a client, has no author; the first
  // write has kClient.
  EXPECT_EQ(history.revisions[0].client, std::nullopt);
  EXPECT_EQ(history.revisions[1].client, kClient);
}

TEST_F(AnnotationToolsTest, WordBoostingHistoryPagesNewestFirst) {
  // Writes 21 revisions directly to the store; odd ones carry kClient and even ones carry no
  // author.
  for (int i = 1; i <= 21; ++i) store_->setBoostedPhrases({"phrase " + std::to_string(i)}, i % 2 ? kClient : std::optional<std::string>{});

  // Without limit: the 20 newest.
  const ToolExecution page = run(getBoostedPhrasesHistory, Json::object());
  const Json& body = page.result.at("structuredContent");
  // The page stops at 20, and has_more is true because one older revision is left out.
  EXPECT_EQ(page.resultCount, 20);
  // The top-level list is the current phrases, kept apart from the revisions.
  EXPECT_EQ(body.at("boosted_phrases"), Json::array({"phrase 21"}));
  EXPECT_EQ(body.at("has_more"), true);
  ASSERT_EQ(body.at("revisions").size(), 20u);
  const Json& newest = body.at("revisions").at(0);
  // A revision object has exactly four keys: revision, client, boosted_phrases and created_at, a
  // UTC time ending in Z.
  EXPECT_EQ(newest.size(), 4u);
  EXPECT_EQ(newest.at("revision"), 21);
  EXPECT_EQ(newest.at("client"), kClient);
  EXPECT_EQ(newest.at("boosted_phrases"), Json::array({"phrase 21"}));
  EXPECT_TRUE(newest.at("created_at").get<std::string>().ends_with("Z"));
  // Revision 20 was written without a client, so its client is JSON null rather than missing.
  EXPECT_EQ(body.at("revisions").at(1).at("client"), nullptr);

  // before_revision is exclusive: below 3 only revisions 2 and 1 exist, so the limit of 5 is not
  // reached and has_more is false.
  const Json older = output(getBoostedPhrasesHistory, {{"limit", 5}, {"before_revision", 3}});
  EXPECT_EQ(older.at("has_more"), false);
  ASSERT_EQ(older.at("revisions").size(), 2u);
  EXPECT_EQ(older.at("revisions").at(0).at("boosted_phrases"), Json::array({"phrase 2"}));
  EXPECT_EQ(older.at("revisions").at(1).at("revision"), 1);

  // limit must lie between 1 and 100, and before_revision must be at least 1; both are range
  // faults rather than type faults.
  expectInvalid(getBoostedPhrasesHistory, {{"limit", 0}}, InvalidArgumentReason::outOfRange,
                "limit must be between 1 and 100.");
  expectInvalid(getBoostedPhrasesHistory, {{"before_revision", 0}}, InvalidArgumentReason::outOfRange,
                "before_revision must be positive.");
}

// --- Agent notes ---

TEST_F(AnnotationToolsTest, SetAgentNotesSavesDraftsAndReturnsTheSavedNotes) {
  makeStopped("c1");
  // The list mixes plain strings and objects. The last string repeats the first once trimmed and
  // with letter case ignored. The object with a numeric id gets a generated id, and a null kind
  // stays null.
  const ToolExecution set = run(setAgentNotes,
                                {{"conversation_id", "c1"},
                                 {"agent_notes",
                                  {" Ship on Friday ", {{"text", "Ask Dana"}, {"id", "dana"}, {"kind", "action_item"}},
                                   {{"text", "Budget?"}, {"id", 7}, {"kind", nullptr}}, "ship on friday"}}},
                                kClient);
  const Json& body = set.result.at("structuredContent");
  // Three notes are kept from four entries, and this first save makes revision 1.
  EXPECT_EQ(set.resultCount, 3);
  EXPECT_EQ(body.at("revision"), 1);
  EXPECT_EQ(body.at("note_count"), 3);
  // Ids, times and trimmed texts come from the store's saved notes.
  EXPECT_EQ(field(body.at("agent_notes"), "id"), (std::vector<std::string>{"n1", "dana", "n2"}));
  EXPECT_EQ(field(body.at("agent_notes"), "text"), (std::vector<std::string>{"Ship on Friday", "Ask Dana", "Budget?"}));
  EXPECT_EQ(field(body.at("agent_notes"), "kind"), (std::vector<std::string>{"null", "action_item", "null"}));
  // Every note takes the calling client as author, including the ones sent as plain strings.
  EXPECT_EQ(field(body.at("agent_notes"), "client"), (std::vector<std::string>{kClient, kClient, kClient}));
  const auto saved = store_->agentNotes("c1");
  ASSERT_EQ(saved.size(), 3u);
  // A note object has five keys: id, text, kind, client and created_at.
  EXPECT_EQ(body.at("agent_notes").at(0).size(), 5u);
  // created_at is the stored creation time in ISO 8601 with milliseconds.
  EXPECT_EQ(body.at("agent_notes").at(2).at("created_at"), platform::iso8601Milliseconds(saved[2].createdAt));

  // Saving the same notes again (by id and text) changes nothing: the latest revision comes back.
  const Json again = output(setAgentNotes,
                            {{"conversation_id", "c1"},
                             {"agent_notes",
                              {{{"id", "n1"}, {"text", "Ship on Friday"}},
                               {{"id", "dana"}, {"text", "Ask Dana"}, {"kind", "action_item"}},
                               {{"id", "n2"}, {"text", "Budget?"}}}}},
                            "other-client 2");
  // The repeat matches on id and text, so even under another client name it returns the first
  // revision unchanged, authors included.
  EXPECT_EQ(again, body);
  // No second revision was written.
  EXPECT_EQ(store_->agentNoteRevisions("c1", 100, std::nullopt).revisions.size(), 1u);

  // An empty list clears the notes.
  const ToolExecution cleared = run(setAgentNotes, {{"conversation_id", "c1"}, {"agent_notes", Json::array()}});
  // Clearing is a change, so it writes revision 2 and returns an empty list.
  EXPECT_EQ(cleared.result.at("structuredContent"), Json::parse(R"({"agent_notes":[],"note_count":0,"revision":2})"));
  EXPECT_EQ(cleared.resultCount, 0);
}

TEST_F(AnnotationToolsTest, AddAgentNotesAppendsWithOneKindAndTheClientAsAuthor) {
  makeStopped("c1");
  // Called without a client, so the note's client is null.
  const Json first = output(addAgentNotes, {{"conversation_id", "c1"}, {"notes", {"Alpha"}}, {"kind", nullptr}});
  EXPECT_EQ(field(first.at("agent_notes"), "kind"), (std::vector<std::string>{"null"}));
  EXPECT_EQ(field(first.at("agent_notes"), "client"), (std::vector<std::string>{"null"}));
  EXPECT_EQ(first.at("revision"), 1);

  // The padded lowercase alpha matches the existing note once trimmed and with letter case
  // ignored, so only the other two are added, both with the single kind given for the call.
  const ToolExecution second =
      run(addAgentNotes, {{"conversation_id", "c1"}, {"notes", {"Beta", " alpha ", "Gamma"}}, {"kind", "decision"}},
          kClient);
  const Json& body = second.result.at("structuredContent");
  EXPECT_EQ(second.resultCount, 3);
  EXPECT_EQ(body.at("revision"), 2);
  EXPECT_EQ(body.at("note_count"), 3);
  EXPECT_EQ(field(body.at("agent_notes"), "text"), (std::vector<std::string>{"Alpha", "Beta", "Gamma"}));
  EXPECT_EQ(field(body.at("agent_notes"), "kind"), (std::vector<std::string>{"null", "decision", "decision"}));
  // The first note had no author and takes this one when it is kept.
  EXPECT_EQ(field(body.at("agent_notes"), "client"), (std::vector<std::string>{kClient, kClient, kClient}));
  // Generated ids continue after the existing n1.
  EXPECT_EQ(field(body.at("agent_notes"), "id"), (std::vector<std::string>{"n1", "n2", "n3"}));
}

TEST_F(AnnotationToolsTest, RemoveAgentNotesDropsByIdAndRefusesUnknownIds) {
  makeStopped("c1");
  // Adds three notes as revision 1, with no kind and no author; they get ids n1 to n3.
  store_->addAgentNotes("c1", {"Alpha", "Beta", "Gamma"}, std::nullopt, std::nullopt);

  // One unknown id refuses the whole call, so n2 stays as well.
  expectInvalid(removeAgentNotes, {{"conversation_id", "c1"}, {"note_ids", {"n2", "zz"}}},
                InvalidArgumentReason::unknownNoteID, "This conversation has no note with id zz.");
  EXPECT_EQ(store_->agentNotes("c1").size(), 3u);

  // A repeated id is accepted and removes the note once.
  const ToolExecution removed = run(removeAgentNotes, {{"conversation_id", "c1"}, {"note_ids", {"n2", "n2"}}}, kClient);
  const Json& body = removed.result.at("structuredContent");
  // resultCount is the number of notes left, here two.
  EXPECT_EQ(removed.resultCount, 2);
  EXPECT_EQ(body.at("revision"), 2);
  EXPECT_EQ(field(body.at("agent_notes"), "id"), (std::vector<std::string>{"n1", "n3"}));
  // A limit of 1 returns only the newest revision, the one this call wrote with kClient.
  const auto history = store_->agentNoteRevisions("c1", 1, std::nullopt);
  ASSERT_EQ(history.revisions.size(), 1u);
  EXPECT_EQ(history.revisions[0].client, kClient);
}

TEST_F(AnnotationToolsTest, NoteAndNameWritesPassTheStoresRefusalsThrough) {
  makeRecording("live");
  // An unknown conversation is a conversationNotFound error, not an argument fault.
  expectStoreError(addAgentNotes, {{"conversation_id", "missing"}, {"notes", {"x"}}},
                   ConversationStoreError::Case::conversationNotFound);
  expectInvalid(addAgentNotes, {{"conversation_id", "live"}, {"notes", {"x"}}}, InvalidArgumentReason::notStopped,
                "Agent notes can only be saved on a conversation that has stopped.");
  // The stopped-state check comes before the id check: the same bad id is reported as such only
  // once the conversation has stopped, further down.
  expectInvalid(setAgentNotes, {{"conversation_id", "live"}, {"agent_notes", {{{"text", "x"}, {"id", "bad id"}}}}},
                InvalidArgumentReason::notStopped, "Agent notes can only be saved on a conversation that has stopped.");
  expectInvalid(setSpeakerNames, {{"conversation_id", "live"}, {"speaker_names", {"Ann"}}},
                InvalidArgumentReason::notStopped, "Speaker names can only be saved on a conversation that has stopped.");
  makeStopped("c1");
  // A space is outside the allowed id characters.
  expectInvalid(setAgentNotes, {{"conversation_id", "c1"}, {"agent_notes", {{{"text", "x"}, {"id", "bad id"}}}}},
                InvalidArgumentReason::badNoteID, "A note id must be 1 to 64 letters, digits, dashes, or underscores.");
  // Two notes given the same id refuse the whole list.
  expectInvalid(setAgentNotes,
                {{"conversation_id", "c1"}, {"agent_notes", {{{"text", "x"}, {"id", "a"}}, {{"text", "y"}, {"id", "a"}}}}},
                InvalidArgumentReason::duplicateNoteID, "Two notes were given the same id a.");
  // No refused write saved anything.
  EXPECT_TRUE(store_->agentNotes("c1").empty());
}

TEST_F(AnnotationToolsTest, AgentNotesHistoryListsEachRevisionsNotes) {
  makeStopped("c1");
  // A stopped conversation with no notes gives empty lists, status ready and
  // potentially_incomplete false.
  EXPECT_EQ(output(getAgentNotesHistory, {{"conversation_id", "c1"}}),
            Json::parse(R"({"agent_notes":[],"conversation_id":"c1","has_more":false,"potentially_incomplete":false,)"
                        R"("revisions":[],"status":"ready"})"));
  store_->addAgentNotes("c1", {"Alpha"}, memory::AgentNoteKind::summary, kClient);
  store_->addAgentNotes("c1", {"Beta"}, std::nullopt, std::nullopt);

  // limit 1 returns only revision 2 and sets has_more for revision 1; the top-level agent_notes
  // are the current notes, not that revision's.
  const ToolExecution page = run(getAgentNotesHistory, {{"conversation_id", "c1"}, {"limit", 1}});
  const Json& body = page.result.at("structuredContent");
  EXPECT_EQ(page.resultCount, 1);
  EXPECT_EQ(body.at("has_more"), true);
  EXPECT_EQ(field(body.at("agent_notes"), "text"), (std::vector<std::string>{"Alpha", "Beta"}));
  ASSERT_EQ(body.at("revisions").size(), 1u);
  const Json& revision = body.at("revisions").at(0);
  EXPECT_EQ(revision.size(), 4u);
  EXPECT_EQ(revision.at("revision"), 2);
  // The revision's client is the caller of the second add, who passed none, while kClient stays on
  // the first note.
  EXPECT_EQ(revision.at("client"), nullptr);
  // A revision holds full note objects, each with its own author and kind.
  EXPECT_EQ(field(revision.at("agent_notes"), "text"), (std::vector<std::string>{"Alpha", "Beta"}));
  EXPECT_EQ(field(revision.at("agent_notes"), "kind"), (std::vector<std::string>{"summary", "null"}));
  EXPECT_EQ(field(revision.at("agent_notes"), "client"), (std::vector<std::string>{kClient, "null"}));
  EXPECT_EQ(revision.at("agent_notes").at(0).size(), 5u);

  // before_revision 2 pages back to revision 1, which held only the first note and had kClient as
  // author.
  const Json first = output(getAgentNotesHistory, {{"conversation_id", "c1"}, {"before_revision", 2}});
  ASSERT_EQ(first.at("revisions").size(), 1u);
  EXPECT_EQ(first.at("revisions").at(0).at("client"), kClient);
  EXPECT_EQ(field(first.at("revisions").at(0).at("agent_notes"), "text"), (std::vector<std::string>{"Alpha"}));

  // The store looks up the conversation before it range-checks limit, so the unknown id is
  // reported instead of limit 0.
  expectStoreError(getAgentNotesHistory, {{"conversation_id", "nope"}, {"limit", 0}},
                   ConversationStoreError::Case::conversationNotFound);
  // 101 is one past the upper bound.
  expectInvalid(getAgentNotesHistory, {{"conversation_id", "c1"}, {"limit", 101}}, InvalidArgumentReason::outOfRange,
                "limit must be between 1 and 100.");
}

// --- Speaker names ---

TEST_F(AnnotationToolsTest, SetSpeakerNamesReturnsTheNormalisedNames) {
  makeStopped("c1");
  // The store trims the names, drops the empty one, and drops the lowercase repeat of the first
  // name, keeping the first spelling.
  const ToolExecution set =
      run(setSpeakerNames, {{"conversation_id", "c1"}, {"speaker_names", {" Ann ", "ann", "Bo", ""}}}, kClient);
  EXPECT_EQ(set.result.at("structuredContent"), Json::parse(R"({"speaker_names":["Ann","Bo"]})"));
  // resultCount counts the names returned.
  EXPECT_EQ(set.resultCount, 2);

  // Unchanged names write no revision; the output is the same.
  EXPECT_EQ(output(setSpeakerNames, {{"conversation_id", "c1"}, {"speaker_names", {"Ann", "Bo"}}}),
            set.result.at("structuredContent"));
  // Only the first write made a revision, with kClient as author.
  const auto history = store_->speakerNameRevisions("c1", 100, std::nullopt);
  ASSERT_EQ(history.revisions.size(), 1u);
  EXPECT_EQ(history.revisions[0].client, kClient);

  // An empty list clears the names.
  EXPECT_EQ(output(setSpeakerNames, {{"conversation_id", "c1"}, {"speaker_names", Json::array()}}),
            Json::parse(R"({"speaker_names":[]})"));
  // An unknown conversation surfaces as a store error, not an argument fault.
  expectStoreError(setSpeakerNames, {{"conversation_id", "nope"}, {"speaker_names", {"Ann"}}},
                   ConversationStoreError::Case::conversationNotFound);
}

TEST_F(AnnotationToolsTest, SpeakerNamesHistoryCarriesNamesUnderTheirKey) {
  makeStopped("c1");
  store_->setSpeakerNames("c1", {"Ann"}, kClient);
  store_->setSpeakerNames("c1", {"Ann", "Bo"}, std::nullopt);
  // Without limit both revisions come back, newest first.
  const ToolExecution page = run(getSpeakerNamesHistory, {{"conversation_id", "c1"}});
  EXPECT_EQ(page.resultCount, 2);
  const Json& body = page.result.at("structuredContent");
  // The top-level list is the current names.
  EXPECT_EQ(body.at("speaker_names"), Json::array({"Ann", "Bo"}));
  EXPECT_EQ(body.at("has_more"), false);
  ASSERT_EQ(body.at("revisions").size(), 2u);
  EXPECT_EQ(body.at("revisions").at(0).at("speaker_names"), Json::array({"Ann", "Bo"}));
  EXPECT_EQ(body.at("revisions").at(1).at("speaker_names"), Json::array({"Ann"}));
  EXPECT_EQ(body.at("revisions").at(1).at("client"), kClient);
  // A revision has four keys, with its list under speaker_names.
  EXPECT_EQ(body.at("revisions").at(1).size(), 4u);

  makeRecording("live");
  // For a conversation still recording, history reports that status and marks the result
  // potentially incomplete, with no revisions yet.
  const Json recording = output(getSpeakerNamesHistory, {{"conversation_id", "live"}});
  EXPECT_EQ(recording.at("status"), "recording");
  EXPECT_EQ(recording.at("potentially_incomplete"), true);
  EXPECT_EQ(recording.at("revisions"), Json::array());
}

}  // namespace
}  // namespace tavro::tools
