#include "platform/UnicodeText.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace tavro::platform {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one scalar at `pos` following the well-formed byte sequences of Unicode Table 3-7.
// On an ill-formed sequence returns U+FFFD and consumes its maximal subpart (at least one byte),
// which is the replacement practice ICU, browsers and Foundation share.
char32_t decodeOne(std::string_view text, std::size_t& pos) {
  const auto byteAt = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byteAt(pos);
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  std::size_t length = 0;
  char32_t scalar = 0;
  unsigned char low = 0x80, high = 0xBF;  // the allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    scalar = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    scalar = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // no overlongs
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    scalar = lead & 0x07;
    if (lead == 0xF0) low = 0x90;   // no overlongs
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    ++pos;
    return kReplacement;
  }
  std::size_t i = pos + 1;
  for (std::size_t k = 1; k < length; ++k, ++i) {
    const unsigned char lo = k == 1 ? low : 0x80;
    const unsigned char hi = k == 1 ? high : 0xBF;
    if (i >= text.size() || byteAt(i) < lo || byteAt(i) > hi) {
      pos = i;
      return kReplacement;
    }
    scalar = (scalar << 6) | (byteAt(i) & 0x3F);
  }
  pos = i;
  return scalar;
}

void appendUTF8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool isTrimmed(char32_t c) {
  if ((c >= 0x09 && c <= 0x0D) || c == 0x85) return true;
  const auto type = static_cast<UCharCategory>(u_charType(static_cast<UChar32>(c)));
  return type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

icu::UnicodeString toICU(std::string_view text) {
  const std::string repaired = repairedUTF8(text);
  return icu::UnicodeString::fromUTF8(icu::StringPiece(repaired.data(), static_cast<int32_t>(repaired.size())));
}

std::string fromICU(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

const icu::Normalizer2& normalizer(bool composed) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* instance =
      composed ? icu::Normalizer2::getNFCInstance(status) : icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status) || instance == nullptr) {
    // Only a broken ICU data installation gets here; nothing sensible can continue.
    throw std::runtime_error(std::string("ICU normalizer unavailable: ") + u_errorName(status));
  }
  return *instance;
}

std::string normalized(std::string_view text, bool composed) {
  const icu::UnicodeString source = toICU(text);
  UErrorCode status = U_ZERO_ERROR;
  const icu::UnicodeString result = normalizer(composed).normalize(source, status);
  if (U_FAILURE(status)) throw std::runtime_error(std::string("ICU normalization failed: ") + u_errorName(status));
  return fromICU(result);
}

}  // namespace

bool isValidUTF8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t before = pos;
    if (decodeOne(text, pos) == kReplacement) {
      // A literal U+FFFD (EF BF BD) is valid; only a replaced sequence is not.
      if (!(pos - before == 3 && text.compare(before, 3, "\xEF\xBF\xBD") == 0)) return false;
    }
  }
  return true;
}

std::string repairedUTF8(std::string_view text) {
  if (isValidUTF8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  std::size_t pos = 0;
  while (pos < text.size()) appendUTF8(out, decodeOne(text, pos));
  return out;
}

namespace {

// Steps over up to `count` scalars from byte `pos`; returns how many it stepped over. Eight ASCII
// bytes at a time where it can: transcripts run to megabytes and are mostly ASCII.
std::size_t skipScalars(std::string_view text, std::size_t& pos, std::size_t count) {
  std::size_t skipped = 0;
  while (skipped < count && pos < text.size()) {
    if (count - skipped >= 8 && text.size() - pos >= 8) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + pos, sizeof word);
      if ((word & 0x8080808080808080ULL) == 0) {
        pos += 8;
        skipped += 8;
        continue;
      }
    }
    decodeOne(text, pos);
    ++skipped;
  }
  return skipped;
}

}  // namespace

std::size_t scalarCount(std::string_view text) {
  std::size_t pos = 0;
  return skipScalars(text, pos, text.size());
}

std::u32string scalarSlice(std::string_view text, std::size_t start, std::size_t end) {
  std::u32string out;
  std::size_t pos = 0;
  if (end <= start || skipScalars(text, pos, start) < start) return out;
  out.reserve(std::min(end - start, text.size() - pos));
  while (out.size() < end - start && pos < text.size()) out += decodeOne(text, pos);
  return out;
}

std::u32string toScalars(std::string_view text) {
  // Transcripts run to megabytes: write into a buffer sized for the worst case (one scalar per
  // byte) and take ASCII without the general decoder.
  std::u32string out(text.size(), U'\0');
  std::size_t count = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
      out[count++] = byte;
      ++pos;
    } else {
      out[count++] = decodeOne(text, pos);
    }
  }
  out.resize(count);
  return out;
}

std::string fromScalars(std::u32string_view scalars) {
  std::string out;
  out.reserve(scalars.size());
  for (char32_t c : scalars) {
    // Surrogates and values beyond U+10FFFF are not scalars; they cannot be written as UTF-8.
    if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = kReplacement;
    appendUTF8(out, c);
  }
  return out;
}

std::string trimmed(std::string_view text) {
  const std::u32string scalars = toScalars(text);
  std::size_t begin = 0;
  std::size_t end = scalars.size();
  while (begin < end && isTrimmed(scalars[begin])) ++begin;
  while (end > begin && isTrimmed(scalars[end - 1])) --end;
  return fromScalars(std::u32string_view(scalars).substr(begin, end - begin));
}

std::string canonicalKey(std::string_view text) { return normalized(text, true); }

std::string nfd(std::string_view text) { return normalized(text, false); }

std::string lowercased(std::string_view text) {
  icu::UnicodeString value = toICU(text);
  // The root locale gives the Unicode default mapping; the process locale (tr, az, lt) must not
  // change how "I" or "İ" compare.
  value.toLower(icu::Locale::getRoot());
  return fromICU(value);
}

std::string caseInsensitiveKey(std::string_view text) { return canonicalKey(lowercased(canonicalKey(text))); }

}  // namespace tavro::platform
