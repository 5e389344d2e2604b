// The recording lifecycle that the desktop app drives: create, append live lines, discard, stop,
// replace the final body, meeting metadata, finish, and recovery of interrupted conversations.

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "memory/ConversationStore.h"
#include "platform/TimeFormat.h"
#include "platform/UnicodeText.h"

namespace tavro::memory {

namespace {

// Rounds a TimePoint, used as milliseconds, to the nearest integer millisecond.
std::int64_t milliseconds(TimePoint time) { return std::llround(time); }
std::int64_t nowMS() { return std::llround(platform::nowMilliseconds()); }

// Every lifecycle refusal is an invalid-arguments error with the lifecycle reason.
ConversationStoreError lifecycleError(std::string message) {
  return ConversationStoreError::invalidArguments(InvalidArgumentReason::lifecycle, std::move(message));
}

void refuseReadOnly(bool readOnly) {
  if (readOnly) throw ConversationStoreError::unavailable("Conversation memory is read-only.");
}

// Lengths are counted in Unicode scalars, the unit of body_char_count and of the context page
// offsets.
std::int64_t scalarLength(const std::string& text) { return static_cast<std::int64_t>(platform::scalarCount(text)); }

}  // namespace

// A single INSERT with no surrounding write transaction; the row starts as recording, and columns
// not listed here take their table defaults.
void ConversationStore::startConversation(const std::string& id, TimePoint startedAt,
                                          const std::string& audioSourceMode,
                                          const std::vector<std::string>& boostedWords) {
  refuseReadOnly(readOnly_);
  if (id.empty() || audioSourceMode.empty()) {
    throw lifecycleError("Conversation identity and audio source are required.");
  }
  connection_->execute(
      "INSERT INTO conversations(\n"
      "    id, started_at_ms, status, audio_source_mode,\n"
      "    boosted_phrases_json, last_persisted_at_ms\n"
      ") VALUES (?, ?, 'recording', ?, ?, ?)",
      {id, milliseconds(startedAt), audioSourceMode, encodeStringList(boostedWords), nowMS()});
}

void ConversationStore::discardEmptyRecording(const std::string& id) {
  refuseReadOnly(readOnly_);
  connection_->writeTransaction([&] {
    // The stored body is read without live lines, and the live lines are then checked for
    // existence by their own query.
    StoredRow row = readSnapshot(id, false);
    const auto refusal = [] { return lifecycleError("Only an empty recording conversation can be discarded."); };
    if (row.status != ConversationStatus::recording || !row.body.empty()) throw refusal();
    if (!connection_->query("SELECT 1 FROM conversation_live_lines WHERE conversation_row_id = ? LIMIT 1", {row.rowID})
             .empty()) {
      throw refusal();
    }
    // Annotations and live lines go with the row through the foreign keys' cascade; an empty
    // recording was never indexed.
    connection_->execute("DELETE FROM conversations WHERE id = ?", {id});
  });
}

// Numbers the new lines after the conversation's highest seq, starting at 1 when there is none. It
// prepares the insert once and rebinds it for each further line. It returns the scalars added:
// lines "ab" and "ç" give 3. Both callers run it inside their write transaction.
std::int64_t ConversationStore::insertLiveLines(std::int64_t rowID, const std::vector<std::string>& lines) {
  std::vector<SQLiteRow> rows = connection_->query(
      "SELECT COALESCE(MAX(seq), 0) + 1 AS next FROM conversation_live_lines WHERE conversation_row_id = ?", {rowID});
  std::int64_t next = 1;
  if (!rows.empty()) next = integerColumn(rows.front(), "next").value_or(1);
  std::int64_t added = 0;
  std::optional<SQLiteStatement> insert;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SQLiteBindings bindings{rowID, next + static_cast<std::int64_t>(i), lines[i]};
    if (insert) {
      insert->rebind(bindings);
    } else {
      insert.emplace(
          connection_->prepare("INSERT INTO conversation_live_lines(conversation_row_id, seq, text) VALUES (?, ?, ?)",
                               bindings));
    }
    insert->run();
    added += scalarLength(lines[i]);
  }
  return added;
}

