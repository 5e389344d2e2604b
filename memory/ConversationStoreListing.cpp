// Listing conversations, and turning list and search rows into metadata.

#include <cmath>
#include <limits>
#include <string>

#include "memory/ConversationCursor.h"
#include "memory/ConversationStore.h"
#include "memory/StoreReadSupport.h"

namespace tavro::memory {

namespace {

// The select list leaves out `body` itself and takes only its count, so a list page never carries
// transcript text. The conditions built below are joined with AND and placed between this head and
// the tail.
constexpr std::string_view kListSQLHead =
    "SELECT row_id, id, started_at_ms, ended_at_ms, status,\n"
    "       audio_source_mode, boosted_phrases_json,\n"
    "       detected_near_end_speaker_count, detected_far_end_speaker_count, body_char_count,\n"
    "       agent_notes_records_json\n"
    "FROM conversations\n"
    "WHERE ";
// Newest first, with row_id breaking ties between equal start times. The cursor conditions below
// assume exactly this order, so changing one means changing the other. LIMIT receives limit + 1.
constexpr std::string_view kListSQLTail = "\nORDER BY started_at_ms DESC, row_id DESC\nLIMIT ?";

// Thrown when a stored row lacks a required column or holds a status that does not parse. It is
// reported as unavailable, not as invalid arguments.
ConversationStoreError invalidRecord() {
  return ConversationStoreError::unavailable("Conversation memory returned an invalid record.");
}

// Returns the texts stored under `kind`, or an empty list when the row has no annotations or none
// of that kind. The function-local static gives the empty case a reference that stays valid after
// the call returns.
const std::vector<std::string>& annotationTexts(const ConversationStore::RowAnnotations* annotations,
                                                 const std::string& kind) {
  static const std::vector<std::string> none;
  if (annotations == nullptr) return none;
  const auto it = annotations->find(kind);
  return it == annotations->end() ? none : it->second;
}

}  // namespace

ConversationPage<ConversationMetadata> ConversationStore::listConversations(
    std::int64_t limit, std::optional<TimePoint> after, std::optional<TimePoint> before,
    std::optional<std::int64_t> minCharacters, std::optional<ConversationStatus> status,
    std::optional<bool> hasNotes, std::optional<std::string> cursor) {
  // This checks the argument's page size. A cursor's page size replaces it below and is checked
  // there with isPageLimit.
  requirePageLimit(limit);
  std::optional<std::int64_t> afterMS = after ? std::optional(millisecondsOf(*after)) : std::nullopt;
  std::optional<std::int64_t> beforeMS = before ? std::optional(millisecondsOf(*before)) : std::nullopt;

  std::optional<ConversationCursor> position;
  if (cursor) {
    position = ConversationCursor::decode(*cursor, ConversationCursorKind::list);
    // A cursor is not signed, so its page size gets the same range as the argument: a negative
    // one would drop the LIMIT and the largest one overflow limit + 1.
    if (!position->limit || !position->lastStartedAtMS || !position->lastRowID || !isPageLimit(*position->limit)) {
      throw ConversationStoreError::invalidArguments(InvalidArgumentReason::badCursor,
                                                     "The list cursor is incomplete.");
    }
    // With a cursor, every filter and the limit come from it. The call's own after, before,
    // minCharacters, status, hasNotes and limit are dropped even where the cursor holds none, so
    // every page repeats the first page's query.
    afterMS = position->afterMS;
    beforeMS = position->beforeMS;
    minCharacters = position->minCharacters;
    hasNotes = position->hasNotes;
    limit = *position->limit;
    status = position->status ? parseRawValue<ConversationStatus>(*position->status) : std::nullopt;
  }

  // The check runs after the cursor is applied, so a value read from a cursor meets the same rule
  // as an argument.
  if (minCharacters && *minCharacters < 1) {
    throw ConversationStoreError::invalidArguments(InvalidArgumentReason::outOfRange,
                                                   "min_characters must be at least 1.");
  }

  // SQLite tests the conditions in the order written, and a transcript fills the long `body`
  // column stored before `body_char_count`: reading the count reads the transcript's whole chain
  // of overflow pages. So the conditions on columns stored before `body` come first, and the
  // count is read only for rows that pass them.
  std::vector<std::string> conditions;
  SQLiteBindings bindings;
  if (position) {
    // The first term is implied by the second; it lets SQLite start the scan of
    // conversations_recent at the cursor instead of at the newest conversation.
    conditions.emplace_back("started_at_ms <= ?");
    // Resumes strictly after the last row shown, in (started_at_ms DESC, row_id DESC) order. For
    // example, if that row started at 1000 with row_id 7, this takes rows started before 1000, or
    // started at 1000 with row_id below 7. Rows sharing a start time are then neither repeated nor
    // skipped.
    conditions.emplace_back("(started_at_ms < ? OR (started_at_ms = ? AND row_id < ?))");
    // Bindings must follow placeholder order: the first three values are the start time for the
    // three `started_at_ms` placeholders, and the row id comes last.
    bindings.emplace_back(*position->lastStartedAtMS);
    bindings.emplace_back(*position->lastStartedAtMS);
    bindings.emplace_back(*position->lastStartedAtMS);
    bindings.emplace_back(*position->lastRowID);
  }
  if (afterMS) {
    conditions.emplace_back("started_at_ms >= ?");
    bindings.emplace_back(*afterMS);
  }
  if (beforeMS) {
    conditions.emplace_back("started_at_ms < ?");
    bindings.emplace_back(*beforeMS);
  }
  if (status) {
    conditions.emplace_back("status = ?");
    bindings.emplace_back(rawValue(*status));
  }
  // The test compares the stored text with the literal, without parsing any JSON.
  if (hasNotes) conditions.emplace_back(*hasNotes ? "agent_notes_json != '[]'" : "agent_notes_json = '[]'");
  if (minCharacters) {
    // A text of n scalars has at least n bytes, and SQLite takes a text's length in bytes from the
    // record header without reading the text: shorter transcripts are passed over unread. That
    // holds only where the count is of `body`: a recording counts its live lines, and its `body`
    // stays empty until it stops.
    conditions.emplace_back("(status = 'recording' OR octet_length(body) >= ?)");
    // minCharacters is bound twice: here for the byte pre-test, and below for the exact count.
    // With 100 as the minimum, a 60-byte transcript is skipped unread. A 150-byte transcript of 90
    // scalars passes here but fails on body_char_count.
    bindings.emplace_back(*minCharacters);
  }
  // Conversations with no counted characters are never listed, whatever filters are given.
  conditions.emplace_back("body_char_count > 0");
  if (minCharacters) {
    conditions.emplace_back("body_char_count >= ?");
    bindings.emplace_back(*minCharacters);
  }
  // One row beyond the page tells whether another page exists, without a separate count query.
  bindings.emplace_back(limit + 1);

  std::vector<SQLiteRow> rows =
      connection_->query(std::string(kListSQLHead) + joined(conditions, " AND ") + std::string(kListSQLTail), bindings);

  // Example: with a limit of 20, a 21st row sets `more`, the rows are cut back to 20, and the
  // cursor is built from the 20th.
  const bool more = rows.size() > static_cast<std::size_t>(limit);
  if (more) rows.resize(static_cast<std::size_t>(limit));

  std::optional<std::string> nextCursor;
  if (more && !rows.empty()) {
    const std::optional<std::int64_t> lastStartedAtMS = integerColumn(rows.back(), "started_at_ms");
    const std::optional<std::int64_t> lastRowID = integerColumn(rows.back(), "row_id");
    // If the last kept row lacks either column, no cursor is returned even though more rows exist.
    if (lastStartedAtMS && lastRowID) {
      // The cursor stores the effective filters and limit so the next call rebuilds this query.
      // The status is stored as its raw string and parsed back when the cursor is read.
      ConversationCursor next{.kind = ConversationCursorKind::list};
      next.afterMS = afterMS;
      next.beforeMS = beforeMS;
      next.minCharacters = minCharacters;
      if (status) next.status = std::string(rawValue(*status));
      next.hasNotes = hasNotes;
      next.limit = limit;
      next.lastStartedAtMS = lastStartedAtMS;
      next.lastRowID = lastRowID;
      nextCursor = next.encoded();
    }
  }

  // Row ids are gathered so that the whole page's annotations come from one query instead of one
  // query per row.
  std::vector<std::int64_t> rowIDs;
  for (const SQLiteRow& row : rows) {
    if (const std::optional<std::int64_t> rowID = integerColumn(row, "row_id")) rowIDs.push_back(*rowID);
  }
  const PageAnnotations annotations = annotationsByRow(rowIDs);

  ConversationPage<ConversationMetadata> page;
  page.items.reserve(rows.size());
  for (const SQLiteRow& row : rows) page.items.push_back(metadataFromRow(row, annotationsOf(annotations, row)));
  page.nextCursor = std::move(nextCursor);
  return page;
}

// Builds a map from row id to kind to texts. Empty input returns an empty map without querying.
ConversationStore::PageAnnotations ConversationStore::annotationsByRow(const std::vector<std::int64_t>& rowIDs) {
  PageAnnotations annotations;
  if (rowIDs.empty()) return annotations;
  std::vector<std::string> placeholders(rowIDs.size(), "?");
  SQLiteBindings bindings(rowIDs.begin(), rowIDs.end());
  const std::vector<SQLiteRow> rows = connection_->query(
      "SELECT conversation_row_id, kind, ordinal, text\n"
      "FROM conversation_annotations\n"
      "WHERE conversation_row_id IN (" +
          joined(placeholders, ", ") + ")\nORDER BY conversation_row_id, kind, ordinal",
      bindings);
  // The ORDER BY makes each kind's texts arrive in ordinal order, so push_back keeps that order.
  // Rows missing a row id, kind or text are skipped without error.
  for (const SQLiteRow& row : rows) {
    const std::optional<std::int64_t> rowID = integerColumn(row, "conversation_row_id");
    const std::string* kind = textColumn(row, "kind");
    const std::string* text = textColumn(row, "text");
    if (!rowID || kind == nullptr || text == nullptr) continue;
    annotations[*rowID][*kind].push_back(*text);
  }
  return annotations;
}

std::optional<ConversationMeetingMetadata> ConversationStore::meetingMetadataFromRow(
    const SQLiteRow& row, const RowAnnotations* annotations) {
  return meetingMetadataIfAny(ConversationMeetingMetadata{
      .detectedNearEndSpeakerCount = integerColumn(row, "detected_near_end_speaker_count"),
      .detectedFarEndSpeakerCount = integerColumn(row, "detected_far_end_speaker_count"),
      .manualNotes = annotationTexts(annotations, "note"),
      .manualTypos = annotationTexts(annotations, "typo"),
      .speakerNames = annotationTexts(annotations, "speaker"),
  });
}

// Requires id, started_at_ms, a parseable status, audio_source_mode, boosted_phrases_json and
// body_char_count, throwing invalidRecord if any is missing. ended_at_ms may be null, and a null
// notes column decodes as an empty list.
ConversationMetadata ConversationStore::metadataFromRow(const SQLiteRow& row, const RowAnnotations* annotations) {
  const std::string* id = textColumn(row, "id");
  if (id == nullptr) throw invalidRecord();
  const std::optional<std::int64_t> startedAtMS = integerColumn(row, "started_at_ms");
  if (!startedAtMS) throw invalidRecord();
  const std::string* statusText = textColumn(row, "status");
  const std::optional<ConversationStatus> status =
      statusText == nullptr ? std::nullopt : parseRawValue<ConversationStatus>(*statusText);
  if (!status) throw invalidRecord();
  const std::string* audioSourceMode = textColumn(row, "audio_source_mode");
  if (audioSourceMode == nullptr) throw invalidRecord();
  const std::string* boostedPhrasesJSON = textColumn(row, "boosted_phrases_json");
  if (boostedPhrasesJSON == nullptr) throw invalidRecord();
  const std::optional<std::int64_t> characterCount = integerColumn(row, "body_char_count");
  if (!characterCount) throw invalidRecord();

  const std::optional<std::int64_t> endedAtMS = integerColumn(row, "ended_at_ms");
  std::vector<std::string> boostedWords = decodeStringList(*boostedPhrasesJSON, "boosted words");
  std::optional<ConversationMeetingMetadata> meetingMetadata = meetingMetadataFromRow(row, annotations);
  const std::string* notesJSON = textColumn(row, "agent_notes_records_json");
  std::vector<AgentNote> agentNotes = decodeAgentNoteRecords(notesJSON == nullptr ? "[]" : *notesJSON);

  return ConversationMetadata{
      .conversationID = *id,
      .startedAt = static_cast<TimePoint>(*startedAtMS),
      .endedAt = endedAtMS ? std::optional<TimePoint>(static_cast<TimePoint>(*endedAtMS)) : std::nullopt,
      .status = *status,
      .audioSourceMode = *audioSourceMode,
      .boostedWords = std::move(boostedWords),
      .meetingMetadata = std::move(meetingMetadata),
      .agentNotes = std::move(agentNotes),
      .characterCount = *characterCount,
  };
}

}  // namespace tavro::memory
