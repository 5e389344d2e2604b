// Full-text search over transcripts and agent notes.

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "memory/ColumnCodecs.h"
#include "memory/ConversationCursor.h"
#include "memory/ConversationStore.h"
#include "memory/SearchText.h"
#include "memory/StoreReadSupport.h"
#include "memory/TextFolding.h"
#include "platform/UnicodeText.h"

namespace tavro::memory {

namespace {

// Search runs in two steps so that only the rows of the page are read whole. A transcript fills
// the long `body` column, stored before `body_char_count`, so reading that count (or the body)
// reads the transcript's whole chain of overflow pages; ranking thousands of matches that way
// costs seconds. The first step ranks the matches with what the index and the columns stored
// before `body` tell; the second reads the candidates' rows in rank order, keeping those that
// pass the conditions on the later columns, until the page is full.
//
// Without time bounds the first step ranks with the index alone: bm25 of every match, cut to the
// best few in the same pass, which is what ranking costs at all; only the rows kept are looked up
// for the start times that break ties. Cut by rank alone, the last rank kept may go on beyond the
// cut, so its rows wait for a later round unless the matches ran out; SQL then puts the others in
// exact order and places them against the cursor.
//
// With time bounds every match's start time is needed before the cut. Looking each one up in its
// row reads one table page per match; reading the conversations_recent index reads every
// conversation's entry once, at a small fraction of a page each. The index wins once more than
// about one conversation in kIndexScanShare matches.
constexpr std::int64_t kIndexScanShare = 50;

// Ranks the matches by bm25 alone. "LIMIT -1" keeps the inner query from being merged into the
// outer one, so that bm25 runs once per match and a condition on the rank reads its result.
constexpr std::string_view kRankHead =
    "SELECT row_id, rank FROM (\n"
    "  SELECT rowid AS row_id, bm25(conversation_fts) AS rank FROM conversation_fts\n"
    "  WHERE conversation_fts MATCH ? LIMIT -1)\n";
constexpr std::string_view kRankAfter = "WHERE rank >= ?\n";
constexpr std::string_view kRankTail = "ORDER BY rank LIMIT ?";

// Puts ranked rows in exact order. Each element of the bound JSON list is [row id, tie group, at
// the cursor's rank (0 or 1)]; tie groups number the distinct ranks in rank order, and rows at
// the cursor's rank must lie after it.
constexpr std::string_view kOrderRankedSQL =
    "SELECT c.row_id, c.started_at_ms, ranked.value ->> 1 AS tie_group\n"
    "FROM json_each(?) AS ranked\n"
    "JOIN conversations c ON c.row_id = ranked.value ->> 0\n"
    "WHERE ranked.value ->> 2 = 0 OR c.started_at_ms < ? OR (c.started_at_ms = ? AND c.row_id < ?)\n"
    "ORDER BY tie_group, c.started_at_ms DESC, c.row_id DESC";

// Rows ranked beyond the candidates asked for, so that the rows of the last rank (held back) or a
// row left out by the later conditions seldom cost another ranking pass.
constexpr std::int64_t kRankingSlack = 8;

constexpr std::string_view kCandidatesFromRowsHead =
    "SELECT c.row_id, c.started_at_ms, bm25(conversation_fts) AS rank\n"
    "FROM conversation_fts\n"
    "JOIN conversations c ON c.row_id = conversation_fts.rowid\n"
    "WHERE ";
constexpr std::string_view kCandidatesFromIndexHead =
    "WITH c AS MATERIALIZED (SELECT row_id, started_at_ms FROM conversations";
constexpr std::string_view kCandidatesFromIndexJoin =
    ")\n"
    "SELECT c.row_id, c.started_at_ms, bm25(conversation_fts) AS rank\n"
    "FROM conversation_fts\n"
    "JOIN c ON c.row_id = conversation_fts.rowid\n"
    "WHERE ";
constexpr std::string_view kCandidatesTail = "\nORDER BY rank ASC, c.started_at_ms DESC, c.row_id DESC\nLIMIT ?";

constexpr std::string_view kMatchRowSQL =
    "SELECT row_id, id, started_at_ms, ended_at_ms, status,\n"
    "       audio_source_mode, boosted_phrases_json,\n"
    "       detected_near_end_speaker_count, detected_far_end_speaker_count, body_char_count,\n"
    "       body_revision, body, agent_notes_records_json\n"
    "FROM conversations\n"
    "WHERE row_id = ? AND status != 'recording' AND body_char_count > 0";

// How far a batch of bounded candidates may grow when rows of an earlier batch were left out.
// Ranking by the index alone grows without this limit: a tie longer than a batch must fit whole.
constexpr std::int64_t kLargestCandidateBatch = 1 << 16;

// How much of a transcript hit finding decodes first; most hits, with their excerpts, lie there.
constexpr std::size_t kTranscriptPrefixBytes = 16 * 1024;

// The ranking position after which a page starts: the values of a cursor or of a candidate row.
struct RankPosition {
  SQLiteValue rank;
  SQLiteValue startedAtMS;
  SQLiteValue rowID;
};

struct TimeBounds {
  std::optional<std::int64_t> afterMS;
  std::optional<std::int64_t> beforeMS;
};

// Candidates in exact rank order after a position, each with `row_id`, `started_at_ms` and
// `rank`, and whether the matches end with them.
struct Candidates {
  std::vector<SQLiteRow> rows;
  bool last = false;
};

// The conditions on the start time, with their values appended to `bindings`.
std::vector<std::string> boundConditions(const TimeBounds& bounds, std::string_view column,
                                         SQLiteBindings& bindings) {
  std::vector<std::string> conditions;
  if (bounds.afterMS) {
    conditions.push_back(std::string(column) + " >= ?");
    bindings.emplace_back(*bounds.afterMS);
  }
  if (bounds.beforeMS) {
    conditions.push_back(std::string(column) + " < ?");
    bindings.emplace_back(*bounds.beforeMS);
  }
  return conditions;
}

// The statement and values that rank up to `count` candidates after `after`.
std::pair<std::string, SQLiteBindings> candidatesQuery(bool fromIndex, const std::string& matchExpression,
                                                       const TimeBounds& bounds,
                                                       const std::optional<RankPosition>& after,
                                                       std::int64_t count) {
  std::string sql;
  SQLiteBindings bindings;
  std::vector<std::string> conditions;
  if (fromIndex) {
    // The bounds go where SQLite can turn them into a range of the index.
    const std::vector<std::string> onStart = boundConditions(bounds, "started_at_ms", bindings);
    sql = std::string(kCandidatesFromIndexHead) + (onStart.empty() ? "" : " WHERE " + joined(onStart, " AND ")) +
          std::string(kCandidatesFromIndexJoin);
  } else {
    sql = std::string(kCandidatesFromRowsHead);
  }
  conditions.emplace_back("conversation_fts MATCH ?");
  bindings.emplace_back(matchExpression);
  if (!fromIndex) {
    for (std::string& condition : boundConditions(bounds, "c.started_at_ms", bindings)) {
      conditions.push_back(std::move(condition));
    }
  }
  if (after) {
    conditions.emplace_back(
        "(bm25(conversation_fts) > ? OR (bm25(conversation_fts) = ? AND (c.started_at_ms < ? OR (c.started_at_ms = ? "
        "AND c.row_id < ?))))");
    bindings.insert(bindings.end(), {after->rank, after->rank, after->startedAtMS, after->startedAtMS, after->rowID});
  }
  bindings.emplace_back(count);
  return {sql + joined(conditions, " AND ") + std::string(kCandidatesTail), std::move(bindings)};
}

// The next candidates after `after`, ranked by the index alone: as many as the `count` +
// kRankingSlack rows ranked settle, which is more than `count` unless a tie holds rows back (the
// caller then asks again for more).
Candidates rankedCandidates(SQLiteConnection& connection, const std::string& matchExpression,
                            const std::optional<RankPosition>& after, std::int64_t count) {
  const std::int64_t ranking = count + kRankingSlack;
  SQLiteBindings bindings{matchExpression};
  std::string sql(kRankHead);
  if (after) {
    sql += kRankAfter;
    bindings.push_back(after->rank);
  }
  sql += kRankTail;
  bindings.emplace_back(ranking);
  const std::vector<SQLiteRow> ranked = connection.query(sql, bindings);

  Candidates candidates{.rows = {}, .last = ranked.size() < static_cast<std::size_t>(ranking)};
  std::size_t settled = ranked.size();
  if (!candidates.last) {
    const SQLiteValue& cut = ranked.back().at("rank");
    while (settled > 0 && ranked[settled - 1].at("rank") == cut) --settled;
  }
  if (settled == 0) return candidates;

  std::vector<const SQLiteValue*> groupRanks;
  std::string list = "[";
  for (std::size_t i = 0; i < settled; ++i) {
    const SQLiteValue& rank = ranked[i].at("rank");
    if (groupRanks.empty() || !(*groupRanks.back() == rank)) groupRanks.push_back(&rank);
    const std::optional<std::int64_t> rowID = integerColumn(ranked[i], "row_id");
    if (!rowID) continue;
    if (list.size() > 1) list += ',';
    list += '[' + std::to_string(*rowID) + ',' + std::to_string(groupRanks.size() - 1) + ',' +
            (after && rank == after->rank ? '1' : '0') + ']';
  }
  list += ']';
  SQLiteBindings order{list, nullptr, nullptr, nullptr};
  if (after) order = {list, after->startedAtMS, after->startedAtMS, after->rowID};
  candidates.rows = connection.query(kOrderRankedSQL, order);
  for (SQLiteRow& row : candidates.rows) {
    const std::optional<std::int64_t> group = integerColumn(row, "tie_group");
    row["rank"] = *groupRanks.at(static_cast<std::size_t>(group.value_or(-1)));
  }
  return candidates;
}

// Whether more than one conversation in kIndexScanShare matches (see above). Counts matches only
// that far, which the index answers without ranking anything.
bool rankFromIndex(SQLiteConnection& connection, const std::string& matchExpression) {
  const std::optional<std::int64_t> highestRowID =
      integerColumn(connection.query("SELECT max(row_id) AS n FROM conversations").at(0), "n");
  if (!highestRowID || *highestRowID < 0) return false;
  const std::int64_t threshold = *highestRowID / kIndexScanShare;
  const std::vector<SQLiteRow> counted = connection.query(
      "SELECT count(*) AS n FROM (SELECT 1 FROM conversation_fts WHERE conversation_fts MATCH ? LIMIT ?)",
      {matchExpression, threshold + 1});
  return integerColumn(counted.at(0), "n").value_or(0) > threshold;
}

// Throws invalidArguments(outOfRange) when a query holds more words or terms than people type,
// where ranking it would cost too much (ConversationStore::kSearchWordBound, kSearchTermBound).
// Reads nothing.
void requireSearchWordBound(const QueryWords& words) {
  if (words.words.size() > ConversationStore::kSearchWordBound) {
    throw ConversationStoreError::invalidArguments(
        InvalidArgumentReason::outOfRange,
        "query must have at most " + std::to_string(ConversationStore::kSearchWordBound) + " words.");
  }
  if (words.terms.size() > ConversationStore::kSearchTermBound) {
    throw ConversationStoreError::invalidArguments(
        InvalidArgumentReason::outOfRange, "query must have at most " +
                                               std::to_string(ConversationStore::kSearchTermBound) +
                                               " terms; a word split by marks counts each of its parts.");
  }
}

ConversationStoreError incompleteSearchCursor() {
  return ConversationStoreError::invalidArguments(InvalidArgumentReason::badCursor, "The search cursor is incomplete.");
}

std::optional<double> rankOf(const SQLiteRow& row) {
  const SQLiteValue* rank = columnValue(row, "rank");
  if (rank == nullptr) return std::nullopt;
  if (const std::optional<std::int64_t> integer = rank->asInteger()) return static_cast<double>(*integer);
  return rank->asReal();
}

std::string scalarSlice(std::u32string_view scalars, MatchRange range) {
  return platform::fromScalars(
      scalars.substr(static_cast<std::size_t>(range.start), static_cast<std::size_t>(range.end - range.start)));
}

// The hit of `words` in a transcript and its excerpt, when the hit lies there. Long transcripts
// are searched in their first kTranscriptPrefixBytes first: the hit and the excerpt found there
// are those of the whole text when every word stands there as typed (a word only the index's
// phrase match finds may yet stand as typed further on) and both the hit (with any marks that
// follow it) and the excerpt end before it does. Only otherwise is the whole text decoded.
std::optional<std::pair<MatchRange, std::string>> transcriptHit(std::string_view body, const QueryWords& words) {
  if (body.size() > kTranscriptPrefixBytes) {
    // Cut before a byte that starts a sequence: the front then decodes, bad sequences included,
    // exactly as it does in the whole text.
    std::size_t cut = kTranscriptPrefixBytes;
    while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) --cut;
    const std::u32string prefix = platform::toScalars(body.substr(0, cut));
    const auto length = static_cast<std::int64_t>(prefix.size());
    const TermHits hits = findTerms(prefix, words);
    if (hits.allAsTyped && hits.range->end < length) {
      const MatchRange window = excerptRange(length, *hits.range);
      if (window.end < length) return std::pair(*hits.range, scalarSlice(prefix, window));
    }
  }
  const std::u32string transcript = platform::toScalars(body);
  const std::optional<MatchRange> hit = matchRange(transcript, words);
  if (!hit) return std::nullopt;
  return std::pair(*hit, scalarSlice(transcript, excerptRange(
                                                     static_cast<std::int64_t>(transcript.size()), *hit)));
}

}  // namespace

