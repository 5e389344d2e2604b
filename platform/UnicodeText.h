#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavro::platform {

// Text helpers over ICU. Every std::string here holds UTF-8; a std::u32string holds Unicode
// scalars (one element per scalar). Inputs that are not valid UTF-8 are repaired (each invalid
// sequence becomes U+FFFD) before any transformation, so none of these throws on bad input.

// True when `text` is well-formed UTF-8 (no surrogates, no overlongs, nothing above U+10FFFF).
bool isValidUTF8(std::string_view text);

// `text` with every maximal invalid subsequence replaced by U+FFFD; valid text comes back unchanged.
std::string repairedUTF8(std::string_view text);

// Number of Unicode scalars in `text` (after repair).
std::size_t scalarCount(std::string_view text);

std::u32string toScalars(std::string_view text);
// toScalars(text).substr(start, end - start) without decoding the rest of the text.
std::u32string scalarSlice(std::string_view text, std::size_t start, std::size_t end);
// Surrogates and values above U+10FFFF, which are not scalars, are written as U+FFFD.
std::string fromScalars(std::u32string_view scalars);

// Removes, at both ends, characters of the categories Zs, Zl, Zp and U+0009...U+000D, U+0085.
std::string trimmed(std::string_view text);

// The canonical-equivalence key: NFC. Two strings are canonically equivalent exactly when their
// keys are equal.
std::string canonicalKey(std::string_view text);
std::string nfd(std::string_view text);

// Unicode default lower-case mapping (full mapping, root locale): the same under any LANG/LC_ALL.
std::string lowercased(std::string_view text);

// The key for case-insensitive, canonically-equivalent comparison: NFC of the lower-cased NFC.
std::string caseInsensitiveKey(std::string_view text);

}  // namespace tavro::platform
