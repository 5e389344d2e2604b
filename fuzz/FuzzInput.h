#pragma once

// Reads a fuzz input as a sequence of typed values, for targets that build a structured value
// from the bytes instead of parsing them. Past the end every read gives zeros and empty strings,
// so any input, however short, builds a value. (libFuzzer's own FuzzedDataProvider exists only
// with clang; the replay builds use g++.)

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace tavro::fuzz {

class FuzzInput {
 public:
  FuzzInput(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  bool empty() const { return next_ >= size_; }

  std::uint8_t byte() { return next_ < size_ ? data_[next_++] : 0; }

  bool flag() { return (byte() & 1) != 0; }

  template <class Integer>
  Integer integer() {
    Integer value{};
    unsigned char bytes[sizeof(Integer)] = {};
    for (unsigned char& b : bytes) b = byte();
    std::memcpy(&value, bytes, sizeof value);
    return value;
  }

  double real() { return integer<double>(); }

  // A string of up to `maxLength` bytes; its length comes from the next byte.
  std::string text(std::size_t maxLength = 255) {
    const std::size_t length = std::min<std::size_t>(byte(), maxLength);
    std::string out;
    while (out.size() < length && !empty()) out += static_cast<char>(byte());
    return out;
  }

  // Whatever is left.
  std::string_view rest() {
    const std::size_t start = std::min(next_, size_);
    next_ = size_;
    return {reinterpret_cast<const char*>(data_) + start, size_ - start};
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t next_ = 0;
};

}  // namespace tavro::fuzz
