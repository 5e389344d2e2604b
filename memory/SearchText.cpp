// The pure text work of search and context pages: query words, hit ranges, excerpt windows and
// page ends. No database here.

#include "memory/SearchText.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "memory/IndexTokenizer.h"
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

// The bytes `scalar` takes in UTF-8.
std::size_t utf8Length(char32_t scalar) {
  if (scalar < 0x80) return 1;
  if (scalar < 0x800) return 2;
  return scalar < 0x10000 ? 3 : 4;
}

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

QueryWords queryWords(std::string_view query) {
  // NFC first: a decomposed accent would otherwise be folded differently from the precomposed
  // letter it stands for.
  const std::string composed = platform::canonicalKey(query);

  // The byte ranges of the runs of letters, marks and numbers and of the tokens, in order; a word
  // is a maximal chain of overlapping ones.
  struct Span {
    std::size_t start;
    std::size_t end;
    bool token;
  };
  std::vector<Span> spans;
  std::optional<std::size_t> runStart;
  std::size_t offset = 0;
  for (const char32_t scalar : platform::toScalars(composed)) {
    const bool inRun = isSearchAlphanumeric(searchFolded(scalar));
    if (inRun && !runStart) runStart = offset;
    if (!inRun && runStart) {
      spans.push_back(Span{*runStart, offset, false});
      runStart.reset();
    }
    offset += utf8Length(scalar);
  }
  if (runStart) spans.push_back(Span{*runStart, offset, false});
  for (const TokenSpan& token : indexTokens(composed)) spans.push_back(Span{token.start, token.end, true});
  std::stable_sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.start < b.start; });

  QueryWords result;
  std::size_t next = 0;
  while (next < spans.size()) {
    const std::size_t start = spans[next].start;
    std::size_t end = spans[next].end;
    std::vector<std::string> terms;
    for (; next < spans.size() && spans[next].start < end; ++next) {
      end = std::max(end, spans[next].end);
      if (!spans[next].token) continue;
      // Folded exactly as the texts are for hit finding, the accents they leave out included.
      const std::u32string scalars =
          platform::toScalars(std::string_view(composed).substr(spans[next].start, spans[next].end - spans[next].start));
      SearchFoldedText term(scalars);
      term.foldAll();
      terms.push_back(platform::fromScalars(term.folded()));
    }
    // A run without a token would be an empty phrase to the index, which matches nothing.
    if (terms.empty()) continue;
    result.words.push_back(composed.substr(start, end - start));
    for (std::string& term : terms) result.terms.push_back(std::move(term));
  }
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
