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

namespace {

// One query word as hit finding looks for it: its terms, folded, which the index matches as a
// phrase of consecutive tokens.
struct Phrase {
  std::vector<std::u32string> parts;
  std::size_t resume = 0;  // first folded position not yet ruled out as the start of a unit
  std::optional<std::size_t> unitStart;
  std::size_t unitEnd = 0;
};

enum class UnitCheck { found, absent, needsMore };

// Whether the folded scalars [from, to) come from one run of token characters of the source: the
// marks left out of the folded text between them must be diacritics the tokenizer folds away, not
// separators ("e\u0345x" is two tokens, and "ex" does not stand there).
bool joinedInSource(const SearchFoldedText& folded, std::u32string_view source, std::size_t from, std::size_t to) {
  for (std::size_t position = from; position + 1 < to; ++position) {
    for (std::size_t between = folded.sourceStart(position) + 1; between < folded.sourceStart(position + 1); ++between) {
      if (indexCharacterClass(source[between]) != IndexCharacterClass::foldedDiacritic) return false;
    }
  }
  return true;
}

// Whether the phrase stands whole at folded position `start`, where its first part is known to
// begin: each part lies within one token of the source text, each part but the last ends its
// token, and each but the first starts the token after the one before, with only separators in
// between. The outer ends are as free as a single term's, which may lie inside a longer word. Sets
// `end` to the end of the last part.
UnitCheck checkUnit(const SearchFoldedText& folded, std::u32string_view source, const Phrase& phrase,
                    std::size_t start, std::size_t& end) {
  const std::u32string& scalars = folded.folded();
  const UnitCheck moreOrAbsent = folded.complete() ? UnitCheck::absent : UnitCheck::needsMore;
  std::size_t position = start;
  for (std::size_t i = 0; i < phrase.parts.size(); ++i) {
    const std::u32string& part = phrase.parts[i];
    if (i > 0) {
      while (position < scalars.size() &&
             indexCharacterClass(source[folded.sourceStart(position)]) != IndexCharacterClass::tokenCharacter) {
        ++position;
      }
      const std::size_t available = std::min(part.size(), scalars.size() - position);
      if (scalars.compare(position, available, part, 0, available) != 0) return UnitCheck::absent;
      if (available < part.size()) return moreOrAbsent;
    }
    if (!joinedInSource(folded, source, position, position + part.size())) return UnitCheck::absent;
    position += part.size();
    if (i + 1 == phrase.parts.size()) break;
    // The source lies whole before us even where it is not folded yet. Folded diacritics go on
    // with a token; the first other character ends it unless it is a token character itself.
    std::size_t next = folded.sourceStart(position - 1) + 1;
    while (next < source.size() && indexCharacterClass(source[next]) == IndexCharacterClass::foldedDiacritic) ++next;
    if (next < source.size() && indexCharacterClass(source[next]) == IndexCharacterClass::tokenCharacter) {
      return UnitCheck::absent;
    }
  }
  end = position;
  return UnitCheck::found;
}

// Looks for the first unit of `phrase` in what is folded of the text so far, from its resume
// position on.
void findUnit(const SearchFoldedText& folded, std::u32string_view source, Phrase& phrase) {
  const std::u32string& scalars = folded.folded();
  const std::u32string& first = phrase.parts.front();
  while (true) {
    const std::size_t candidate = scalars.find(first, phrase.resume);
    if (candidate == std::u32string::npos) {
      // Where a later fold could still complete the first part.
      const std::size_t tail = std::min(scalars.size(), first.size() - 1);
      phrase.resume = std::max(phrase.resume, scalars.size() - tail);
      return;
    }
    std::size_t end = 0;
    switch (checkUnit(folded, source, phrase, candidate, end)) {
      case UnitCheck::found:
        phrase.unitStart = candidate;
        phrase.unitEnd = end;
        return;
      case UnitCheck::needsMore:
        phrase.resume = candidate;
        return;
      case UnitCheck::absent:
        phrase.resume = candidate + 1;
        break;
    }
  }
}

}  // namespace

TermHits findTerms(std::u32string_view text, const QueryWords& words) {
  std::vector<Phrase> phrases;
  for (const std::vector<std::string>& terms : words.phrases) {
    Phrase phrase;
    for (const std::string& term : terms) {
      const std::u32string termScalars = platform::toScalars(term);
      SearchFoldedText foldedTerm(termScalars);
      foldedTerm.foldAll();
      if (!foldedTerm.folded().empty()) phrase.parts.push_back(foldedTerm.folded());
    }
    if (!phrase.parts.empty()) phrases.push_back(std::move(phrase));
  }
  if (phrases.empty()) return {};

  // Only the first unit of each word counts, so the text is folded only as far as the last of
  // them. Each round goes on where the one before stopped.
  SearchFoldedText folded(text);
  std::size_t pending = phrases.size();
  for (std::size_t step = kFirstHitScanStep; pending > 0 && folded.foldMore(step);
       step = std::min(step * 2, kLargestHitScanStep)) {
    for (Phrase& phrase : phrases) {
      if (phrase.unitStart) continue;
      findUnit(folded, text, phrase);
      if (phrase.unitStart) --pending;
    }
  }

  // A word that stands whole nowhere (the index may have matched it in a form our folding does
  // not reproduce) still marks where its parts first occur. By now the text is folded whole.
  std::optional<std::size_t> start;
  std::optional<std::size_t> end;
  const auto take = [&](std::size_t from, std::size_t to) {
    start = std::min(start.value_or(from), from);
    end = std::max(end.value_or(to), to);
  };
  for (const Phrase& phrase : phrases) {
    if (phrase.unitStart) {
      take(*phrase.unitStart, phrase.unitEnd);
      continue;
    }
    for (const std::u32string& part : phrase.parts) {
      const std::size_t position = folded.folded().find(part);
      if (position != std::u32string::npos) take(position, position + part.size());
    }
  }
  if (!start) return {};
  // Marks after the hit belong to the character they follow: a word of a script whose vowel signs
  // end the index's tokens is taken whole, not cut between a letter and its sign.
  std::size_t sourceEnd = folded.sourceEnd(*end);
  while (sourceEnd < text.size() && isSearchMark(text[sourceEnd]) &&
         indexCharacterClass(text[sourceEnd]) != IndexCharacterClass::tokenCharacter) {
    ++sourceEnd;
  }
  return {.range = MatchRange{static_cast<std::int64_t>(folded.sourceStart(*start)),
                              static_cast<std::int64_t>(sourceEnd)},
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
    result.terms.insert(result.terms.end(), terms.begin(), terms.end());
    result.phrases.push_back(std::move(terms));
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

std::optional<MatchRange> matchRange(std::u32string_view text, const QueryWords& words) {
  return findTerms(text, words).range;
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
