/*
 * Encodes bytes as Base64, either with the standard padded alphabet or with the URL-safe unpadded
 * one, and decodes both strictly. One compile-time table per alphabet maps each byte to its 6-bit
 * value. A shared encoder packs 3-byte groups into 4 symbols, and a shared decoder shifts the
 * symbols into bytes once the public decoders have checked length and padding.
 */
#include "platform/Base64.h"

#include <array>
#include <cstdint>

namespace tavro::platform {

namespace {

constexpr char kStandardAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURLAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using DecodeTable = std::array<std::int8_t, 256>;

// Every byte starts at -1, so '=' and anything outside the alphabet make decoding fail.
constexpr DecodeTable makeDecodeTable(const char* alphabet) {
  DecodeTable table{};
  for (auto& entry : table) entry = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}

constexpr DecodeTable kStandardTable = makeDecodeTable(kStandardAlphabet);
constexpr DecodeTable kURLTable = makeDecodeTable(kURLAlphabet);

std::string encode(std::string_view bytes, const char* alphabet, bool pad) {
  std::string out;
  // The padded length is four symbols per started 3-byte group: 5 bytes reserve 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t n = (std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16) |
                      (std::uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8) |
                      std::uint32_t{static_cast<unsigned char>(bytes[i + 2])};
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += alphabet[n & 63];
  }
  // A 1-byte tail fills 12 bits, giving 2 symbols with 4 zero bits. A 2-byte tail fills 18 bits,
  // giving 3 symbols with 2 zero bits.
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    std::uint32_t n = std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16;
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    std::uint32_t n = (std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16) |
                      (std::uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

// Decodes unpadded symbols; `symbols.size() % 4` must not be 1. With `requireZeroTail` the
// bits below the last whole byte must be zero, so every byte string has exactly one encoding.
std::optional<std::string> decodeSymbols(std::string_view symbols, const DecodeTable& table,
                                         bool requireZeroTail) {
  std::string out;
  out.reserve(symbols.size() / 4 * 3 + 2);
  std::uint32_t accumulator = 0;
  int bits = 0;
  for (char c : symbols) {
    const int value = table[static_cast<unsigned char>(c)];
    if (value < 0) return std::nullopt;
    accumulator = (accumulator << 6) | static_cast<std::uint32_t>(value);
    bits += 6;
    // The bits left cycle 6, 4, 2, 0, so the second, third and fourth symbol of each group emit a
    // byte; older high bits of the accumulator drop off through unsigned shifting and the 0xFF
    // mask.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((accumulator >> bits) & 0xFF);
    }
  }
  // Two trailing symbols leave 4 unused bits and three leave 2; (1 << bits) - 1 masks exactly
  // those.
  if (requireZeroTail && bits > 0 && (accumulator & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace

std::string base64Encode(std::string_view bytes) { return encode(bytes, kStandardAlphabet, true); }

std::optional<std::string> base64Decode(std::string_view text) {
  // Stripping at most two '=' from a multiple of four leaves a length of 0, 2 or 3 mod 4, never
  // the 1 that decodeSymbols forbids.
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  // A third "=" (or one anywhere else) falls through to the alphabet check and fails there.
  return decodeSymbols(text.substr(0, text.size() - padding), kStandardTable, false);
}

std::string base64urlEncode(std::string_view bytes) { return encode(bytes, kURLAlphabet, false); }

std::optional<std::string> base64urlDecode(std::string_view text) {
  // A lone final symbol carries 6 bits, less than a whole byte.
  if (text.size() % 4 == 1) return std::nullopt;
  return decodeSymbols(text, kURLTable, true);
}

}  // namespace tavro::platform