void ConversationStore::appendLiveLines(const std::string& id, const std::vector<std::string>& pieces, TimePoint at) {
  refuseReadOnly(readOnly_);
  // An empty batch returns before any transaction, so body_revision does not move.
  if (pieces.empty()) return;
  connection_->writeTransaction([&] {
    StoredRow row = readSnapshot(id, false);
    // Lines that arrive after the recording stopped are late echoes of the same text; dropping
    // them keeps the stopped transcript as it was saved.
    if (row.status != ConversationStatus::recording) return;
    const std::int64_t added = insertLiveLines(row.rowID, pieces);
    // Each non-empty batch raises body_revision by exactly one, whatever the number of lines, and
    // stamps last_persisted_at_ms with the caller's time rather than the clock.
    connection_->execute(
        "UPDATE conversations\n"
        "SET body_revision = body_revision + 1,\n"
        "    body_char_count = body_char_count + ?, last_persisted_at_ms = ?\n"
        "WHERE row_id = ?",
        {added, milliseconds(at), row.rowID});
  });
}

void ConversationStore::markFinalizing(const std::string& id, TimePoint endedAt, const std::string& body,
                                       const std::vector<std::string>& livePieces) {
  refuseReadOnly(readOnly_);
  connection_->writeTransaction([&] {
    StoredRow row = readSnapshot(id, false);
    if (row.status != ConversationStatus::recording) throw lifecycleError("Only a recording conversation can stop.");
    if (!livePieces.empty()) insertLiveLines(row.rowID, livePieces);
    const std::int64_t endedAtMS = milliseconds(endedAt);
    // The rollback of this refusal also takes back the lines inserted just above.
    if (endedAtMS < row.startedAtMS) throw lifecycleError("A conversation cannot end before it starts.");

    std::string finalBody = body;
    // An empty body falls back to the joined live lines, and then to the stored body when there
    // are none.
    if (finalBody.empty()) {
      std::optional<std::string> live = liveTranscript(row.rowID);
      finalBody = live ? std::move(*live) : row.body;
    }
    connection_->execute(
        "UPDATE conversations\n"
        "SET ended_at_ms = ?, status = 'finalizing', body = ?,\n"
        "    body_revision = body_revision + 1, body_char_count = ?,\n"
        "    last_persisted_at_ms = ?\n"
        "WHERE id = ?",
        {endedAtMS, finalBody, scalarLength(finalBody), nowMS(), id});
    // The stopped body is indexed here; indexConversation skips the insert when both the body and
    // the note list are empty.
    indexConversation(row.rowID, finalBody, row.agentNotes);
  });
}

std::int64_t ConversationStore::writeFinalBody(const std::string& id, const std::string& body, TimePoint at) {
  refuseReadOnly(readOnly_);
  connection_->writeTransaction([&] {
    // includeLive has no effect here: the status must be finalizing, so the body read is the
    // stored one that was indexed.
    StoredRow row = readSnapshot(id, true);
    if (row.status != ConversationStatus::finalizing) throw lifecycleError("The conversation is not finalizing.");
    // A late empty result from the transcriber must not wipe a transcript that already exists.
    const std::string& newBody = body.empty() && !row.body.empty() ? row.body : body;
    // The old values are unindexed before the update so that the FTS5 'delete' repeats exactly
    // what was indexed; the new body is indexed after it.
    unindexConversation(row.rowID, row.body, row.agentNotes);
    connection_->execute(
        "UPDATE conversations\n"
        "SET body = ?, body_revision = body_revision + 1,\n"
        "    body_char_count = ?, last_persisted_at_ms = ?\n"
        "WHERE id = ?",
        {newBody, scalarLength(newBody), milliseconds(at), id});
    indexConversation(row.rowID, newBody, row.agentNotes);
  });
  // The revision is read after the transaction returns, by a separate query.
  return bodyRevision(id);
}

std::int64_t ConversationStore::bodyRevision(const std::string& id) {
  std::vector<SQLiteRow> rows = connection_->query("SELECT body_revision FROM conversations WHERE id = ?", {id});
  if (rows.empty()) throw ConversationStoreError::conversationNotFound();
  const std::optional<std::int64_t> revision = integerColumn(rows.front(), "body_revision");
  if (!revision) throw ConversationStoreError::conversationNotFound();
  return *revision;
}

void ConversationStore::finishConversation(const std::string& id, const std::optional<std::string>& failureCode,
                                           TimePoint at) {
  refuseReadOnly(readOnly_);
  // The update changes only a finalizing row, marking it degraded when there is a failure code and
  // ready otherwise; an existing row in any other state is left untouched and no error is raised.
  connection_->execute(
      "UPDATE conversations\n"
      "SET status = ?, finalized_at_ms = ?, failure_code = ?\n"
      "WHERE id = ? AND status = 'finalizing'",
      {failureCode ? "degraded" : "ready", milliseconds(at), failureCode, id});
  // Only to tell a missing conversation from one that was not finalizing.
  bodyRevision(id);
}

