#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::memory {

// The text work of search and context pages, apart from the database: the words of a query, the
// full-text expression made of them, where terms occur in a text, and the windows cut around a
// hit. Pure functions, safe on any thread (a query's words come from SQLite's tokenizer, but not
// from any store). Positions and lengths count Unicode scalars; texts and terms are folded as
// SearchFoldedText (TextFolding.h) folds them.

// A hit range: start and exclusive end.
struct MatchRange {
  std::int64_t start;
  std::int64_t end;
  bool operator==(const MatchRange& other) const = default;
};

// The words of a query (NFC) as typed, what the full-text index is given, and the search terms,
// what hit finding looks for: all of them in query order, and those of each word apart.
struct QueryWords {
  std::vector<std::string> words;
  std::vector<std::string> terms;
  std::vector<std::vector<std::string>> phrases;  // per word, its terms
};
// The index decides what matches, so the query is split with its own tokenizer (indexTokens,
// IndexTokenizer.h), and the terms are its tokens: the source text of each token of the query's
// NFC form, folded as the texts searched are folded, in query order, duplicates kept. Hit finding
// then looks for exactly what the index matched.
//
// A word is a maximal run of letters, marks and numbers, widened to whole tokens, or a token
// outside every run: a character the tokenizer counts as part of a word joins runs (private use,
// unassigned, newer than its tables: "a\uE000b" is one word and one term). A word holds one or
// more tokens, and the index matches a word of several as a phrase: a mark that the tokenizer
// does not fold away ends its tokens, so "e\u0345x" is one word, the phrase "e x" to the index,
// with the terms "e" and "x"; so is a Hindi or Tamil word at its vowel signs and viramas. Runs in
// which the tokenizer finds no token (a lone variation selector) are left out. Each word alone
// gives that word and its own terms again, so words joined with blanks give the same words and
// terms. Throws what indexTokens throws.
QueryWords queryWords(std::string_view query);
// queryWords(query).terms.
std::vector<std::string> searchTerms(std::string_view query);
// queryWords(query).words: what the full-text index is given, so that its tokenizer folds them
// as it folded the stored text.
std::vector<std::string> searchWords(std::string_view query);

// The full-text MATCH expression of `words`: each word in double quotes (inner quotes doubled),
// joined with " AND ". Bind it as a parameter; it never becomes SQL text.
std::string matchExpression(const std::vector<std::string>& words);

// What matchRange finds, and whether every word stands as typed in the text. Only then is the
// range also that of any longer text that begins with this one (provided that text goes on past
// the range): a word placed by the index's phrase match gives way to the word as typed wherever
// it stands later.
struct TermHits {
  std::optional<MatchRange> range;
  bool allAsTyped = false;
};
// Folds `text` only as far as the first place of every word of `words` is certain (terms that
// fold to nothing are ignored); see matchRange for the range. Throws what indexCharacterClass
// throws.
TermHits findTerms(std::u32string_view text, const QueryWords& words);
// Where the words of `words` first stand in the folded `text`, from the earliest start to the
// latest end, mapped back to positions in `text`; nothing when no term occurs.
// A word's place is where its folded scalars first stand one after the other, inside a longer
// word too ("art" in "start"). Only a word that stands nowhere so takes the first place where the
// index's phrase match finds it, its terms as consecutive whole tokens of the text with only
// separators between them: the index drops vowel signs and viramas, so it reads है and हो alike,
// and its match may lie on another word. Neither may reach across a separator mark that folding
// leaves out ("e\u0345x" is two tokens, and "ex" does not stand there), except that a word typed
// with such a mark stands where the text holds one at the same place ("e\u0345x" stands in
// "e\u0329x", and in "ex" too). A word found in neither way counts where each of its terms first
// occurs. The range goes on over the marks that follow it (at least start + 1 long).
std::optional<MatchRange> matchRange(std::u32string_view text, const QueryWords& words);

// The excerpt window of a text of `length` scalars: the whole text up to 600 scalars, else
// exactly 600 scalars centred on the hit (starting at it when it is longer than 600), shifted
// back from the end of the text when needed.
MatchRange excerptRange(std::int64_t length, MatchRange range);

// Where a context page from `start` to `end` of `text` ends: just after the last pair of line
// feeds within both the window and its last 400 scalars, else `end`; the last page of a text and
// windows shorter than 2 scalars are never cut.
std::int64_t pageEnd(std::u32string_view text, std::int64_t start, std::int64_t end);

}  // namespace tavro::memory
