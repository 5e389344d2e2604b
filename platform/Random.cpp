/*
 * Reads bytes from the kernel's getrandom source, looping until every requested byte has arrived
 * and retrying on EINTR, and turns any other failure into a RandomSourceError that carries errno.
 * randomHex builds on randomBytes and writes two lowercase digits per byte.
 */
#include "platform/Random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace tavro::platform {

RandomSourceError::RandomSourceError(int errorNumber)
    : std::runtime_error(std::string("The system random source failed: ") + std::strerror(errorNumber)),
      errorNumber_(errorNumber) {}

std::string randomBytes(std::size_t count) {
  std::string bytes(count, '\0');
  std::size_t filled = 0;
  while (filled < count) {
    // getrandom may return fewer bytes than asked for large requests or when interrupted.
    const ssize_t n = getrandom(bytes.data() + filled, count - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw RandomSourceError(errno);
    }
    filled += static_cast<std::size_t>(n);
  }
  return bytes;
}

std::string randomHex(std::size_t count) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * count);
  for (unsigned char byte : randomBytes(count)) {
    // The high nibble is written first, so the byte 0x3C becomes "3c".
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0F];
  }
  return text;
}

}  // namespace tavro::platform