ConversationSearchMatch ConversationStore::searchMatchFromRow(const SQLiteRow& row, const QueryWords& words,
                                                              const PageAnnotations& annotations) {
  const std::string* notesJSON = textColumn(row, "agent_notes_records_json");
  const std::vector<AgentNote> notes = decodeAgentNoteRecords(notesJSON == nullptr ? "[]" : *notesJSON);

  const std::string* body = textColumn(row, "body");
  auto found = transcriptHit(body == nullptr ? std::string_view() : *body, words);
  std::string excerpt;
  if (found) {
    excerpt = std::move(found->second);
  } else {
    std::vector<std::string> texts;
    texts.reserve(notes.size());
    for (const AgentNote& note : notes) texts.push_back(note.text);
    const std::u32string notesText = platform::toScalars(joined(texts, "\n"));
    const MatchRange hit =
        matchRange(notesText, words).value_or(MatchRange{0, notesText.empty() ? std::int64_t{0} : std::int64_t{1}});
    excerpt = scalarSlice(notesText, excerptRange(static_cast<std::int64_t>(notesText.size()), hit));
  }

  const std::string* id = textColumn(row, "id");
  const std::optional<std::int64_t> bodyRevision = integerColumn(row, "body_revision");
  if (id == nullptr || !bodyRevision) {
    throw ConversationStoreError::unavailable("Conversation memory returned an invalid record.");
  }

  std::optional<std::string> anchor;
  if (found) {
    ConversationCursor cursor{.kind = ConversationCursorKind::anchor};
    cursor.conversationID = *id;
    cursor.bodyRevision = bodyRevision;
    cursor.matchStart = found->first.start;
    cursor.matchEnd = found->first.end;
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
  QueryWords words = queryWords(query);
  if (words.terms.empty()) {
    throw ConversationStoreError::invalidArguments(InvalidArgumentReason::emptyQuery,
                                                   "Search requires at least one word or number.");
  }
  requireSearchWordBound(words);
  requirePageLimit(limit);
  TimeBounds bounds{.afterMS = after ? std::optional(millisecondsOf(*after)) : std::nullopt,
                    .beforeMS = before ? std::optional(millisecondsOf(*before)) : std::nullopt};

  std::optional<ConversationCursor> position;
  std::optional<RankPosition> start;
  if (cursor) {
    position = ConversationCursor::decode(*cursor, ConversationCursorKind::search);
    if (!position->query || !position->limit || !position->lastStartedAtMS || !position->lastRowID ||
        !position->lastRank) {
      throw incompleteSearchCursor();
    }
    // The cursor is not signed: its words are rebuilt like a client's query (never passed to the
    // index as they stand), and its page size gets the argument's range.
    words = queryWords(*position->query);
    if (words.terms.empty() || !isPageLimit(*position->limit)) throw incompleteSearchCursor();
    requireSearchWordBound(words);
    limit = *position->limit;
    bounds = TimeBounds{.afterMS = position->afterMS, .beforeMS = position->beforeMS};
    start = RankPosition{*position->lastRank, *position->lastStartedAtMS, *position->lastRowID};
  }

  // The index is given the words as typed, so that its tokenizer folds them exactly as it folded
  // the stored text; our own folding only finds the hits in the rows it returns.
  const std::string match = matchExpression(words.words);
  const auto pageSize = static_cast<std::size_t>(limit);
  // Candidates and rows come from one state of the database, as from a single statement.
  std::vector<SQLiteRow> rows = connection_->readSnapshot([&] {
    std::vector<SQLiteRow> found;
    const bool bounded = bounds.afterMS || bounds.beforeMS;
    const bool fromIndex = bounded && rankFromIndex(*connection_, match);
    SQLiteStatement fetch = connection_->prepare(kMatchRowSQL, {std::int64_t{0}});
    std::optional<RankPosition> after = start;
    // Nearly always the first limit + 1 candidates fill the page; a row left out by the
    // conditions on later columns (a recording, an empty transcript) only costs another batch.
    std::int64_t batch = limit + 1;
    while (true) {
      Candidates candidates;
      if (bounded) {
        const auto [sql, bindings] = candidatesQuery(fromIndex, match, bounds, after, batch);
        candidates.rows = connection_->query(sql, bindings);
        candidates.last = candidates.rows.size() < static_cast<std::size_t>(batch);
      } else {
        candidates = rankedCandidates(*connection_, match, after, batch);
      }
      for (const SQLiteRow& candidate : candidates.rows) {
        fetch.rebind({candidate.at("row_id")});
        if (!fetch.step()) continue;
        SQLiteRow row = fetch.row();
        row["rank"] = candidate.at("rank");
        found.push_back(std::move(row));
        if (found.size() > pageSize) return found;
      }
      if (candidates.last) return found;
      if (!candidates.rows.empty()) {
        const SQLiteRow& last = candidates.rows.back();
        after = RankPosition{last.at("rank"), last.at("started_at_ms"), last.at("row_id")};
      }
      batch = bounded ? std::min(batch * 4, kLargestCandidateBatch) : batch * 4;
    }
  });
  const bool more = rows.size() > pageSize;
  if (more) rows.resize(pageSize);

  std::vector<std::int64_t> rowIDs;
  for (const SQLiteRow& row : rows) {
    if (const std::optional<std::int64_t> rowID = integerColumn(row, "row_id")) rowIDs.push_back(*rowID);
  }
  const PageAnnotations annotations = annotationsByRow(rowIDs);

  ConversationPage<ConversationSearchMatch> page;
  page.items.reserve(rows.size());
  for (const SQLiteRow& row : rows) page.items.push_back(searchMatchFromRow(row, words, annotations));

  if (more && !rows.empty()) {
    const std::optional<double> lastRank = rankOf(rows.back());
    const std::optional<std::int64_t> lastStartedAtMS = integerColumn(rows.back(), "started_at_ms");
    const std::optional<std::int64_t> lastRowID = integerColumn(rows.back(), "row_id");
    if (lastRank && lastStartedAtMS && lastRowID) {
      ConversationCursor next{.kind = ConversationCursorKind::search};
      next.query = position ? *position->query : joined(words.words, " ");
      next.afterMS = bounds.afterMS;
      next.beforeMS = bounds.beforeMS;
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
