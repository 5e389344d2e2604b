/*
 * Checks the UTF-8 text helpers: validation and repair, conversion to and from UTF-32 scalars,
 * counting and slicing by scalar, trimming, normalization keys and locale-independent
 * lower-casing. Invalid input never raises an error; each helper repairs it first. The tests check
 * that counting, slicing and decoding agree on where the replacement characters fall.
 * ProcessLocale lets the casing test switch both the C and the ICU default locale and restores
 * them when it goes out of scope.
 */
#include "platform/UnicodeText.h"

#include <gtest/gtest.h>
#include <unicode/locid.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavro::platform {
namespace {

// One named repair case: the raw input bytes and the exact bytes expected after repair.
struct RepairCase {
  const char* name;
  std::string input;
  std::string repaired;
};

// Each invalid maximal subpart becomes exactly one U+FFFD.
TEST(UnicodeTextTest, InvalidUTF8IsDetectedAndRepairedPerMaximalSubpart) {
  const std::string fffd = "\xEF\xBF\xBD";
  const RepairCase cases[] = {
      {"lone continuation", "a\x80z", "a" + fffd + "z"},
      {"overlong two-byte slash", "\xC0\xAF", fffd + fffd},
      {"overlong three-byte", "\xE0\x80\xAF", fffd + fffd + fffd},
      {"surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
      {"above U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
      {"invalid lead F5", "\xF5", fffd},
      {"truncated three-byte", "x\xE2\x82", "x" + fffd},
      {"truncated four-byte then ASCII", "\xF0\x9F\x98" "a", fffd + "a"},
      {"lead interrupted by a lead", "\xE2\xC3\xA9", fffd + "\xC3\xA9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A byte that can never begin a sequence, or a lead followed by a byte outside its allowed
    // range, ends the subpart. So overlong, surrogate and out-of-range forms yield one replacement
    // per byte, while a valid prefix cut short yields only one.
    EXPECT_FALSE(isValidUTF8(c.input));
    EXPECT_EQ(repairedUTF8(c.input), c.repaired);
    // Repair must always produce text that validates.
    EXPECT_TRUE(isValidUTF8(repairedUTF8(c.input)));
    EXPECT_EQ(toScalars(c.input), toScalars(c.repaired)) << "decoding repairs the same way";
  }
}

TEST(UnicodeTextTest, ValidUTF8ComesBackUnchanged) {
  // The length-10 constructor keeps the embedded NUL, which must count as valid and survive the
  // round trip through scalars.
  for (const std::string& text : {std::string(), std::string("plain"), std::string("caf\xC3\xA9"),
                                 std::string("\xEF\xBF\xBD"), std::string("\xF0\x9F\x98\x80"),
                                 std::string("\xF4\x8F\xBF\xBF"), std::string("nul\0inside", 10)}) {
    EXPECT_TRUE(isValidUTF8(text)) << text;
    EXPECT_EQ(repairedUTF8(text), text);
    EXPECT_EQ(fromScalars(toScalars(text)), text);
  }
}

TEST(UnicodeTextTest, CountsScalarsNotBytesOrUTF16Units) {
  EXPECT_EQ(scalarCount(""), 0u);
  EXPECT_EQ(scalarCount("caf\xC3\xA9"), 4u);
  EXPECT_EQ(scalarCount("cafe\xCC\x81"), 5u);       // NFD: the accent is a scalar of its own
  EXPECT_EQ(scalarCount("\xF0\x9F\x98\x80"), 1u);    // one scalar, two UTF-16 units
  // The two stray continuation bytes become two replacement characters, so "a" plus them counts as
  // 3.
  EXPECT_EQ(scalarCount("a\x80\x80"), 3u);           // counted after repair
  EXPECT_EQ(toScalars("a\xF0\x9F\x98\x80"), (std::u32string{U'a', 0x1F600}));
  EXPECT_EQ(fromScalars(U"a\U0001F600"), "a\xF0\x9F\x98\x80");
  // A surrogate value and one above U+10FFFF each encode as one replacement character.
  EXPECT_EQ(fromScalars(std::u32string{0xD800, 0x110000}), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

// Counting and slicing skip ASCII eight bytes at a time; they must still agree with the full
// decoding wherever a run of ASCII meets a multi-byte or broken sequence.
TEST(UnicodeTextTest, CountAndSliceAgreeWithFullDecoding) {
  // Lengths sit around eight-byte boundaries. 16 ASCII bytes fill two blocks exactly, and seven
  // ASCII bytes put the accent across the first boundary. The mixed and truncated texts end blocks
  // on multi-byte, stray and cut-off bytes.
  const std::string texts[] = {
      "",
      "short",
      "sixteen ascii ch",
      "seven b\xC3\xA9 then more ascii after the accent\n\nand a paragraph",
      "\xF0\x9F\x98\x80" "abcdefgh\xE2\x82\xAC" "ijklmnopq\x80\x80" "rstuvwxy\xC3",
      "abcdefg\xE2\x82",  // a sequence cut short at the end
  };
  for (const std::string& text : texts) {
    const std::u32string all = toScalars(text);
    EXPECT_EQ(scalarCount(text), all.size()) << text;
    // Indices run past the end on purpose: a start at or beyond the scalar count must give an
    // empty slice, and an end past it is clamped as substr does.
    for (std::size_t start = 0; start <= all.size() + 1; ++start) {
      for (std::size_t end = start; end <= all.size() + 2; ++end) {
        const std::u32string expected = start < all.size() ? all.substr(start, end - start) : std::u32string();
        ASSERT_EQ(scalarSlice(text, start, end), expected) << text << " [" << start << ", " << end << ")";
      }
    }
  }
}

TEST(UnicodeTextTest, TrimsExactlyTheSeparatorCategoriesAndASCIIControls) {
  const struct {
    const char* name;
    std::string input;
    std::string expected;
  } cases[] = {
      {"ASCII blanks and controls", " \t\n\v\f\r x y \r\n", "x y"},
      {"NEL U+0085", "\xC2\x85x\xC2\x85", "x"},
      {"ideographic space U+3000", "\xE3\x80\x80x\xE3\x80\x80", "x"},
      {"no-break space U+00A0", "\xC2\xA0x", "x"},
      {"line and paragraph separators", "\xE2\x80\xA8x\xE2\x80\xA9", "x"},
      {"only blanks", " \xE3\x80\x80\t", ""},
      {"zero-width space U+200B is format, kept", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
      {"BOM U+FEFF is format, kept", "\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},
      {"Mongolian vowel separator U+180E is format, kept", "\xE1\xA0\x8Ex", "\xE1\xA0\x8Ex"},
      {"U+001C is not trimmed", "\x1Cx", "\x1Cx"},
      {"invalid UTF-8 is repaired", " \xFFx ", "\xEF\xBF\xBDx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the ends are trimmed, and inner blanks stay. Format characters and U+001C are kept.
    // Invalid bytes are repaired before trimming, so the replacement character counts as content.
    EXPECT_EQ(trimmed(c.input), c.expected);
  }
}

TEST(UnicodeTextTest, CanonicallyEquivalentFormsShareOneKey) {
  const std::string composed = "caf\xC3\xA9";     // é
  const std::string decomposed = "cafe\xCC\x81";  // e + combining acute
  EXPECT_NE(composed, decomposed);
  // canonicalKey yields the composed form and nfd the decomposed one, so both spellings meet in
  // one key.
  EXPECT_EQ(canonicalKey(decomposed), composed);
  EXPECT_EQ(canonicalKey(composed), composed);
  EXPECT_EQ(nfd(composed), decomposed);
  EXPECT_EQ(canonicalKey("\xE2\x84\xAB"), "\xC3\x85");  // ANGSTROM SIGN -> Å
  // Canonical reordering of combining marks: dot below (ccc 220) before dot above (ccc 230).
  EXPECT_EQ(canonicalKey("q\xCC\x87\xCC\xA3"), canonicalKey("q\xCC\xA3\xCC\x87"));
  EXPECT_EQ(canonicalKey("\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB"), "\xED\x95\x9C");  // Hangul jamo -> 한
}

// Restores the C and ICU default locales a test changes.
class ProcessLocale {
 public:
  // Snapshots the ICU default locale and, for LANG and LC_ALL, either the value or the fact that
  // the variable was unset.
  ProcessLocale() : icuDefault_(icu::Locale::getDefault()) {
    for (const char* name : {"LANG", "LC_ALL"}) {
      const char* value = std::getenv(name);
      saved_.push_back({name, value ? std::optional<std::string>(value) : std::nullopt});
    }
  }
  // Restoring in the destructor leaves the process locale as it was even when an assertion ends
  // the test early.
  ~ProcessLocale() {
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(icuDefault_, status);
    for (const auto& [name, value] : saved_) {
      if (value) setenv(name, value->c_str(), 1); else unsetenv(name);
    }
  }
  // Changes the POSIX variables and the ICU default together, so neither kind of locale can make
  // lowercased give a different result.
  void set(const char* posixName, const char* icuName) {
    setenv("LANG", posixName, 1);
    setenv("LC_ALL", posixName, 1);
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(icu::Locale(icuName), status);
  }

 private:
  icu::Locale icuDefault_;
  // Each variable name with its saved value; nullopt means it was unset and will be unset again.
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST(UnicodeTextTest, LowerCasingIsTheDefaultMappingUnderAnyLocale) {
  const struct {
    std::string input;
    std::string expected;
  } cases[] = {
      {"\xC4\xB0", "i\xCC\x87"},                        // İ -> i + combining dot (full mapping)
      {"I", "i"},                                        // not the Turkish dotless ı
      {"\xCE\x9F\xCE\xA3", "\xCE\xBF\xCF\x82"},          // ΟΣ -> ος (final sigma)
      {"STRA\xC3\x9F" "E", "stra\xC3\x9F" "e"},          // ß stays: lower-casing, not folding
      {"\xE1\xBA\x9E", "\xC3\x9F"},                      // capital sharp s
  };
  ProcessLocale locale;
  for (const auto& [posixName, icuName] : {std::pair{"C.UTF-8", "en"}, std::pair{"tr_TR.UTF-8", "tr"},
                                          std::pair{"az_AZ.UTF-8", "az"}, std::pair{"lt_LT.UTF-8", "lt"}}) {
    locale.set(posixName, icuName);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(icuName) + " " + c.input);
      EXPECT_EQ(lowercased(c.input), c.expected);
    }
  }
}

TEST(UnicodeTextTest, CaseInsensitiveKeyJoinsCaseAndCanonicalEquivalence) {
  // An upper-case composed spelling and a lower-case decomposed one reach the same key, so both
  // case and normalization apply.
  EXPECT_EQ(caseInsensitiveKey("CAF\xC3\x89"), caseInsensitiveKey("cafe\xCC\x81"));
  EXPECT_EQ(caseInsensitiveKey("Ann"), caseInsensitiveKey("aNN"));
  EXPECT_NE(caseInsensitiveKey("Ann"), caseInsensitiveKey("Anne"));
  // İ lower-cases to i + U+0307, which NFC keeps apart from a plain i.
  EXPECT_NE(caseInsensitiveKey("\xC4\xB0"), caseInsensitiveKey("i"));
  EXPECT_EQ(caseInsensitiveKey("\xC4\xB0"), caseInsensitiveKey("i\xCC\x87"));
}

}  // namespace
}  // namespace tavro::platform
