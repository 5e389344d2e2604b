#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace tavro::memory {

// Where the full-text index's tokenizer finds words, so that search can split a query exactly
// where the index splits the texts it holds.
//
// SQLite's own "unicode61" tokenizer with the arguments conversation_fts declares
// ("remove_diacritics 2") does the work: its character tables, not ICU's, decide what belongs to a
// word. Private-use and unassigned characters (to SQLite: all that Unicode assigned after its
// tables were made, such as newer emoji) are parts of words; marks end a word unless they are
// among the few diacritics it folds away.

// One token: the byte range [start, end) of its source text in the text tokenized.
struct TokenSpan {
  std::size_t start;
  std::size_t end;
  bool operator==(const TokenSpan& other) const = default;
};

// The tokens of `text` (UTF-8), in order, as the index reads a query. A token's source text is
// never empty and, tokenized alone, is that one token again.
// Thread-safe. Throws ConversationStoreError (unavailable) when SQLite cannot provide the tokenizer
// (out of memory) or `text` is longer than it takes (2 GiB).
std::vector<TokenSpan> indexTokens(std::string_view text);

// How the tokenizer reads one character wherever it stands: a token character starts a token or
// goes on with one; a diacritic it folds away goes on with a token (and is dropped from it) but
// never starts one; a separator ends a token and is no part of any.
enum class IndexCharacterClass : unsigned char { separator, tokenCharacter, foldedDiacritic };

// The class of `scalar`, learnt from the tokenizer itself the first time a character of its
// neighbourhood is asked for. Surrogates and values beyond U+10FFFF are separators.
// Thread-safe. Throws what indexTokens throws.
IndexCharacterClass indexCharacterClass(char32_t scalar);

}  // namespace tavro::memory
