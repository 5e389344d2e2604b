#pragma once

#include <string>
#include <string_view>

namespace tavro::memory {

// The case- and accent-insensitive folding that search uses for its terms and for finding hits in
// the texts it returns.
//
// The full-text index's tokenizer ("unicode61 remove_diacritics 2") decides what matches; terms
// must fold to exactly the tokens the index holds, or a word stored in a transcript cannot be
// found by typing it as written. So this folding copies the tokenizer rather than a general
// diacritic-insensitive folding: simple Unicode case folding, and accents removed only from
// letters whose canonical decomposition is an ASCII letter followed by combining marks (é, ǖ, ế
// become e, u, e; й, έ, が keep theirs, exactly as the index keeps them).
//
// Every scalar folds to exactly one scalar, so positions found in folded text are positions in
// the source text too. Pure functions, safe on any thread.

// `scalars` folded scalar by scalar; the result has the same length.
std::u32string searchFolded(std::u32string_view scalars);

// One scalar folded.
char32_t searchFolded(char32_t scalar);

// True for the scalars of Unicode's general categories L, M and N (letters, marks, numbers), the
// ones that search terms are made of.
bool isSearchAlphanumeric(char32_t scalar);

}  // namespace tavro::memory
