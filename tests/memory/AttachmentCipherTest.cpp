/*
 * Tests the attachment cipher's on-disk format: a sealed file is the 9-byte magic, a 12-byte
 * nonce, the ciphertext and a 16-byte tag, so it is always 37 bytes longer than its plaintext. The
 * tests seal and open across several sizes and check that each seal draws a new nonce. They check
 * that damaged files and wrong keys fail authentication, and that files too short to hold that
 * layout get their own error. Files without the magic are refused as unencrypted with a store
 * error instead of a cipher error.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "memory/AttachmentCipher.h"
#include "memory/ConversationStoreError.h"

namespace tavro::memory {
namespace {

using CipherCase = AttachmentCipherError::Case;

// Every cipher call is given 32 bytes, the only key length these tests accept; 16 and 33 bytes are
// refused in KeysMustBe32Bytes.
const std::string kKey(32, 'K');

std::string fromHex(std::string_view hex) {
  std::string bytes;
  // Reads two hex digits per byte; `i + 1 < size` drops a trailing odd digit, and `std::stoi`
  // throws on a non-hex pair.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return bytes;
}

// Returns the case of an `AttachmentCipherError` thrown by `f`, or nullopt when `f` returns
// normally; any other exception type propagates and fails the test.
template <class F>
std::optional<CipherCase> cipherErrorOf(F&& f) {
  try {
    f();
  } catch (const AttachmentCipherError& error) {
    return error.errorCase();
  }
  return std::nullopt;
}

TEST(AttachmentCipherTest, SealsIntoTheFileLayoutAndOpensBack) {
  // Sizes 15, 16 and 17 sit either side of a 16-byte block, 0 gives a file of exactly 37 bytes,
  // and 100000 is a large input.
  for (std::size_t size : {0u, 1u, 15u, 16u, 17u, 100000u}) {
    std::string plaintext(size, '\0');
    // The pattern `i * 7` wraps in a char, so byte 40 holds 280 - 256 = 24; because 7 is odd the
    // pattern repeats only every 256 bytes.
    for (std::size_t i = 0; i < size; ++i) plaintext[i] = static_cast<char>(i * 7);
    std::string file = AttachmentCipher::seal(plaintext, kKey);
    EXPECT_EQ(file.size(), size + 37);
    EXPECT_EQ(file.substr(0, 9), "TAVROATT1");
    EXPECT_TRUE(AttachmentCipher::isEncrypted(file));
    EXPECT_EQ(AttachmentCipher::open(file, kKey), plaintext);
    // A plaintext of a few bytes can turn up by chance in the random nonce, ciphertext or tag.
    if (size >= 8) {
      EXPECT_EQ(file.find(plaintext), std::string::npos);
    }
  }
  // A `Sealer` binds the key once and seals with it, and its output opens with the free `open` and
  // the same key.
  AttachmentCipher::Sealer sealer{kKey};
  EXPECT_EQ(AttachmentCipher::open(sealer.seal("via sealer"), kKey), "via sealer");
}

TEST(AttachmentCipherTest, EverySealUsesAFreshNonce) {
  std::string a = AttachmentCipher::seal("same", kKey);
  std::string b = AttachmentCipher::seal("same", kKey);
  // Bytes 9 to 20 are the nonce, right after the magic.
  EXPECT_NE(a.substr(9, 12), b.substr(9, 12));
  EXPECT_EQ(AttachmentCipher::open(a, kKey), "same");
  EXPECT_EQ(AttachmentCipher::open(b, kKey), "same");
}

TEST(AttachmentCipherTest, OpensTheStandardCombinedForm) {
  // AES-256-GCM reference vectors (all-zero key and nonce): nonce, ciphertext, tag in this order.
  const std::string zeroKey(32, '\0');
  const std::string nonce(12, '\0');
  // The nonce follows the magic, and for an empty plaintext the rest is only the 16-byte tag,
  // which `open` must accept and turn into an empty result.
  EXPECT_EQ(AttachmentCipher::open("TAVROATT1" + nonce + fromHex("530f8afbc74536b9a963b4f1c4cb738b"), zeroKey), "");
  EXPECT_EQ(AttachmentCipher::open("TAVROATT1" + nonce + fromHex("cea7403d4d606b6e074ec5d3baf39d18") +
                                       fromHex("d0d1c8a799996bf0265b98b5d48ab919"),
                                   zeroKey),
            std::string(16, '\0'));
}

TEST(AttachmentCipherTest, DamageAndWrongKeysFailAuthentication) {
  // The sealed file is 9 + 12 + 24 + 16 = 61 bytes, so offsets 9 and 20 fall in the nonce, 21 and
  // 30 in the ciphertext, and 45 and 60 in the tag.
  const std::string file = AttachmentCipher::seal("private attachment bytes", kKey);
  // A flipped byte in the nonce, the ciphertext and the tag.
  for (std::size_t offset : std::vector<std::size_t>{9, 20, 21, 30, file.size() - 16, file.size() - 1}) {
    std::string damaged = file;
    damaged[offset] ^= 0x01;
    EXPECT_EQ(cipherErrorOf([&] { AttachmentCipher::open(damaged, kKey); }), CipherCase::authenticationFailure)
        << offset;
  }
  std::string otherKey = kKey;
  otherKey[31] ^= 0x01;
  EXPECT_EQ(cipherErrorOf([&] { AttachmentCipher::open(file, otherKey); }), CipherCase::authenticationFailure);
  // Cutting one byte leaves 60 bytes, still over the 37-byte minimum, so this fails authentication
  // and not the size check.
  EXPECT_EQ(cipherErrorOf([&] { AttachmentCipher::open(file.substr(0, file.size() - 1), kKey); }),
            CipherCase::authenticationFailure);
  // Plaintext that happens to start with the magic counts as sealed but does not open.
  std::string lookalike = "TAVROATT1" + std::string(40, 'p');
  // The lookalike is 49 bytes, so it passes both the magic and the length checks and reaches tag
  // verification.
  EXPECT_TRUE(AttachmentCipher::isEncrypted(lookalike));
  EXPECT_EQ(cipherErrorOf([&] { AttachmentCipher::open(lookalike, kKey); }), CipherCase::authenticationFailure);
}

TEST(AttachmentCipherTest, ShortFilesAndMissingMagicFailWithTheirOwnErrors) {
  // Lengths 9 to 36 carry the magic but are shorter than the 37 bytes of an empty sealed file.
  for (std::size_t length = 9; length <= 36; ++length) {
    std::string file = "TAVROATT1" + std::string(length - 9, 'x');
    EXPECT_EQ(cipherErrorOf([&] { AttachmentCipher::open(file, kKey); }), CipherCase::incorrectParameterSize)
        << length;
  }
  // The magic must match in full and with its exact case: an empty string, the 8-byte "TAVROATT"
  // and a lowercase "tavroatt1" all count as unencrypted.
  for (std::string file : {std::string(), std::string("TAVROATT"), std::string("plain text file"),
                           std::string("tavroatt1") + std::string(40, 'x')}) {
    EXPECT_FALSE(AttachmentCipher::isEncrypted(file));
    try {
      AttachmentCipher::open(file, kKey);
      ADD_FAILURE() << "opened " << file;
    } catch (const ConversationStoreError& error) {
      EXPECT_EQ(error, ConversationStoreError::unavailable("The attachment is not encrypted."));
    }
  }
}

TEST(AttachmentCipherTest, KeysMustBe32Bytes) {
  // The key length is checked when sealing as well as when opening.
  EXPECT_EQ(cipherErrorOf([] { AttachmentCipher::seal("x", std::string(16, 'k')); }), CipherCase::incorrectKeySize);
  const std::string file = AttachmentCipher::seal("x", kKey);
  EXPECT_EQ(cipherErrorOf([&] { AttachmentCipher::open(file, std::string(33, 'K')); }),
            CipherCase::incorrectKeySize);
}

}  // namespace
}  // namespace tavro::memory
