// The pure text work of search and context pages: query words, hit ranges, excerpt windows and
// page ends. No database here.

#include "memory/SearchText.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "memory/StoreReadSupport.h"
#include "memory/TextFolding.h"
#include "platform/UnicodeText.h"

namespace tavro::memory {

namespace {

constexpr std::int64_t kExcerptLength = 600;

// Hits are searched for after folding this many transcript scalars, then twice as many each round
// up to the largest step, so that a scan ends soon after the first occurrence of every term
// without searching a long transcript in thousands of rounds.
constexpr std::size_t kFirstHitScanStep = 256;
constexpr std::size_t kLargestHitScanStep = 1 << 16;

}  // namespace

TermHits findTerms(std::u32string_view text, const std::vector<std::string>& terms) {
  struct Needle {
    std::u32string scalars;
    std::optional<std::size_t> found;
  };
  std::vector<Needle> needles;
  for (const std::string& term : terms) {
    const std::u32string termScalars = platform::toScalars(term);
    SearchFoldedText foldedTerm(termScalars);
    foldedTerm.foldAll();
    if (!foldedTerm.folded().empty()) needles.push_back(Needle{foldedTerm.folded(), std::nullopt});
  }
  if (needles.empty()) return {};

  // Only the first occurrence of each term counts, so the text is folded only as far as the last
  // of them. Each round looks again only where a new occurrence can end: in the newly folded part.
  SearchFoldedText folded(text);
  std::size_t pending = needles.size();
  std::size_t searched = 0;
  for (std::size_t step = kFirstHitScanStep; pending > 0 && folded.foldMore(step);
       step = std::min(step * 2, kLargestHitScanStep)) {
    const std::u32string& scalars = folded.folded();
    for (Needle& needle : needles) {
      if (needle.found) continue;
      const std::size_t overlap = needle.scalars.size() - 1;
      const std::size_t position = scalars.find(needle.scalars, searched > overlap ? searched - overlap : 0);
      if (position == std::u32string::npos) continue;
      needle.found = position;
      --pending;
    }
    searched = scalars.size();
  }

  std::optional<std::size_t> start;
  std::optional<std::size_t> end;
  for (const Needle& needle : needles) {
    if (!needle.found) continue;
    start = std::min(start.value_or(*needle.found), *needle.found);
    end = std::max(end.value_or(0), *needle.found + needle.scalars.size());
  }
  if (!start) return {};
  return {.range = MatchRange{static_cast<std::int64_t>(folded.sourceStart(*start)),
                              static_cast<std::int64_t>(folded.sourceEnd(*end))},
          .all = pending == 0};
}

// Split where the folded text has a scalar outside the letters, marks and numbers, so both lists
// always pair up.
QueryWords queryWords(std::string_view query) {
  // NFC first: a decomposed accent would otherwise be folded differently from the precomposed
  // letter it stands for.
  const std::u32string scalars = platform::toScalars(platform::canonicalKey(query));
  QueryWords result;
  std::u32string word;
  const auto flush = [&] {
    if (word.empty()) return;
    // Folded exactly as the texts are for hit finding, marks they leave out included (U+0345
    // alone would otherwise fold to a letter that no text holds).
    SearchFoldedText term(word);
    term.foldAll();
    result.words.push_back(platform::fromScalars(word));
    result.terms.push_back(platform::fromScalars(term.folded()));
    word.clear();
  };
  for (char32_t scalar : scalars) {
    if (isSearchAlphanumeric(searchFolded(scalar))) {
      word.push_back(scalar);
    } else {
      flush();
    }
  }
  flush();
  return result;
}

std::vector<std::string> searchTerms(std::string_view query) { return queryWords(query).terms; }

std::vector<std::string> searchWords(std::string_view query) { return queryWords(query).words; }

std::string matchExpression(const std::vector<std::string>& words) {
  std::vector<std::string> quoted;
  quoted.reserve(words.size());
  for (const std::string& word : words) {
    std::string text = "\"";
    for (char c : word) {
      text += c;
      if (c == '"') text += '"';
    }
    text += '"';
    quoted.push_back(std::move(text));
  }
  return joined(quoted, " AND ");
}

std::optional<MatchRange> matchRange(std::u32string_view text,
                                                                           const std::vector<std::string>& terms) {
  return findTerms(text, terms).range;
}

MatchRange excerptRange(std::int64_t length, MatchRange range) {
  if (length <= kExcerptLength) return {0, length};
  const std::int64_t span = range.end - range.start;
  const std::int64_t pad = span <= kExcerptLength ? (kExcerptLength - std::max<std::int64_t>(span, 1)) / 2 : 0;
  std::int64_t start = std::max<std::int64_t>(0, range.start - pad);
  const std::int64_t end = std::min(start + kExcerptLength, length);
  if (end - start < kExcerptLength) start = end - kExcerptLength;
  return {start, end};
}

std::int64_t pageEnd(std::u32string_view text, std::int64_t start, std::int64_t end) {
  const auto n = static_cast<std::int64_t>(text.size());
  if (end >= n || start >= end) return end;
  const std::int64_t lo = std::max(start, end - 400);
  if (end - lo < 2) return end;
  for (std::int64_t i = end - 1; i >= lo + 1; --i) {
    if (text[static_cast<std::size_t>(i - 1)] == U'\n' && text[static_cast<std::size_t>(i)] == U'\n') return i + 1;
  }
  return end;
}

}  // namespace tavro::memory
