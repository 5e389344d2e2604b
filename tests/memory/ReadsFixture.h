/*
 * Seeds a store with rows for read tests by writing SQL straight into its tables rather than
 * through the store's own write methods. SetUp opens the store that every helper writes through.
 * add builds numbered agent notes, inserts the conversation row, reads back its row_id and, when
 * asked, adds a full-text row under that id. addAnnotation and addLiveLine attach further rows to
 * that row_id, and expectStoreError with invalid compares a thrown store error against an exact
 * expected one.
 */
#pragma once

// Rows for the read tests, written with SQL exactly as the store's writers leave them: the
// conversation row, its full-text entry (body and the notes' texts as a JSON list), annotations
// and live lines.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "memory/ColumnCodecs.h"
#include "memory/ConversationStore.h"
#include "platform/UnicodeText.h"
#include "tests/memory/StoreFixture.h"

namespace tavro::test {

class ReadsFixture : public StoreFixture {
 protected:
  // By default this is a stopped conversation with status "ready" that lasted 60,000 ms, with no
  // body and no notes; tests override only the fields they check.
  struct Conversation {
    std::string id;
    std::int64_t startedAtMS = 1'700'000'000'000;
    std::optional<std::int64_t> endedAtMS = 1'700'000'060'000;
    std::string status = "ready";
    std::string body;
    std::int64_t bodyRevision = 1;
    std::vector<std::string> notes = {};  // agent-note texts, ids n1, n2, ...
    std::string boostedPhrasesJSON = "[]";
    std::optional<std::int64_t> nearEndSpeakers = std::nullopt;
    std::optional<std::int64_t> farEndSpeakers = std::nullopt;
    // Recording conversations are not in the index until they stop.
    bool indexed = true;
  };

  void SetUp() override { writer_ = openStore(); }

  // Inserts the row (and its index entry when `indexed` and it has text); returns its row_id.
  std::int64_t add(const Conversation& conversation) {
    // Each note text becomes an AgentNote whose id is "n" plus its 1-based position and whose
    // createdAt is the start time, so notes {"a", "b"} get ids n1 and n2.
    std::vector<memory::AgentNote> notes;
    for (std::size_t i = 0; i < conversation.notes.size(); ++i) {
      notes.push_back(memory::AgentNote{.id = "n" + std::to_string(i + 1),
                                        .createdAt = static_cast<double>(conversation.startedAtMS),
                                        .client = std::nullopt,
                                        .kind = std::nullopt,
                                        .text = conversation.notes[i]});
    }
    // The same JSON list goes into the row's agent_notes_json and into the full-text entry, so a
    // search on note text agrees with the row.
    const std::string notesJSON = memory::agentNoteTextsJSON(notes);
    // agent_notes_next_id is one past the note count (two notes give 3), body_char_count counts
    // Unicode scalars rather than bytes, and last_persisted_at_ms reuses the start time.
    writer_->connection().execute(
        "INSERT INTO conversations(id, started_at_ms, ended_at_ms, status, audio_source_mode, boosted_phrases_json, "
        "detected_near_end_speaker_count, detected_far_end_speaker_count, agent_notes_json, agent_notes_records_json, "
        "agent_notes_next_id, body, body_revision, body_char_count, last_persisted_at_ms) "
        "VALUES (?, ?, ?, ?, 'microphone', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {conversation.id, conversation.startedAtMS, conversation.endedAtMS, conversation.status,
         conversation.boostedPhrasesJSON, conversation.nearEndSpeakers, conversation.farEndSpeakers, notesJSON,
         memory::encodeAgentNoteRecords(notes), static_cast<std::int64_t>(notes.size() + 1),
         conversation.body, conversation.bodyRevision,
         static_cast<std::int64_t>(platform::scalarCount(conversation.body)), conversation.startedAtMS});
    // row_id is assigned by the database, so it is read back by id; the full-text entry,
    // annotations and live lines are all keyed by it.
    const std::int64_t rowID = *writer_->connection()
                                    .query("SELECT row_id FROM conversations WHERE id = ?", {conversation.id})
                                    .at(0)
                                    .at("row_id")
                                    .asInteger();
    // A conversation with neither body nor notes gets no full-text row even when indexed is true.
    if (conversation.indexed && (!conversation.body.empty() || !notes.empty())) {
      writer_->connection().execute("INSERT INTO conversation_fts(rowid, body, agent_notes_json) VALUES (?, ?, ?)",
                                    {rowID, conversation.body, notesJSON});
    }
    return rowID;
  }

  void addAnnotation(std::int64_t rowID, const std::string& kind, std::int64_t ordinal, const std::string& text) {
    writer_->connection().execute(
        "INSERT INTO conversation_annotations(conversation_row_id, kind, ordinal, text) VALUES (?, ?, ?, ?)",
        {rowID, kind, ordinal, text});
  }

  void addLiveLine(std::int64_t rowID, std::int64_t seq, const std::string& text) {
    writer_->connection().execute(
        "INSERT INTO conversation_live_lines(conversation_row_id, seq, text) VALUES (?, ?, ?)", {rowID, seq, text});
  }

  // Runs `call` and expects exactly `expected` to be thrown.
  template <class Call>
  static void expectStoreError(Call&& call, const memory::ConversationStoreError& expected) {
    // A normal return marks the test failed. A ConversationStoreError must equal expected exactly,
    // and any other exception type propagates out of the test.
    try {
      call();
      ADD_FAILURE() << "no error; expected: " << expected.errorDescription();
    } catch (const memory::ConversationStoreError& error) {
      EXPECT_EQ(error, expected) << error.errorDescription() << " / expected: " << expected.errorDescription();
    }
  }

  static memory::ConversationStoreError invalid(memory::InvalidArgumentReason reason, std::string message) {
    return memory::ConversationStoreError::invalidArguments(reason, std::move(message));
  }

  std::unique_ptr<memory::ConversationStore> writer_;
};

}  // namespace tavro::test
