/*
 * Tests the platform encoding helpers against fixed vectors and randomness checks. Base64 comes in
 * two forms: the standard alphabet with padding and the URL alphabet without it, with both
 * decoders strict about anything off-form. UUID text must parse in either case into 16 bytes in
 * text order and format in uppercase. Random bytes and random hex must come back at exactly the
 * requested length.
 */
#include "platform/Base64.h"
#include "platform/Random.h"
#include "platform/UUID.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace tavro::platform {
namespace {

// The url column uses - and _ where the standard one uses + and /, and drops trailing padding: one
// byte becomes "Zg" instead of "Zg==". The two-byte string is built with an explicit length so its
// embedded NULs are kept.
TEST(Base64Test, EncodesTheRFC4648VectorsInBothAlphabets) {
  const struct {
    std::string bytes;
    const char* standard;
    const char* url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xFB\xFF\xBF", "+/+/", "-_-_"},
      {std::string("\0\0", 2), "AAA=", "AAA"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.standard);
    EXPECT_EQ(base64Encode(c.bytes), c.standard);
    EXPECT_EQ(base64Decode(c.standard), c.bytes);
    EXPECT_EQ(base64urlEncode(c.bytes), c.url);
    EXPECT_EQ(base64urlDecode(c.url), c.bytes);
  }
}

// The last 253, 254, 255 and 256 bytes of the sequence 0 to 255 leave remainders 1, 2, 0 and 1
// modulo 3. Every tail length is therefore covered with every byte value, and the newline check
// shows the encoder never wraps lines.
TEST(Base64Test, RoundTripsEveryByteValueAtEveryTailLength) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  for (std::size_t length : {253u, 254u, 255u, 256u}) {
    const std::string slice = bytes.substr(bytes.size() - length);
    EXPECT_EQ(base64Decode(base64Encode(slice)), slice);
    EXPECT_EQ(base64urlDecode(base64urlEncode(slice)), slice);
    EXPECT_EQ(base64Encode(slice).find('\n'), std::string::npos);
  }
}

// The standard decoder needs a length that is a multiple of four and rejects whitespace,
// URL-alphabet characters, and padding in the middle or in excess. The URL decoder rejects any
// padding, standard-alphabet characters, and lengths leaving one spare character. "Zh" and "Zm9"
// fail because their final character carries nonzero bits that no decoded byte uses.
TEST(Base64Test, StrictDecodersRejectMalformedText) {
  for (const char* text : {"Zg", "Zg=", "Z===", "====", "Zg==Zg==", "Zm=v", " Zm9v", "Zm9v\n", "Zm9v ", "Zm\r\n9v",
                           "Zm-_", "Zm9*", "Zm9v="}) {
    EXPECT_FALSE(base64Decode(text).has_value()) << text;
  }
  for (const char* text : {"Zg==", "Zm8=", "Z", "Zm9vY", "+/8", "Zm9v\n", " Zm9v", "Zm9v.", "Zh", "Zm9"}) {
    EXPECT_FALSE(base64urlDecode(text).has_value()) << text;
  }
}

TEST(UUIDTest, ParsesEitherCaseAndFormatsUpperCase) {
  const auto upper = parseUUID("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
  const auto lower = parseUUID("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
  ASSERT_TRUE(upper.has_value());
  ASSERT_TRUE(lower.has_value());
  EXPECT_EQ(*upper, *lower);
  // The first hex pair lands in byte 0 and the last in byte 15.
  EXPECT_EQ((*upper)[0], 0xE6);
  EXPECT_EQ((*upper)[15], 0x5F);
  EXPECT_EQ(formatUUID(*lower), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
}

TEST(UUIDTest, RejectsAnythingButThe36CharacterForm) {
  for (const char* text : {"", "E621E1F8-C36C-495A-93FC-0C247A3E6E5", "E621E1F8-C36C-495A-93FC-0C247A3E6E5F0",
                           "E621E1F8C36C495A93FC0C247A3E6E5F", "E621E1F-8C36C-495A-93FC-0C247A3E6E5F",
                           "{621E1F8-C36C-495A-93FC-0C247A3E6E5}", "G621E1F8-C36C-495A-93FC-0C247A3E6E5F",
                           "E621E1F8_C36C_495A_93FC_0C247A3E6E5F", "+621E1F8-C36C-495A-93FC-0C247A3E6E5F"}) {
    EXPECT_FALSE(parseUUID(text).has_value()) << text;
  }
}

// Checks the version-4 markers: the high nibble of byte 6 is 4, and the top two bits of byte 8 are
// 10. Formatting and then parsing must give back the same bytes.
TEST(UUIDTest, RandomUUIDsAreVersion4AndDistinct) {
  const UUIDBytes a = randomUUID();
  const UUIDBytes b = randomUUID();
  EXPECT_NE(a, b);
  for (const UUIDBytes& uuid : {a, b}) {
    EXPECT_EQ(uuid[6] >> 4, 4);
    EXPECT_EQ(uuid[8] & 0xC0, 0x80);
    EXPECT_EQ(parseUUID(formatUUID(uuid)), uuid);
  }
}

TEST(RandomTest, ReturnsExactlyTheRequestedNumberOfFreshBytes) {
  EXPECT_TRUE(randomBytes(0).empty());
  // Beyond getrandom's 256-byte single-call guarantee, so partial reads must be continued.
  const std::string large = randomBytes(100000);
  EXPECT_EQ(large.size(), 100000u);
  // A nonzero last 32 bytes shows the tail of a long request was actually filled.
  EXPECT_NE(large.substr(99968), std::string(32, '\0'));
  EXPECT_NE(randomBytes(32), randomBytes(32));
}

TEST(RandomTest, HexUsesTwoLowercaseDigitsPerByteAndEveryDigit) {
  EXPECT_TRUE(randomHex(0).empty());
  // 512 digits: the chance that a digit is missing by luck is below 1e-13.
  const std::string text = randomHex(256);
  ASSERT_EQ(text.size(), 512u);
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Every hex digit must occur at least once, which shows both nibbles of a byte reach the full
  // range.
  for (char digit : std::string_view("0123456789abcdef")) EXPECT_NE(text.find(digit), std::string::npos) << digit;
  EXPECT_NE(randomHex(8), randomHex(8));
}

}  // namespace
}  // namespace tavro::platform
