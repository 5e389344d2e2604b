// Full-text search over transcripts and agent notes.

#include <algorithm>
#include <string>

#include "memory/ConversationCursor.h"
#include "memory/ConversationStore.h"
#include "memory/StoreReadSupport.h"
#include "memory/TextFolding.h"
#include "platform/UnicodeText.h"

namespace tavro::memory {

namespace {

constexpr std::int64_t kExcerptLength = 600;

constexpr std::string_view kSearchSQLHead =
    "SELECT c.row_id, c.id, c.started_at_ms, c.ended_at_ms, c.status,\n"
    "       c.audio_source_mode, c.boosted_phrases_json,\n"
    "       c.detected_near_end_speaker_count, c.detected_far_end_speaker_count, c.body_char_count,\n"
    "       c.body_revision, c.body, c.agent_notes_records_json,\n"
    "       bm25(conversation_fts) AS rank\n"
    "FROM conversation_fts\n"
    "JOIN conversations c ON c.row_id = conversation_fts.rowid\n"
    "WHERE ";
constexpr std::string_view kSearchSQLTail = "\nORDER BY rank ASC, c.started_at_ms DESC, c.row_id DESC\nLIMIT ?";

ConversationStoreError incompleteSearchCursor() {
  return ConversationStoreError::invalidArguments(InvalidArgumentReason::badCursor, "The search cursor is incomplete.");
}

std::optional<double> rankOf(const SQLiteRow& row) {
  const auto it = row.find("rank");
  if (it == row.end()) return std::nullopt;
  if (const std::optional<std::int64_t> integer = it->second.asInteger()) return static_cast<double>(*integer);
  return it->second.asReal();
}

std::string scalarSlice(std::u32string_view scalars, ConversationStore::MatchRange range) {
  return platform::fromScalars(
      scalars.substr(static_cast<std::size_t>(range.start), static_cast<std::size_t>(range.end - range.start)));
}

}  // namespace

std::vector<std::string> ConversationStore::searchTerms(std::string_view query) {
  // NFC first: the index holds the tokens of the stored (composed) text, and a decomposed accent
  // would otherwise be folded differently from the precomposed letter it stands for.
  const std::u32string folded = searchFolded(platform::toScalars(platform::canonicalKey(query)));
  std::vector<std::string> terms;
  std::u32string term;
  for (char32_t scalar : folded) {
    if (isSearchAlphanumeric(scalar)) {
      term.push_back(scalar);
    } else if (!term.empty()) {
      terms.push_back(platform::fromScalars(term));
      term.clear();
    }
  }
  if (!term.empty()) terms.push_back(platform::fromScalars(term));
  return terms;
}

std::string ConversationStore::matchExpression(const std::vector<std::string>& terms) {
  std::vector<std::string> quoted;
  quoted.reserve(terms.size());
  for (const std::string& term : terms) {
    std::string text = "\"";
    for (char c : term) {
      text += c;
      if (c == '"') text += '"';
    }
    text += '"';
    quoted.push_back(std::move(text));
  }
  return joined(quoted, " AND ");
}

std::optional<ConversationStore::MatchRange> ConversationStore::matchRange(std::u32string_view text,
                                                                           const std::vector<std::string>& terms) {
  // Folding maps each scalar to one scalar, so positions in the folded text are positions in
  // `text` as well.
  const std::u32string folded = searchFolded(text);
  std::optional<MatchRange> range;
  for (const std::string& term : terms) {
    const std::u32string needle = searchFolded(platform::toScalars(term));
    if (needle.empty() || needle.size() > folded.size()) continue;
    const std::size_t found = folded.find(needle);
    if (found == std::u32string::npos) continue;
    const auto start = static_cast<std::int64_t>(found);
    const auto end = static_cast<std::int64_t>(found + needle.size());
    if (!range) {
      range = MatchRange{start, end};
    } else {
      range->start = std::min(range->start, start);
      range->end = std::max(range->end, end);
    }
  }
  return range;
}

ConversationStore::MatchRange ConversationStore::excerptRange(std::int64_t length, MatchRange range) {
  if (length <= kExcerptLength) return {0, length};
  const std::int64_t span = range.end - range.start;
  const std::int64_t pad = span <= kExcerptLength ? (kExcerptLength - std::max<std::int64_t>(span, 1)) / 2 : 0;
  std::int64_t start = std::max<std::int64_t>(0, range.start - pad);
  const std::int64_t end = std::min(start + kExcerptLength, length);
  if (end - start < kExcerptLength) start = end - kExcerptLength;
  return {start, end};
}

ConversationSearchMatch ConversationStore::searchMatchFromRow(const SQLiteRow& row,
                                                              const std::vector<std::string>& terms,
                                                              const PageAnnotations& annotations) {
  const std::string* body = textColumn(row, "body");
  const std::u32string transcript = platform::toScalars(body == nullptr ? std::string_view() : *body);

  const std::string* notesJSON = textColumn(row, "agent_notes_records_json");
  const std::vector<AgentNote> notes = decodeAgentNoteRecords(notesJSON == nullptr ? "[]" : *notesJSON);

  const std::optional<MatchRange> transcriptHit = matchRange(transcript, terms);
  std::string excerpt;
  if (transcriptHit) {
    excerpt = scalarSlice(transcript, excerptRange(static_cast<std::int64_t>(transcript.size()), *transcriptHit));
  } else {
    std::vector<std::string> texts;
    texts.reserve(notes.size());
    for (const AgentNote& note : notes) texts.push_back(note.text);
    const std::u32string notesText = platform::toScalars(joined(texts, "\n"));
    const MatchRange hit =
        matchRange(notesText, terms).value_or(MatchRange{0, notesText.empty() ? std::int64_t{0} : std::int64_t{1}});
    excerpt = scalarSlice(notesText, excerptRange(static_cast<std::int64_t>(notesText.size()), hit));
  }

  const std::string* id = textColumn(row, "id");
  const std::optional<std::int64_t> bodyRevision = integerColumn(row, "body_revision");
  if (id == nullptr || !bodyRevision) {
    throw ConversationStoreError::unavailable("Conversation memory returned an invalid record.");
  }

  std::optional<std::string> anchor;
  if (transcriptHit) {
    ConversationCursor cursor{.kind = ConversationCursorKind::anchor};
    cursor.conversationID = *id;
    cursor.bodyRevision = bodyRevision;
    cursor.matchStart = transcriptHit->start;
    cursor.matchEnd = transcriptHit->end;
    anchor = cursor.encoded();
  }

  return ConversationSearchMatch{
      .metadata = metadataFromRow(row, annotationsOf(annotations, row)),
      .excerpt = std::move(excerpt),
      .anchor = std::move(anchor),
  };
}

ConversationPage<ConversationSearchMatch> ConversationStore::searchConversations(std::string_view query,
                                                                                 std::int64_t limit,
                                                                                 std::optional<TimePoint> after,
                                                                                 std::optional<TimePoint> before,
                                                                                 std::optional<std::string> cursor) {
  std::vector<std::string> terms = searchTerms(query);
  if (terms.empty()) {
    throw ConversationStoreError::invalidArguments(InvalidArgumentReason::emptyQuery,
                                                   "Search requires at least one word or number.");
  }
  requirePageLimit(limit);
  std::optional<std::int64_t> afterMS = after ? std::optional(millisecondsOf(*after)) : std::nullopt;
  std::optional<std::int64_t> beforeMS = before ? std::optional(millisecondsOf(*before)) : std::nullopt;

  std::optional<ConversationCursor> position;
  if (cursor) {
    position = ConversationCursor::decode(*cursor, ConversationCursorKind::search);
    if (!position->query || !position->limit || !position->lastStartedAtMS || !position->lastRowID ||
        !position->lastRank) {
      throw incompleteSearchCursor();
    }
    // The cursor is not signed: its terms are rebuilt like a client's query (never passed to the
    // index as they stand), and its page size gets the argument's range.
    terms = searchTerms(*position->query);
    if (terms.empty() || !isPageLimit(*position->limit)) throw incompleteSearchCursor();
    limit = *position->limit;
    afterMS = position->afterMS;
    beforeMS = position->beforeMS;
  }

  std::vector<std::string> conditions{"conversation_fts MATCH ?", "c.body_char_count > 0",
                                      "c.status != 'recording'"};
  SQLiteBindings bindings{matchExpression(terms)};
  if (afterMS) {
    conditions.emplace_back("c.started_at_ms >= ?");
    bindings.emplace_back(*afterMS);
  }
  if (beforeMS) {
    conditions.emplace_back("c.started_at_ms < ?");
    bindings.emplace_back(*beforeMS);
  }
  if (position) {
    conditions.emplace_back(
        "(bm25(conversation_fts) > ? OR (bm25(conversation_fts) = ? AND (c.started_at_ms < ? OR (c.started_at_ms = ? "
        "AND c.row_id < ?))))");
    bindings.emplace_back(*position->lastRank);
    bindings.emplace_back(*position->lastRank);
    bindings.emplace_back(*position->lastStartedAtMS);
    bindings.emplace_back(*position->lastStartedAtMS);
    bindings.emplace_back(*position->lastRowID);
  }
  bindings.emplace_back(limit + 1);

  std::vector<SQLiteRow> rows = connection_->query(
      std::string(kSearchSQLHead) + joined(conditions, " AND ") + std::string(kSearchSQLTail), bindings);
  const bool more = rows.size() > static_cast<std::size_t>(limit);
  if (more) rows.resize(static_cast<std::size_t>(limit));

  std::vector<std::int64_t> rowIDs;
  for (const SQLiteRow& row : rows) {
    if (const std::optional<std::int64_t> rowID = integerColumn(row, "row_id")) rowIDs.push_back(*rowID);
  }
  const PageAnnotations annotations = annotationsByRow(rowIDs);

  ConversationPage<ConversationSearchMatch> page;
  page.items.reserve(rows.size());
  for (const SQLiteRow& row : rows) page.items.push_back(searchMatchFromRow(row, terms, annotations));

  if (more && !rows.empty()) {
    const std::optional<double> lastRank = rankOf(rows.back());
    const std::optional<std::int64_t> lastStartedAtMS = integerColumn(rows.back(), "started_at_ms");
    const std::optional<std::int64_t> lastRowID = integerColumn(rows.back(), "row_id");
    if (lastRank && lastStartedAtMS && lastRowID) {
      ConversationCursor next{.kind = ConversationCursorKind::search};
      next.query = position ? *position->query : joined(terms, " ");
      next.afterMS = afterMS;
      next.beforeMS = beforeMS;
      next.limit = limit;
      next.lastStartedAtMS = lastStartedAtMS;
      next.lastRowID = lastRowID;
      next.lastRank = lastRank;
      page.nextCursor = next.encoded();
    }
  }
  return page;
}

}  // namespace tavro::memory