void ConversationStore::writeMeetingMetadata(const std::string& id, const ConversationMeetingMetadata& metadata) {
  refuseReadOnly(readOnly_);
  connection_->writeTransaction([&] {
    StoredRow row = readSnapshot(id, true);
    // Like writeFinalBody, metadata is accepted only while the conversation is finalizing.
    if (row.status != ConversationStatus::finalizing) {
      throw lifecycleError("Meeting metadata can only be saved while a conversation is finalizing.");
    }
    connection_->execute(
        "UPDATE conversations\n"
        "SET detected_near_end_speaker_count = ?,\n"
        "    detected_far_end_speaker_count = ?,\n"
        "    last_persisted_at_ms = ?\n"
        "WHERE id = ?",
        {metadata.detectedNearEndSpeakerCount, metadata.detectedFarEndSpeakerCount, nowMS(), id});
    // Speaker names are revisioned and only written once the conversation has stopped.
    writeNoteAndTypoAnnotations(row.rowID, metadata.manualNotes, metadata.manualTypos);
  });
}

std::int64_t ConversationStore::recoverInterrupted(TimePoint at) {
  refuseReadOnly(readOnly_);
  // The one timestamp fills both a missing ended_at_ms and last_persisted_at_ms of every recovered
  // row.
  const std::int64_t t = milliseconds(at);
  return connection_->writeTransaction([&] {
    // The notes are read too: a finalizing row was indexed with them, and an FTS5 'delete' has to
    // repeat exactly the indexed values or the index is corrupted. Their stored texts are those
    // values; decoding the note records instead would let one unreadable row stop every other
    // conversation from leaving `recording`.
    std::vector<SQLiteRow> rows = connection_->query(
        "SELECT row_id, body, status, started_at_ms, ended_at_ms, agent_notes_json FROM conversations\n"
        "WHERE status IN ('recording', 'finalizing')");
    std::vector<std::int64_t> recovered;
    for (const SQLiteRow& row : rows) {
      std::optional<std::int64_t> rowID = integerColumn(row, "row_id");
      std::optional<std::int64_t> startedAtMS = integerColumn(row, "started_at_ms");
      // Rows missing row_id or started_at_ms are skipped and keep their status.
      if (!rowID || !startedAtMS) continue;
      const std::int64_t end = integerColumn(row, "ended_at_ms").value_or(t);
      // A row whose end comes before its start is skipped: ended 1000 and started 2000 stays as it
      // is. A recording row with no end is measured against the recovery time, so one started
      // after it is skipped too.
      if (end < *startedAtMS) continue;

      const std::string* storedBody = textColumn(row, "body");
      std::string body = storedBody ? *storedBody : std::string();
      const std::string* status = textColumn(row, "status");
      const bool recording = status && *status == "recording";
      const std::string* notesTexts = textColumn(row, "agent_notes_json");
      const std::string notes = notesTexts ? *notesTexts : agentNoteTextsJSON({});

      // A recording row gets its body rebuilt from the live lines, or emptied when there are none,
      // and is indexed now for the first time.
      if (recording) {
        // The body revision stays: readers already saw this text through the live lines.
        body = liveTranscript(*rowID).value_or(std::string());
        connection_->execute("UPDATE conversations SET body = ?, body_char_count = ? WHERE row_id = ?",
                             {body, scalarLength(body), *rowID});
      }
      if (!body.empty()) {
        // Only a finalizing row was indexed before, so only it is unindexed first; a row with an
        // empty body is left out of the index entirely.
        if (!recording) unindexConversation(*rowID, body, notes);
        indexConversation(*rowID, body, notes);
      }
      recovered.push_back(*rowID);
    }
    // Statuses change only after every row has been read and reindexed, all within the same write
    // transaction.
    for (std::int64_t rowID : recovered) {
      connection_->execute(
          "UPDATE conversations\n"
          "SET status = 'interrupted', ended_at_ms = COALESCE(ended_at_ms, ?),\n"
          "    last_persisted_at_ms = ?\n"
          "WHERE row_id = ?",
          {t, t, rowID});
    }
    // The count of rows moved to interrupted; skipped rows are not counted.
    return static_cast<std::int64_t>(recovered.size());
  });
}

}  // namespace tavro::memory
