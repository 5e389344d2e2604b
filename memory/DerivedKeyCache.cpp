/*
 * Implements the process-wide cache of SQLCipher page keys. rawKey digests the passphrase and salt
 * into an entry id. Under the mutex, it either returns the raw-key text of a cached page key or
 * derives the key with PBKDF2, caches it and returns its text. forget removes an entry whose key a
 * file refused, and storeForTesting plants one. entries_ stays in insertion order, so its front is
 * the oldest entry and the first evicted.
 */
#include "memory/DerivedKeyCache.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <utility>

namespace tavro::memory {

DerivedKeyCache& DerivedKeyCache::shared() {
  static DerivedKeyCache cache;
  return cache;
}

std::optional<SecretBytes> DerivedKeyCache::deriveKey(std::string_view passphrase, std::string_view salt) {
  SecretBytes pageKey(kKeyBytes);
  const int derived = PKCS5_PBKDF2_HMAC(passphrase.data(), static_cast<int>(passphrase.size()),
                                        reinterpret_cast<const unsigned char*>(salt.data()),
                                        static_cast<int>(salt.size()), kIterations, EVP_sha512(),
                                        static_cast<int>(kKeyBytes), reinterpret_cast<unsigned char*>(pageKey.data()));
  if (derived != 1) return std::nullopt;
  return pageKey;
}

// The text has two prefix characters, two digits per byte and one closing quote, so a 32-byte key
// gives 67 characters. Each byte is written high nibble first, so 0x3A becomes "3a".
SecretBytes DerivedKeyCache::rawKeyText(const SecretBytes& pageKey) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // Written in place at its final size: the text never exists anywhere but in this buffer.
  SecretBytes text(pageKey.size() * 2 + 3);
  char* out = text.data();
  *out++ = 'x';
  *out++ = '\'';
  for (std::size_t i = 0; i < pageKey.size(); ++i) {
    const auto byte = static_cast<unsigned char>(pageKey.data()[i]);
    *out++ = kDigits[byte >> 4];
    *out++ = kDigits[byte & 0x0F];
  }
  *out = '\'';
  return text;
}

DerivedKeyCache::EntryID DerivedKeyCache::entryID(std::string_view passphrase, std::string_view salt) {
  // The length first, so that no other split of the same bytes into passphrase and salt gives
  // the same digest.
  const std::uint64_t length = passphrase.size();
  EntryID id{};
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  const bool ok = context != nullptr && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1 &&
                  EVP_DigestUpdate(context, &length, sizeof length) == 1 &&
                  EVP_DigestUpdate(context, passphrase.data(), passphrase.size()) == 1 &&
                  EVP_DigestUpdate(context, salt.data(), salt.size()) == 1 &&
                  EVP_DigestFinal_ex(context, id.data(), nullptr) == 1;
  // The context is freed on every path, and EVP_MD_CTX_free accepts null.
  EVP_MD_CTX_free(context);
  if (!ok) throw std::bad_alloc();  // SHA-256 itself cannot fail; only its context allocation can
  return id;
}

// Removing a same-id entry first keeps ids unique and moves a re-inserted pair to the newest slot.
// When 8 entries are left, the front one is erased, so the size stays at most 8.
void DerivedKeyCache::insertLocked(EntryID id, SecretBytes pageKey) {
  std::erase_if(entries_, [&](const Entry& entry) { return entry.id == id; });
  if (entries_.size() >= kCapacity) entries_.erase(entries_.begin());
  entries_.push_back(Entry{id, std::move(pageKey)});
}

// A hit does not move its entry, so eviction follows insertion order, not use.
std::optional<SecretBytes> DerivedKeyCache::rawKey(std::string_view passphrase, std::string_view salt) {
  if (salt.size() != kSaltBytes) return std::nullopt;
  const EntryID id = entryID(passphrase, salt);
  std::lock_guard<std::mutex> guard(mutex_);
  for (const Entry& entry : entries_) {
    if (entry.id == id) return rawKeyText(entry.pageKey);
  }
  std::optional<SecretBytes> pageKey = deriveKey(passphrase, salt);
  if (!pageKey) return std::nullopt;
  // Counts only the derivations that succeeded.
  ++derivations_;
  SecretBytes text = rawKeyText(*pageKey);
  insertLocked(id, std::move(*pageKey));
  return text;
}

// Makes no salt-length check, and an unknown pair changes nothing.
void DerivedKeyCache::forget(std::string_view passphrase, std::string_view salt) {
  const EntryID id = entryID(passphrase, salt);
  std::lock_guard<std::mutex> guard(mutex_);
  std::erase_if(entries_, [&](const Entry& entry) { return entry.id == id; });
}

std::uint64_t DerivedKeyCache::derivationCount() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return derivations_;
}

// Replaces any entry for the pair and counts no derivation.
void DerivedKeyCache::storeForTesting(std::string_view passphrase, std::string_view salt, std::string_view pageKey) {
  if (pageKey.size() != kKeyBytes) throw std::invalid_argument("a page key has 32 bytes");
  const EntryID id = entryID(passphrase, salt);
  std::lock_guard<std::mutex> guard(mutex_);
  insertLocked(id, SecretBytes(pageKey));
}

}  // namespace tavro::memory
