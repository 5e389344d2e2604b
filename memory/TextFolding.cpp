#include "memory/TextFolding.h"

#include <algorithm>

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace tavro::memory {

namespace {

// The ASCII letter or digit that `scalar` decomposes to when its canonical decomposition is that
// character followed only by combining marks; the scalar itself otherwise.
char32_t withoutLatinAccents(char32_t scalar) {
  if (scalar < 0x80) return scalar;
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status) || nfd == nullptr) return scalar;
  icu::UnicodeString decomposition;
  if (!nfd->getDecomposition(static_cast<UChar32>(scalar), decomposition)) return scalar;
  const UChar32 base = decomposition.char32At(0);
  if (base < 0 || base >= 0x80 || decomposition.countChar32() < 2) return scalar;
  for (int32_t i = decomposition.moveIndex32(0, 1); i < decomposition.length(); i = decomposition.moveIndex32(i, 1)) {
    if (u_charType(decomposition.char32At(i)) != U_NON_SPACING_MARK) return scalar;
  }
  return static_cast<char32_t>(base);
}

char32_t caseFolded(char32_t scalar) {
  return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(scalar), U_FOLD_CASE_DEFAULT));
}

}  // namespace

char32_t searchFolded(char32_t scalar) {
  // Transcripts are mostly ASCII, and hit finding folds them scalar by scalar.
  if (scalar < 0x80) return scalar >= U'A' && scalar <= U'Z' ? scalar + (U'a' - U'A') : scalar;
  // Fold case on both sides of the accent removal: the capital's decomposition may start with a
  // capital ASCII letter (İ is I and a dot), and the lower-case letter may be the one that
  // decomposes (Ǖ folds to ǖ, which is u with two marks).
  return caseFolded(withoutLatinAccents(caseFolded(scalar)));
}

std::u32string searchFolded(std::u32string_view scalars) {
  std::u32string folded;
  folded.reserve(scalars.size());
  for (char32_t scalar : scalars) folded.push_back(searchFolded(scalar));
  return folded;
}

bool isSearchAlphanumeric(char32_t scalar) {
  return (U_GET_GC_MASK(static_cast<UChar32>(scalar)) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

bool isSearchMark(char32_t scalar) { return (U_GET_GC_MASK(static_cast<UChar32>(scalar)) & U_GC_M_MASK) != 0; }

bool isDroppedSearchMark(char32_t scalar) { return scalar >= 0x300 && scalar <= 0x36F; }

bool SearchFoldedText::foldMore(std::size_t count) {
  if (complete()) return false;
  const std::size_t end = next_ + std::min(count, source_.size() - next_);
  for (; next_ < end; ++next_) {
    const char32_t scalar = source_[next_];
    if (isDroppedSearchMark(scalar)) continue;
    folded_.push_back(searchFolded(scalar));
    sources_.push_back(next_);
  }
  return true;
}

std::size_t SearchFoldedText::sourceEnd(std::size_t end) const {
  // A dropped mark belongs to the letter before it, so a hit ending on that letter takes its
  // accents along.
  std::size_t position = sources_[end - 1] + 1;
  while (position < source_.size() && isDroppedSearchMark(source_[position])) ++position;
  return position;
}

}  // namespace tavro::memory
