#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::memory {

// The text work of search and context pages, apart from the database: the words of a query, the
// full-text expression made of them, where terms occur in a text, and the windows cut around a
// hit. Pure functions, safe on any thread. Positions and lengths count Unicode scalars; texts and
// terms are folded as SearchFoldedText (TextFolding.h) folds them.

// A hit range: start and exclusive end.
struct MatchRange {
  std::int64_t start;
  std::int64_t end;
  bool operator==(const MatchRange& other) const = default;
};

// The words of a query (NFC) as typed, and the same words folded; the two lists pair up one to
// one.
struct QueryWords {
  std::vector<std::string> words;
  std::vector<std::string> terms;
};
// Words are maximal runs of letters, marks and numbers of the query's NFC form, in query order,
// duplicates kept.
QueryWords queryWords(std::string_view query);
// queryWords(query).terms: each word folded as the texts searched are folded.
std::vector<std::string> searchTerms(std::string_view query);
// queryWords(query).words: what the full-text index is given, so that its tokenizer folds them
// as it folded the stored text.
std::vector<std::string> searchWords(std::string_view query);

// The full-text MATCH expression of `words`: each word in double quotes (inner quotes doubled),
// joined with " AND ". Bind it as a parameter; it never becomes SQL text.
std::string matchExpression(const std::vector<std::string>& words);

// What matchRange finds, and whether every term occurs in the text.
struct TermHits {
  std::optional<MatchRange> range;
  bool all = false;
};
// Folds `text` only as far as the first occurrence of every term (terms that fold to nothing are
// ignored); see matchRange for the range.
TermHits findTerms(std::u32string_view text, const std::vector<std::string>& terms);
// From the earliest first occurrence of any term in the folded `text` to the latest end of a
// first occurrence (at least start + 1); nothing when no term occurs. Terms match anywhere, also
// inside longer words. The range is mapped back to positions in `text`.
std::optional<MatchRange> matchRange(std::u32string_view text, const std::vector<std::string>& terms);

// The excerpt window of a text of `length` scalars: the whole text up to 600 scalars, else
// exactly 600 scalars centred on the hit (starting at it when it is longer than 600), shifted
// back from the end of the text when needed.
MatchRange excerptRange(std::int64_t length, MatchRange range);

// Where a context page from `start` to `end` of `text` ends: just after the last pair of line
// feeds within both the window and its last 400 scalars, else `end`; the last page of a text and
// windows shorter than 2 scalars are never cut.
std::int64_t pageEnd(std::u32string_view text, std::int64_t start, std::int64_t end);

}  // namespace tavro::memory
