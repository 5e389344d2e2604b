/*
 * Checks the JSON helpers end to end. writeJSON and writeJSONEscapingSlashes turn Json values into
 * compact text with sorted keys, and parseJSON turns text back into an optional Json that is empty
 * when the input is rejected. Writing repairs invalid UTF-8 in keys and values and throws
 * JSONWriteError for non-finite numbers. Parsing refuses trailing text, embedded NUL bytes and
 * nesting deeper than kMaxJSONDepth, and isInt64 decides which parsed numbers count as integers.
 */
#include "platform/Json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace tavro::platform {
namespace {

TEST(JsonTest, WritesCompactSortedJSONAndRepairsInvalidUTF8) {
  // Keys are given out of order and nested, but the expected text lists them alphabetically at
  // every level, with no spaces, and this plain writer leaves the slash in "a/b" unescaped.
  Json value = {{"zeta", 1}, {"alpha", {{"b", true}, {"a", nullptr}}}, {"path", "a/b"}, {"text", "caf\xC3\xA9"}};
  EXPECT_EQ(writeJSON(value),
            "{\"alpha\":{\"a\":null,\"b\":true},\"path\":\"a/b\",\"text\":\"caf\xC3\xA9\",\"zeta\":1}");
  EXPECT_EQ(writeJSON(Json("bad\xFF" "byte")), "\"bad\xEF\xBF\xBD" "byte\"");
  // Keys pass through the same UTF-8 repair as values: the cut-off sequence after k becomes one
  // replacement character.
  EXPECT_EQ(writeJSON(Json{{"k\xC3", 1}}), "{\"k\xEF\xBF\xBD\":1}");
  EXPECT_EQ(writeJSON(Json("\x01\n\"\\")), "\"\\u0001\\n\\\"\\\\\"");
}

TEST(JsonTest, SlashEscapingTouchesEveryStringAndNothingElse) {
  const struct {
    Json value;
    const char* expected;
  } cases[] = {
      {Json("a/b//c"), R"("a\/b\/\/c")"},
      {Json{{"k/ey", "v/al"}}, R"({"k\/ey":"v\/al"})"},
      {Json("back\\/slash"), R"("back\\\/slash")"},
      {Json::array({"/", 1.5, {{"x", "</script>"}}}), R"(["\/",1.5,{"x":"<\/script>"}])"},
      {Json("no slash"), R"("no slash")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    const std::string text = writeJSONEscapingSlashes(c.value);
    EXPECT_EQ(text, c.expected);
    // Parsing the escaped text must give back the original value, so the extra backslashes change
    // only the encoding.
    EXPECT_EQ(parseJSON(text), c.value);
  }
}

TEST(JsonTest, RefusesToWriteNonFiniteNumbers) {
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    // A bad number is found even when nested inside an object and an array, and the slash-escaping
    // writer refuses a bare one too.
    EXPECT_THROW(writeJSON(Json{{"a", Json::array({1, bad})}}), JSONWriteError);
    EXPECT_THROW(writeJSONEscapingSlashes(Json(bad)), JSONWriteError);
  }
}

TEST(JsonTest, ParsesOnlyCompleteValidDocuments) {
  for (const char* text : {"", " ", "[1,]", "{\"a\":1}x", "{\"a\":1}{}", "{'a':1}", "[1] // c", "NaN",
                           "\"bad\xFF\"", "\"\\ud800\"", "01", "[", "{\"a\"}"}) {
    // Rejected: empty or blank text, trailing commas or text, single quotes, comments, NaN,
    // invalid UTF-8, a lone surrogate escape, leading zeros and unclosed structures.
    EXPECT_FALSE(parseJSON(text).has_value()) << text;
  }
  EXPECT_EQ(parseJSON(" {\"a\":[1,\"x\"]} \n"), (Json{{"a", {1, "x"}}}));
  // nlohmann's lexer takes a NUL byte for the end of input, which would accept trailing junk.
  for (std::string_view text : {std::string_view("{}\0junk", 7), std::string_view("[1]\0", 4),
                                std::string_view("[\"a\0b\"]", 7)}) {
    EXPECT_FALSE(parseJSON(text).has_value());
  }
}

TEST(JsonTest, RefusesDeepNestingBeforeParsing) {
  const auto nested = [](int depth, const std::string& inner = "") {
    return std::string(depth, '[') + inner + std::string(depth, ']');
  };
  EXPECT_TRUE(parseJSON(nested(kMaxJSONDepth)).has_value());
  EXPECT_FALSE(parseJSON(nested(kMaxJSONDepth + 1)).has_value());
  EXPECT_FALSE(parseJSON(nested(1'000'000)).has_value());
  EXPECT_FALSE(parseJSON(std::string(1'000'000, '{')).has_value());
  // Brackets inside strings, also after an escaped quote, are text and do not nest.
  const std::string brackets(2000, '[');
  EXPECT_TRUE(parseJSON("[\"" + brackets + "\"]").has_value());
  // The string begins with an escaped quote, so a scan that ended strings at any quote would count
  // the 2000 brackets as nesting on top of kMaxJSONDepth - 1 arrays.
  EXPECT_TRUE(parseJSON(nested(kMaxJSONDepth - 1, "\"\\\"" + brackets + "\"")).has_value());
}

TEST(JsonTest, OnlyNumbersThatFitInt64AreIntegers) {
  const struct {
    const char* text;
    bool integer;
  } cases[] = {
      {"0", true},
      {"-0", true},
      {"9223372036854775807", true},
      {"-9223372036854775808", true},
      {"9223372036854775808", false},
      {"18446744073709551615", false},
      {"18446744073709551616", false},
      {"-9223372036854775809", false},
      {"1.0", false},
      {"1e2", false},
      {"\"5\"", false},
      {"true", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto value = parseJSON(c.text);
    ASSERT_TRUE(value.has_value());
    // Only values from -2^63 through 2^63 - 1 written without fraction or exponent count; 2^63 and
    // up, and 1.0 or 1e2, do not.
    EXPECT_EQ(isInt64(*value), c.integer);
  }
  const auto big = parseJSON("{\"a\":[18446744073709551615]}");
  ASSERT_TRUE(big.has_value());
  // Even the uint64 maximum is stored as a double rather than as an unsigned integer.
  EXPECT_TRUE((*big)["a"][0].is_number_float());
  EXPECT_EQ((*big)["a"][0].get<double>(), 18446744073709551615.0);
  EXPECT_EQ(parseJSON("9223372036854775807")->get<std::int64_t>(), std::numeric_limits<std::int64_t>::max());
  // Unsigned values are judged by magnitude: 42 fits in int64, 2^63 does not.
  EXPECT_TRUE(isInt64(Json(std::uint64_t{42})));
  EXPECT_FALSE(isInt64(Json(std::uint64_t{9223372036854775808ULL})));
}

}  // namespace
}  // namespace tavro::platform
