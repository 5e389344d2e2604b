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

// A folded range [start, end) of the text searched.
struct FoldedPlace {
  std::size_t start;
  std::size_t end;
};

// One way of looking for a word, in what is folded of the text so far: still looking from
// `resume` on (the first folded position not yet ruled out as the start of a place), found, or
// absent from the whole text.
struct PlaceSearch {
  std::size_t resume = 0;
  std::optional<FoldedPlace> found;
  bool absent = false;
  bool done() const { return found || absent; }
  // No candidate of `length` scalars in what is folded so far: only its last length - 1 scalars
  // may still begin one that a later fold completes, and once the text is folded whole, none.
  void noneYet(const SearchFoldedText& folded, std::size_t length) {
    const std::size_t size = folded.folded().size();
    resume = std::max(resume, size - std::min(size, length - 1));
    absent = folded.complete();
  }
};

// One query word as hit finding looks for it: as typed, and as the index's phrase match finds it,
// which counts only where the word stands nowhere as typed. The index reads words that differ only
// in their vowel signs alike (है, हो and हुआ are all "ह" to it), so its match may lie on another
// word before the one searched for.
struct Word {
  std::u32string scalars;             // the word as typed, folded
  std::vector<bool> splitAfter;       // per scalar but the last, whether a separator mark follows it
  std::vector<std::u32string> parts;  // its terms, folded
  PlaceSearch asTyped;
  PlaceSearch asTokens;
  std::optional<FoldedPlace> place;
  bool settled = false;
};

bool isTokenCharacter(char32_t scalar) {
  return indexCharacterClass(scalar) == IndexCharacterClass::tokenCharacter;
}

bool isFoldedDiacritic(char32_t scalar) {
  return indexCharacterClass(scalar) == IndexCharacterClass::foldedDiacritic;
}

// Whether the folded scalars at `position` and the one after it come from one run of the source:
// the marks left out of the folded text between them must be diacritics the tokenizer folds away,
// not separators ("e\u0345x" is two tokens).
bool joinedToNext(const SearchFoldedText& folded, std::u32string_view source, std::size_t position) {
  for (std::size_t between = folded.sourceStart(position) + 1; between < folded.sourceStart(position + 1); ++between) {
    if (!isFoldedDiacritic(source[between])) return false;
  }
  return true;
}

// Whether the folded scalars [from, to) come from one run of the source.
bool joinedInSource(const SearchFoldedText& folded, std::u32string_view source, std::size_t from, std::size_t to) {
  for (std::size_t position = from; position + 1 < to; ++position) {
    if (!joinedToNext(folded, source, position)) return false;
  }
  return true;
}

// Whether the word's folded scalars, found at folded position `at`, stand there as typed: a mark
// that splits the text may stand only where the word as typed is split too ("ex" does not stand in
// "e\u0345x", but "e\u0345x" and "e\u0329x" do, as does "ex" for both).
bool standsAsTyped(const SearchFoldedText& folded, std::u32string_view source, const Word& word, std::size_t at) {
  for (std::size_t gap = 0; gap + 1 < word.scalars.size(); ++gap) {
    if (!word.splitAfter[gap] && !joinedToNext(folded, source, at + gap)) return false;
  }
  return true;
}

// Whether the token character at source[at] begins its token: before it, past any folded
// diacritics, stands a separator or nothing.
bool startsToken(std::u32string_view source, std::size_t at) {
  std::size_t before = at;
  while (before > 0 && isFoldedDiacritic(source[before - 1])) --before;
  return before == 0 || !isTokenCharacter(source[before - 1]);
}

// Whether the token holding the token character source[at] ends with it (and the folded
// diacritics after it). The source lies whole before us even where it is not folded yet.
bool endsToken(std::u32string_view source, std::size_t at) {
  std::size_t next = at + 1;
  while (next < source.size() && isFoldedDiacritic(source[next])) ++next;
  return next == source.size() || !isTokenCharacter(source[next]);
}

// Whether the folded scalars [from, to) are one whole token of the source.
bool wholeToken(const SearchFoldedText& folded, std::u32string_view source, std::size_t from, std::size_t to) {
  for (std::size_t position = from; position < to; ++position) {
    if (!isTokenCharacter(source[folded.sourceStart(position)])) return false;
  }
  return joinedInSource(folded, source, from, to) && startsToken(source, folded.sourceStart(from)) &&
         endsToken(source, folded.sourceStart(to - 1));
}

enum class TokensCheck { found, absent, needsMore };

// Whether the word's parts stand as consecutive whole tokens from folded position `start`, where
// its first part is known to begin; sets `end` to the end of the last part.
TokensCheck checkTokens(const SearchFoldedText& folded, std::u32string_view source, const Word& word,
                        std::size_t start, std::size_t& end) {
  const std::u32string& scalars = folded.folded();
  const TokensCheck moreOrAbsent = folded.complete() ? TokensCheck::absent : TokensCheck::needsMore;
  std::size_t position = start;
  for (std::size_t i = 0; i < word.parts.size(); ++i) {
    const std::u32string& part = word.parts[i];
    if (i > 0) {
      // The token before has ended, so the next token character begins the next token.
      while (position < scalars.size() && !isTokenCharacter(source[folded.sourceStart(position)])) ++position;
      const std::size_t available = std::min(part.size(), scalars.size() - position);
      if (scalars.compare(position, available, part, 0, available) != 0) return TokensCheck::absent;
      if (available < part.size()) return moreOrAbsent;
    }
    if (!wholeToken(folded, source, position, position + part.size())) return TokensCheck::absent;
    position += part.size();
  }
  end = position;
  return TokensCheck::found;
}

