// Transcript context pages, and the single-row read that the operations on one conversation
// share.

#include <algorithm>
#include <string>
#include <string_view>

#include "memory/ColumnCodecs.h"
#include "memory/ConversationCursor.h"
#include "memory/ConversationStore.h"
#include "memory/SearchText.h"
#include "platform/UnicodeText.h"

namespace tavro::memory {

namespace {

// Selects the one row of a conversation by its public id; fetchStoredRow reads the columns by
// these names.
constexpr std::string_view kFetchRowSQL =
    "SELECT row_id, id, started_at_ms, ended_at_ms, status, audio_source_mode,\n"
    "       boosted_phrases_json, body_format, body, body_revision,\n"
    "       agent_notes_records_json, agent_notes_next_id\n"
    "FROM conversations WHERE id = ?";

// A NULL or non-integer value in a required column is reported as conversationNotFound, the same
// error as a missing row.
std::int64_t requiredInteger(const SQLiteRow& row, const char* name) {
  const std::optional<std::int64_t> value = integerColumn(row, name);
  if (!value) throw ConversationStoreError::conversationNotFound();
  return *value;
}

// Like requiredInteger, but for text; the value is returned as a copy.
std::string requiredText(const SQLiteRow& row, const char* name) {
  const std::string* value = textColumn(row, name);
  if (value == nullptr) throw ConversationStoreError::conversationNotFound();
  return *value;
}

}  // namespace

// Runs the fetch inside the connection's read snapshot, so the row and any live lines joined into
// its body come from one consistent view.
StoredRow ConversationStore::readSnapshot(std::string_view conversationID, bool includeLive) {
  return connection_->readSnapshot([&] { return fetchStoredRow(conversationID, includeLive); });
}

StoredRow ConversationStore::fetchStoredRow(std::string_view conversationID, bool includeLive) {
  const std::vector<SQLiteRow> rows = connection_->query(kFetchRowSQL, {conversationID});
  if (rows.empty()) throw ConversationStoreError::conversationNotFound();
  const SQLiteRow& row = rows.front();

  const std::int64_t rowID = requiredInteger(row, "row_id");
  std::string id = requiredText(row, "id");
  const std::int64_t startedAtMS = requiredInteger(row, "started_at_ms");
  // A status text that does not parse also counts as not found.
  const std::optional<ConversationStatus> status = parseRawValue<ConversationStatus>(requiredText(row, "status"));
  if (!status) throw ConversationStoreError::conversationNotFound();
  std::string audioSourceMode = requiredText(row, "audio_source_mode");
  const std::string boostedPhrasesJSON = requiredText(row, "boosted_phrases_json");
  std::string bodyFormat = requiredText(row, "body_format");
  std::string body = requiredText(row, "body");
  const std::int64_t bodyRevision = requiredInteger(row, "body_revision");

  // Only a recording conversation, and only when includeLive is set, has its body replaced by the
  // joined live lines; with no live lines the stored body stays, and bodyRevision is always the
  // row's.
  if (*status == ConversationStatus::recording && includeLive) {
    if (std::optional<std::string> live = liveTranscript(rowID)) body = std::move(*live);
  }

  const std::optional<std::int64_t> endedAtMS = integerColumn(row, "ended_at_ms");

  std::vector<std::string> boostedWords = decodeStringList(boostedPhrasesJSON, "boosted words");
  const std::string* notesJSON = textColumn(row, "agent_notes_records_json");
  // A NULL notes column reads as an empty list.
  std::vector<AgentNote> agentNotes = decodeAgentNoteRecords(notesJSON == nullptr ? "[]" : *notesJSON);

  // A missing next note id defaults to 1.
  const std::int64_t nextNoteID = integerColumn(row, "agent_notes_next_id").value_or(1);

  return StoredRow{
      .rowID = rowID,
      .id = std::move(id),
      .startedAtMS = startedAtMS,
      .endedAtMS = endedAtMS,
      .status = *status,
      .audioSourceMode = std::move(audioSourceMode),
      .boostedWords = std::move(boostedWords),
      .agentNotes = std::move(agentNotes),
      .nextNoteID = nextNoteID,
      .bodyFormat = std::move(bodyFormat),
      .body = std::move(body),
      .bodyRevision = bodyRevision,
  };
}

// Joins the lines in seq order with no separator, skipping NULL texts; nullopt only when the
// conversation has no live rows at all, so rows whose texts are all empty give an empty string
// instead.
std::optional<std::string> ConversationStore::liveTranscript(std::int64_t rowID) {
  const std::vector<SQLiteRow> rows =
      connection_->query("SELECT text FROM conversation_live_lines WHERE conversation_row_id = ? ORDER BY seq", {rowID});
  if (rows.empty()) return std::nullopt;
  std::string joined;
  for (const SQLiteRow& row : rows) {
    if (const std::string* text = textColumn(row, "text")) joined += *text;
  }
  return joined;
}

// All arguments are checked before anything is read; the page is then cut from one text measured
// in Unicode scalars, trimmed by pageEnd, and followed by a cursor when text remains.
ConversationContext ConversationStore::getConversationContext(std::string_view conversationID,
                                                              std::optional<std::string> anchor,
                                                              std::optional<std::string> cursor,
                                                              std::int64_t maxCharacters,
                                                              ConversationTranscript transcript) {
  using Reason = InvalidArgumentReason;
  if (anchor && cursor) {
    throw ConversationStoreError::invalidArguments(Reason::anchorAndCursor, "Anchor and cursor are mutually exclusive.");
  }
  if (maxCharacters < 1 || maxCharacters > 20000) {
    throw ConversationStoreError::invalidArguments(Reason::outOfRange, "max_characters must be between 1 and 20000.");
  }
  if (anchor && transcript == ConversationTranscript::live) {
    throw ConversationStoreError::invalidArguments(
        Reason::badCursor,
        "A search anchor points into the final transcript; omit transcript, or pass final, with an anchor.");
  }

  StoredRow row = readSnapshot(conversationID, true);

  std::string text;
  std::int64_t revision = 0;
  // A recording conversation always pages its snapshot body, which already holds the live lines,
  // so liveTranscript is reached here only for a live request after recording has ended.
  if (transcript == ConversationTranscript::final || row.status == ConversationStatus::recording) {
    text = std::move(row.body);
    revision = row.bodyRevision;
  } else {
    // Live lines no longer change once recording has ended, so reading them outside the
    // snapshot cannot disagree with the row.
    std::optional<std::string> live = liveTranscript(row.rowID);
    if (!live) {
      throw ConversationStoreError::invalidArguments(
          Reason::noLiveTranscript,
          "This conversation has no saved live transcript; it was recorded before Tavro kept one. Read the final "
          "transcript instead.");
    }
    text = std::move(*live);
    // The live transcript of a stopped conversation carries revision 0, and its cursors are
    // compared against 0.
    revision = 0;
  }

  // Transcripts run to megabytes while a page is at most 20000 scalars: count them all, but decode
  // only the page.
  const auto n = static_cast<std::int64_t>(platform::scalarCount(text));
  const std::int64_t t = maxCharacters;
  std::int64_t start = 0;
  // With neither anchor nor cursor the page starts at the top of the text.
  std::int64_t end = std::min(n, t);

  if (anchor) {
    const ConversationCursor decoded = ConversationCursor::decode(*anchor, ConversationCursorKind::anchor);
    if (decoded.conversationID != std::string(conversationID)) {
      throw ConversationStoreError::invalidArguments(
          Reason::wrongConversation,
          "The anchor belongs to another conversation. Pass the anchor that search_conversations returned with this "
          "conversation_id.");
    }
    if (decoded.bodyRevision != revision) throw ConversationStoreError::anchorStale();
    // The range is in scalars of the current text; matchEnd may equal n, and an empty match is
    // allowed.
    if (!decoded.matchStart || !decoded.matchEnd || *decoded.matchStart < 0 || *decoded.matchStart > *decoded.matchEnd ||
        *decoded.matchEnd > n) {
      throw ConversationStoreError::invalidArguments(Reason::badCursor, "The anchor range is invalid.");
    }
    const std::int64_t ms = *decoded.matchStart;
    const std::int64_t me = *decoded.matchEnd;
    // Centres the match in the page. With t = 100, ms = 500 and me = 520, the spare 80 scalars are
    // split, giving start 460 and end 560. A match longer than t leaves no spare, so start is ms.
    // An empty match counts as one scalar: ms = me = 10 gives 10 - 49, clamped to 0.
    start = std::max<std::int64_t>(0, ms - std::max<std::int64_t>(0, t - std::max<std::int64_t>(1, me - ms)) / 2);
    end = std::min(start + t, n);
    // Near the end of the text the page is shifted back to keep t scalars: n = 530 and start 460
    // give end 530 and a width of 70, so start becomes 430.
    if (end - start < t) start = std::max<std::int64_t>(0, end - t);
  } else if (cursor) {
    const ConversationCursor decoded = ConversationCursor::decode(*cursor, ConversationCursorKind::context);
    if (decoded.conversationID != std::string(conversationID)) {
      throw ConversationStoreError::invalidArguments(
          Reason::wrongConversation,
          "The cursor belongs to another conversation. Pass the next_cursor that get_conversation_context returned "
          "for this conversation_id.");
    }
    // A cursor without a transcript field pages the final transcript, matching the field being set
    // only for live when a cursor is issued.
    const ConversationTranscript paged = decoded.transcript.value_or(ConversationTranscript::final);
    if (paged != transcript) {
      throw ConversationStoreError::invalidArguments(
          Reason::badCursor, "The cursor pages the " + std::string(rawValue(paged)) +
                                 " transcript; pass the same transcript it was issued for.");
    }
    // While recording, lines are only appended, so earlier offsets stay valid as the text grows.
    if (row.status != ConversationStatus::recording && decoded.bodyRevision != revision) {
      throw ConversationStoreError::cursorStale();
    }
    // An offset equal to n is accepted and yields an empty page with no next cursor.
    if (!decoded.offset || *decoded.offset < 0 || *decoded.offset > n) {
      throw ConversationStoreError::invalidArguments(Reason::badCursor, "The context cursor offset is invalid.");
    }
    start = *decoded.offset;
    end = std::min(start + t, n);
  }

  // One scalar past the window, when there is one, tells pageEnd that the text goes on.
  const std::u32string window = platform::scalarSlice(text, static_cast<std::size_t>(start),
                                                      static_cast<std::size_t>(std::min(end + 1, n)));
  // pageEnd gives an offset within the window; the page is cut there, and the next cursor resumes
  // from it.
  const std::int64_t stop = start + pageEnd(window, 0, end - start);
  std::optional<std::string> nextCursor;
  // No cursor is issued once the page reaches the end of the text.
  if (stop < n) {
    ConversationCursor next{.kind = ConversationCursorKind::context};
    next.conversationID = std::string(conversationID);
    next.bodyRevision = revision;
    next.offset = stop;
    // The transcript field is written only for live, so final cursors decode to final through the
    // default.
    if (transcript == ConversationTranscript::live) next.transcript = ConversationTranscript::live;
    nextCursor = next.encoded();
  }

  return ConversationContext{
      .conversationID = std::string(conversationID),
      .startedAt = static_cast<TimePoint>(row.startedAtMS),
      .endedAt = row.endedAtMS ? std::optional<TimePoint>(static_cast<TimePoint>(*row.endedAtMS)) : std::nullopt,
      .status = row.status,
      .bodyFormat = std::move(row.bodyFormat),
      .bodyRevision = revision,
      .agentNotes = std::move(row.agentNotes),
      .context = platform::fromScalars(std::u32string_view(window).substr(0, static_cast<std::size_t>(stop - start))),
      .potentiallyIncomplete = potentiallyIncomplete(row.status),
      .nextCursor = std::move(nextCursor),
  };
}

}  // namespace tavro::memory
