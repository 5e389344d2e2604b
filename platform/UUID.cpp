/*
 * Converts 16-byte UUIDs to and from their 8-4-4-4-12 hex text and makes random version 4 values
 * from randomBytes. Parsing accepts either case, but formatting always writes upper case, so a
 * parse-then-format round trip can change the case.
 */
#include "platform/UUID.h"

#include "platform/Random.h"

#include <cstring>

namespace tavro::platform {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isDashPosition(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

}  // namespace

std::optional<UUIDBytes> parseUUID(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  UUIDBytes uuid{};
  std::size_t byteIndex = 0;
  // After the length check there are exactly 32 digit positions around the four dashes, so text[i
  // + 1] stays in bounds and byteIndex ends at 16.
  for (std::size_t i = 0; i < text.size();) {
    if (isDashPosition(i)) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    const int high = hexValue(text[i]);
    const int low = hexValue(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    uuid[byteIndex++] = static_cast<std::uint8_t>(high * 16 + low);
    i += 2;
  }
  return uuid;
}

std::string formatUUID(const UUIDBytes& uuid) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kDigits[uuid[i] >> 4];
    text += kDigits[uuid[i] & 0x0F];
  }
  return text;
}

UUIDBytes randomUUID() {
  const std::string bytes = randomBytes(16);
  UUIDBytes uuid{};
  std::memcpy(uuid.data(), bytes.data(), uuid.size());
  uuid[6] = static_cast<std::uint8_t>((uuid[6] & 0x0F) | 0x40);  // version 4
  // With the version bits set, six bits are fixed in all, and the other 122 keep their random
  // values.
  uuid[8] = static_cast<std::uint8_t>((uuid[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return uuid;
}

}  // namespace tavro::platform
