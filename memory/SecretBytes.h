#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

namespace tavro::memory {

// Key material held in memory only: wiped (OPENSSL_cleanse) when dropped or replaced. Its storage
// is allocated once at its final size and never grows, so no reallocation leaves a copy behind,
// and a move hands the storage over without copying the bytes. Move-only; a moved-from value is
// empty. Not thread-safe.
class SecretBytes {
 public:
  SecretBytes() = default;
  // `size` zero bytes, to be filled through data().
  explicit SecretBytes(std::size_t size);
  // A copy of `bytes`.
  explicit SecretBytes(std::string_view bytes);
  ~SecretBytes();
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;

  char* data() { return bytes_.get(); }
  const char* data() const { return bytes_.get(); }
  std::size_t size() const { return size_; }
  std::string_view view() const { return {bytes_.get(), size_}; }

 private:
  void wipe() noexcept;

  std::unique_ptr<char[]> bytes_;
  std::size_t size_ = 0;
};

}  // namespace tavro::memory
