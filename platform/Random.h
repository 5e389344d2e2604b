#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

namespace tavro::platform {

// The system random source failed.
class RandomSourceError : public std::runtime_error {
 public:
  explicit RandomSourceError(int errorNumber);
  int errorNumber() const { return errorNumber_; }

 private:
  int errorNumber_;
};

// `count` bytes from getrandom(2). Throws RandomSourceError.
std::string randomBytes(std::size_t count);

// `count` random bytes as 2 * `count` lowercase hex digits (fresh names for temporary files).
// Throws RandomSourceError.
std::string randomHex(std::size_t count);

}  // namespace tavro::platform
