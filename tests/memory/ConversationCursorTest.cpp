/*
 * Checks the text form of ConversationCursor: encoded writes a versioned JSON object as unpadded
 * base64url, and decode reads it back only as the kind it expects, throwing one badCursor error
 * for anything malformed. Store-made cursors must round-trip, unset fields must leave no key,
 * standard padded base64 is accepted too, and unknown keys and nulls are skipped while wrongly
 * typed values are refused. Ranks must return with identical bits, and non-finite ranks cannot be
 * written.
 */
#include "memory/ConversationCursor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "memory/ConversationStoreError.h"
#include "platform/Base64.h"
#include "platform/Json.h"

namespace tavro::memory {
namespace {

using Kind = ConversationCursorKind;

// Builds cursor text from hand-written JSON, to give decode inputs that encoded never produces.
std::string cursorText(std::string_view json) { return platform::base64urlEncode(json); }

// Maps base64url back to the standard alphabet and pads to a multiple of 4 so base64Decode accepts
// it; both optionals are dereferenced, so only well-formed cursors may be passed.
platform::Json jsonOf(const std::string& cursor) {
  std::string base64 = cursor;
  for (char& c : base64) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (base64.size() % 4 != 0) base64 += '=';
  return *platform::parseJSON(*platform::base64Decode(base64));
}

// Passes only if decode throws the generic badCursor error; returning normally is recorded as a
// failure with the text.
void expectBadCursor(std::string_view text, Kind expected) {
  try {
    ConversationCursor::decode(text, expected);
    ADD_FAILURE() << "accepted: " << text;
  } catch (const ConversationStoreError& error) {
    EXPECT_EQ(error, ConversationStoreError::invalidArguments(
                         InvalidArgumentReason::badCursor,
                         "The cursor or anchor is invalid. A cursor works only with the tool that returned it as "
                         "next_cursor, and an anchor only with get_conversation_context."))
        << text;
  }
}

// One cursor per kind with edge values: negative beforeMS, the largest row id, a tiny negative
// rank, revision 0, non-ASCII query text and an id holding base64 symbols.
std::vector<ConversationCursor> storeMadeCursors() {
  ConversationCursor list{.kind = Kind::list};
  list.afterMS = 1700000000000;
  list.status = "ready";
  list.hasNotes = false;
  list.limit = 20;
  list.lastStartedAtMS = 1700000123456;
  list.lastRowID = 42;

  ConversationCursor search{.kind = Kind::search};
  search.query = "caf\xC3\xA9 \xD0\xBC\xD0\xBE\xD0\xB9 2024";
  search.beforeMS = -5;
  search.limit = 50;
  search.lastStartedAtMS = 1;
  search.lastRowID = std::numeric_limits<std::int64_t>::max();
  search.lastRank = -3.2604167e-06;

  ConversationCursor context{.kind = Kind::context};
  context.conversationID = "A1B2/C3+D4?";
  context.bodyRevision = 0;
  context.offset = 12000;
  context.transcript = ConversationTranscript::live;

  ConversationCursor anchor{.kind = Kind::anchor};
  anchor.conversationID = "conversation-1";
  anchor.bodyRevision = 7;
  anchor.matchStart = 5000;
  anchor.matchEnd = 5010;
  return {list, search, context, anchor};
}

TEST(ConversationCursorTest, StoreMadeCursorsReadBackOnlyAsTheirOwnKind) {
  const std::vector<Kind> kinds{Kind::list, Kind::search, Kind::context, Kind::anchor};
  for (const ConversationCursor& cursor : storeMadeCursors()) {
    const std::string text = cursor.encoded();
    // No '+', '/' or '=' may appear, so the text is unpadded base64url.
    EXPECT_EQ(text.find_first_of("+/="), std::string::npos) << text;
    EXPECT_EQ(ConversationCursor::decode(text, cursor.kind), cursor) << text;
    EXPECT_EQ(jsonOf(text)["kind"], std::string(rawValue(cursor.kind)));
    for (Kind other : kinds) {
      // Every other kind refuses the same text.
      if (other != cursor.kind) expectBadCursor(text, other);
    }
  }
}

TEST(ConversationCursorTest, AbsentFieldsHaveNoKey) {
  ConversationCursor list{.kind = Kind::list};
  list.limit = 3;
  list.lastStartedAtMS = 10;
  list.lastRowID = 2;
  // Only version, kind and the set fields appear; unset fields get no key, not even null.
  EXPECT_EQ(jsonOf(list.encoded()), platform::parseJSON(R"({"version":1,"kind":"list","limit":3,)"
                                                        R"("lastStartedAtMS":10,"lastRowID":2})"));

  ConversationCursor finalContext{.kind = Kind::context};
  finalContext.conversationID = "c";
  finalContext.bodyRevision = 1;
  finalContext.offset = 0;
  // A final-transcript context cursor omits transcript altogether.
  EXPECT_FALSE(jsonOf(finalContext.encoded()).contains("transcript"));
}

TEST(ConversationCursorTest, AcceptsPaddingAndTheStandardAlphabet) {
  // The bytes ">>>" and "???" encode to "Pj4+" and "Pz8/", so both symbols 62 and 63 appear.
  const std::string json = R"({"version":1,"kind":"search","query":"a>>>????","limit":1})";
  std::string standard = platform::base64Encode(json);
  ASSERT_NE(standard.find_first_of("+/"), std::string::npos);
  ASSERT_NE(standard.find('='), std::string::npos);
  const ConversationCursor fromStandard = ConversationCursor::decode(standard, Kind::search);
  EXPECT_EQ(fromStandard.query, "a>>>????");
  EXPECT_EQ(ConversationCursor::decode(cursorText(json), Kind::search), fromStandard);
}

TEST(ConversationCursorTest, RefusesUnreadableStrings) {
  const std::string valid = cursorText(R"({"version":1,"kind":"list","limit":5})");
  // The valid text's length is 2 mod 4; three more characters give 1 mod 4, a length no base64
  // text can have.
  ASSERT_EQ(valid.size() % 4, 2u);
  // Covers bad base64, JSON that is not a complete object, a version other than the integer 1, a
  // missing or miscased kind, and values of the wrong type, including limit 2^63, one past the
  // int64 range; keys a list cursor never uses are type-checked too.
  const std::vector<std::string> cases{
      "",
      valid + "AAA",                     // length one more than a multiple of 4
      valid + "A",                       // "}" followed by a NUL byte
      valid.substr(0, 4) + " " + valid.substr(4),
      valid.substr(0, 4) + "\n" + valid.substr(4),
      valid + "==" + "AA",               // padding in the middle
      valid.substr(0, 5) + "*" + valid.substr(6),
      cursorText("[1,2]"),
      cursorText("\"list\""),
      cursorText("{\"version\":1,\"kind\":\"list\""),
      cursorText(R"({"version":2,"kind":"list"})"),
      cursorText(R"({"kind":"list","limit":5})"),
      cursorText(R"({"version":null,"kind":"list"})"),
      cursorText(R"({"version":1.0,"kind":"list"})"),
      cursorText(R"({"version":"1","kind":"list"})"),
      cursorText(R"({"version":1})"),
      cursorText(R"({"version":1,"kind":"List"})"),
      cursorText(R"({"version":1,"kind":"list","limit":"5"})"),
      cursorText(R"({"version":1,"kind":"list","limit":5.5})"),
      cursorText(R"({"version":1,"kind":"list","limit":9223372036854775808})"),
      cursorText(R"({"version":1,"kind":"list","hasNotes":1})"),
      cursorText(R"({"version":1,"kind":"list","status":3})"),
      cursorText(R"({"version":1,"kind":"list","lastRank":"0.5"})"),
      cursorText(R"({"version":1,"kind":"list","transcript":"draft"})"),
      cursorText(R"({"version":1,"kind":"list","conversationID":["x"]})"),
  };
  for (const std::string& text : cases) expectBadCursor(text, Kind::list);
}

TEST(ConversationCursorTest, IgnoresUnknownKeysAndNulls) {
  const ConversationCursor cursor = ConversationCursor::decode(
      cursorText(R"({"extra":{"a":[1]},"limit":4,"kind":"list","afterMS":null,"status":null,)"
                 R"("hasNotes":true,"transcript":null,"lastRank":2,"version":1})"),
      Kind::list);
  ConversationCursor expected{.kind = Kind::list};
  expected.limit = 4;
  expected.hasNotes = true;
  expected.lastRank = 2.0;
  EXPECT_EQ(cursor, expected);
}

TEST(ConversationCursorTest, RankSurvivesTheRoundTripBitForBit) {
  // Values a decimal writer could round or lose: 0.1 + 0.2, -0.0, the smallest subnormal and a
  // repeating third.
  const std::vector<double> ranks{
      -3.2604167e-06,        0.1 + 0.2, -0.0, 5.0, -1e-300, std::numeric_limits<double>::denorm_min(),
      -std::numeric_limits<double>::max(), -7.123456789012345e+22, -1.0 / 3.0,
  };
  for (double rank : ranks) {
    ConversationCursor cursor{.kind = Kind::search};
    cursor.lastRank = rank;
    const std::optional<double> back = ConversationCursor::decode(cursor.encoded(), Kind::search).lastRank;
    ASSERT_TRUE(back.has_value());
    // memcmp rather than == so that -0.0 cannot pass as 0.0.
    EXPECT_EQ(std::memcmp(&*back, &rank, sizeof rank), 0) << rank;
  }
}

TEST(ConversationCursorTest, NonFiniteRankCannotBeEncoded) {
  // JSON has no literal for infinity or NaN, so encoded throws instead of writing a cursor that
  // could not be read back.
  for (double rank : {std::numeric_limits<double>::infinity(), std::nan("")}) {
    ConversationCursor cursor{.kind = Kind::search};
    cursor.lastRank = rank;
    EXPECT_THROW(cursor.encoded(), platform::JSONWriteError);
  }
}

}  // namespace
}  // namespace tavro::memory
