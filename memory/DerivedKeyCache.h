#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "memory/SecretBytes.h"

namespace tavro::memory {

// The page keys SQLCipher derives from the database key, kept for the life of the process, so
// that a database file costs one key derivation per process instead of one per open.
//
// SQLCipher turns the passphrase (our 32-byte database key) and the 16-byte salt at the start of
// the file into the page key with PBKDF2-HMAC-SHA512 (256000 iterations with the defaults our
// files use, ~150 ms). A connection keyed with that page key in SQLCipher's raw-key form,
// x'<64 hex digits>', skips the derivation and takes the salt from the file as before. An entry is
// found only by the database key and the salt given for this open (both re-read by every open),
// so a changed key or a replaced, restored or re-keyed file never meets an entry of another; the
// store still falls back to the passphrase whenever a raw key is refused.
//
// The page keys live in process memory only, wiped when dropped; neither they nor the database
// key are kept as lookup keys (entries are found by a digest). Nothing here logs or throws text
// that holds key material.
//
// Thread-safety: all members may be called from any thread. A derivation runs under the cache's
// mutex, so opens that race for a missing entry derive it once and the others wait for it.
class DerivedKeyCache {
 public:
  // SQLCipher 4's defaults, which every file of the store uses (it never issues a cipher pragma).
  static constexpr int kIterations = 256000;
  static constexpr std::size_t kKeyBytes = 32;
  static constexpr std::size_t kSaltBytes = 16;
  // Entries kept; the oldest goes first. A process meets one database, or a few in tests.
  static constexpr std::size_t kCapacity = 8;

  // The process's cache (a function-local static).
  static DerivedKeyCache& shared();

  // SQLCipher's raw-key text for the file whose first kSaltBytes bytes are `salt`, opened with
  // `passphrase`: "x'", the page key as 64 hexadecimal digits, "'" (always 67 characters, so it can
  // never be mistaken for a passphrase). Derived on the first call for the pair, from memory
  // afterwards. Nothing when `salt` is not kSaltBytes long or the derivation fails; the caller then
  // keys with the passphrase. Throws only std::bad_alloc.
  std::optional<SecretBytes> rawKey(std::string_view passphrase, std::string_view salt);

  // Drops (and wipes) the entry for the pair, if any: its key was refused by the file.
  void forget(std::string_view passphrase, std::string_view salt);

  // One derivation as SQLCipher makes it: PBKDF2-HMAC-SHA512 of `passphrase` with `salt`,
  // kIterations rounds, kKeyBytes bytes. Nothing when OpenSSL fails. Uses no cache; the
  // benchmark's key-derivation floor is one call.
  static std::optional<SecretBytes> deriveKey(std::string_view passphrase, std::string_view salt);

  // The raw-key text of a kKeyBytes-byte page key.
  static SecretBytes rawKeyText(const SecretBytes& pageKey);

  // How many derivations rawKey has run in this process, for tests and the benchmark.
  std::uint64_t derivationCount() const;

  // Test-only: makes the cache hold `pageKey` (kKeyBytes bytes, else std::invalid_argument) for
  // the pair, as a stale or damaged entry would.
  void storeForTesting(std::string_view passphrase, std::string_view salt, std::string_view pageKey);

 private:
  using EntryID = std::array<unsigned char, 32>;
  struct Entry {
    EntryID id;
    SecretBytes pageKey;
  };

  // SHA-256 over the passphrase's length, the passphrase and the salt.
  static EntryID entryID(std::string_view passphrase, std::string_view salt);
  // Adds an entry, dropping the oldest when full. Call with mutex_ held.
  void insertLocked(EntryID id, SecretBytes pageKey);

  mutable std::mutex mutex_;
  // State below is protected by mutex_.
  std::vector<Entry> entries_;
  std::uint64_t derivations_ = 0;
};

}  // namespace tavro::memory
