/*
 * Keeps secret bytes in one fixed allocation that is cleansed with OPENSSL_cleanse before it is
 * freed or replaced; a move passes the pointer on and zeroes the source's size, so the source
 * later wipes nothing.
 */
#include "memory/SecretBytes.h"

#include <openssl/crypto.h>

#include <cstring>
#include <utility>

namespace tavro::memory {

SecretBytes::SecretBytes(std::size_t size) : bytes_(std::make_unique<char[]>(size)), size_(size) {}

SecretBytes::SecretBytes(std::string_view bytes) : SecretBytes(bytes.size()) {
  // An empty view may carry a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!bytes.empty()) std::memcpy(bytes_.get(), bytes.data(), bytes.size());
}

SecretBytes::~SecretBytes() { wipe(); }

SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : bytes_(std::move(other.bytes_)), size_(std::exchange(other.size_, 0)) {}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    wipe();
    bytes_ = std::move(other.bytes_);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void SecretBytes::wipe() noexcept {
  // OPENSSL_cleanse, unlike memset, is not removed by the optimizer for memory about to be freed.
  if (bytes_) OPENSSL_cleanse(bytes_.get(), size_);
}

}  // namespace tavro::memory
