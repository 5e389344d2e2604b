#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::memory {

// The case- and accent-insensitive folding that search uses for its terms and for finding hits in
// the texts it returns.
//
// The full-text index's tokenizer ("unicode61 remove_diacritics 2") decides what matches; hit
// finding must fold the way it does, or a row the index found gets no hit. So this folding copies
// the tokenizer rather than a general diacritic-insensitive folding: simple Unicode case folding,
// and accents removed only from letters whose canonical decomposition is an ASCII letter followed
// by combining marks (é, ǖ, ế become e, u, e; й, έ, が keep theirs, exactly as the index keeps
// them). Wherever the tokenizer folds two characters of a word alike, so does this (it may also
// fold alike characters that the tokenizer's older tables keep apart, such as newer capitals,
// which only finds more); search terms are made of whole tokens (SearchText.h), so that is all
// hit finding needs. Pure functions, safe on any thread.

// `scalars` folded scalar by scalar; the result has the same length.
std::u32string searchFolded(std::u32string_view scalars);

// One scalar folded.
char32_t searchFolded(char32_t scalar);

// True for the scalars of Unicode's general categories L, M and N (letters, marks, numbers), the
// ones that query words are made of.
bool isSearchAlphanumeric(char32_t scalar);

// True for the scalars of Unicode's general category M (marks).
bool isSearchMark(char32_t scalar);

// True for the combining diacritical marks U+0300...U+036F. The tokenizer drops some of them
// from the words it indexes (so a transcript stored decomposed is indexed as if it had no
// accents) and ends its words at the others, so a search term never holds one of the others:
// leaving them all out of the folded text loses no hit.
bool isDroppedSearchMark(char32_t scalar);

// A text folded for hit finding, a piece at a time so that a scan can stop at its first hit: each
// scalar folded with searchFolded, except that the marks of isDroppedSearchMark are left out. It
// remembers which source scalar every folded scalar came from, so ranges found in the folded text
// map back to the source. Holds a view of `source`, which must outlive it. Not thread-safe.
class SearchFoldedText {
 public:
  explicit SearchFoldedText(std::u32string_view source) : source_(source) {}

  // Folds up to `count` more source scalars. Returns false (and does nothing) once the whole
  // source has been folded.
  bool foldMore(std::size_t count);
  // Folds whatever is left.
  void foldAll() { foldMore(source_.size()); }
  bool complete() const { return next_ == source_.size(); }

  // The folded scalars so far.
  const std::u32string& folded() const { return folded_; }

  // Where the folded range [start, end) lies in the source: from the source of its first scalar
  // to just after the source of its last one and the dropped marks that follow it. Requires
  // start < end <= folded().size().
  std::size_t sourceStart(std::size_t start) const { return sources_[start]; }
  std::size_t sourceEnd(std::size_t end) const;

 private:
  std::u32string_view source_;
  std::size_t next_ = 0;  // first source scalar not folded yet
  std::u32string folded_;
  std::vector<std::size_t> sources_;  // per folded scalar, its position in source_
};

}  // namespace tavro::memory