// Looks for the first place of the word's folded scalars in what is folded so far.
void findAsTyped(const SearchFoldedText& folded, std::u32string_view source, Word& word) {
  const std::u32string& scalars = folded.folded();
  PlaceSearch& search = word.asTyped;
  while (!search.done()) {
    const std::size_t candidate = scalars.find(word.scalars, search.resume);
    if (candidate == std::u32string::npos) return search.noneYet(folded, word.scalars.size());
    if (standsAsTyped(folded, source, word, candidate)) {
      search.found = FoldedPlace{candidate, candidate + word.scalars.size()};
    } else {
      search.resume = candidate + 1;
    }
  }
}

// Looks for the first place of the word's parts as consecutive whole tokens in what is folded so
// far.
void findAsTokens(const SearchFoldedText& folded, std::u32string_view source, Word& word) {
  const std::u32string& scalars = folded.folded();
  const std::u32string& first = word.parts.front();
  PlaceSearch& search = word.asTokens;
  while (!search.done()) {
    const std::size_t candidate = scalars.find(first, search.resume);
    if (candidate == std::u32string::npos) return search.noneYet(folded, first.size());
    std::size_t end = 0;
    switch (checkTokens(folded, source, word, candidate, end)) {
      case TokensCheck::found:
        search.found = FoldedPlace{candidate, end};
        return;
      case TokensCheck::needsMore:
        search.resume = candidate;
        return;
      case TokensCheck::absent:
        search.resume = candidate + 1;
        break;
    }
  }
}

// Settles the word's place: where it stands as typed; else, once it is known to stand nowhere so,
// where the index's phrase match finds it; else nowhere.
void settle(Word& word) {
  if (word.asTyped.found) {
    word.place = word.asTyped.found;
  } else if (!word.asTyped.absent) {
    return;
  } else if (word.asTokens.found) {
    word.place = word.asTokens.found;
  } else if (!word.asTokens.absent) {
    return;
  }
  word.settled = true;
}

std::u32string foldedScalars(std::string_view text) {
  const std::u32string scalars = platform::toScalars(text);
  SearchFoldedText folded(scalars);
  folded.foldAll();
  return folded.folded();
}

// Sets the word as typed, folded, and where marks left out of the folding split it.
void setTyped(Word& word, std::string_view typed) {
  const std::u32string scalars = platform::toScalars(typed);
  SearchFoldedText folded(scalars);
  folded.foldAll();
  word.scalars = folded.folded();
  for (std::size_t position = 0; position + 1 < word.scalars.size(); ++position) {
    word.splitAfter.push_back(!joinedToNext(folded, scalars, position));
  }
}

}  // namespace

TermHits findTerms(std::u32string_view text, const QueryWords& words) {
  std::vector<Word> searched;
  for (std::size_t i = 0; i < words.phrases.size(); ++i) {
    Word word;
    for (const std::string& term : words.phrases[i]) {
      std::u32string part = foldedScalars(term);
      if (!part.empty()) word.parts.push_back(std::move(part));
    }
    if (word.parts.empty()) continue;
    if (i < words.words.size()) setTyped(word, words.words[i]);
    if (word.scalars.empty()) word.asTyped.absent = true;
    // A word of one term that folds to that term: its tokens stand wherever its scalars do.
    if (word.parts.size() == 1 && word.parts.front() == word.scalars) word.asTokens.absent = true;
    searched.push_back(std::move(word));
  }
  if (searched.empty()) return {};

  // Only the first place of each word counts, so the text is folded only as far as the last of
  // them is settled. Each round goes on where the one before stopped.
  SearchFoldedText folded(text);
  std::size_t pending = searched.size();
  for (std::size_t step = kFirstHitScanStep; pending > 0 && folded.foldMore(step);
       step = std::min(step * 2, kLargestHitScanStep)) {
    for (Word& word : searched) {
      if (word.settled) continue;
      if (!word.asTyped.done()) findAsTyped(folded, text, word);
      // The phrase match counts only where the word stands nowhere as typed, which is known only
      // once the text is folded whole; it is then looked for in one pass.
      if (word.asTyped.absent && !word.asTokens.done()) findAsTokens(folded, text, word);
      settle(word);
      if (word.settled) --pending;
    }
  }

  // A word found in neither way (the index may have matched it in a form our folding does not
  // reproduce) still marks where its parts first occur. By now the text is folded whole.
  std::optional<std::size_t> start;
  std::optional<std::size_t> end;
  const auto take = [&](std::size_t from, std::size_t to) {
    start = std::min(start.value_or(from), from);
    end = std::max(end.value_or(to), to);
  };
  bool allAsTyped = true;
  for (const Word& word : searched) {
    if (word.place) {
      take(word.place->start, word.place->end);
      allAsTyped = allAsTyped && word.asTyped.found.has_value();
      continue;
    }
    allAsTyped = false;
    for (const std::u32string& part : word.parts) {
      const std::size_t position = folded.folded().find(part);
      if (position != std::u32string::npos) take(position, position + part.size());
    }
  }
  if (!start) return {};
  // Marks after the hit belong to the character they follow: a word of a script whose vowel signs
  // end the index's tokens is taken whole, not cut between a letter and its sign.
  std::size_t sourceEnd = folded.sourceEnd(*end);
  while (sourceEnd < text.size() && isSearchMark(text[sourceEnd]) && !isTokenCharacter(text[sourceEnd])) {
    ++sourceEnd;
  }
  return {.range = MatchRange{static_cast<std::int64_t>(folded.sourceStart(*start)),
                              static_cast<std::int64_t>(sourceEnd)},
          .allAsTyped = allAsTyped};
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
      terms.push_back(platform::fromScalars(
          foldedScalars(std::string_view(composed).substr(spans[next].start, spans[next].end - spans[next].start))));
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
