#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tavro::memory {

// Failures of obtaining the database key. Not a ConversationStoreError: callers of the store
// report it as an internal failure. Never carries key bytes.
class DatabaseKeyProviderError : public std::exception {
 public:
  enum class Case { keychain, invalidStoredKeyLength, randomGeneration };

  static DatabaseKeyProviderError keychain(std::int32_t status);
  static DatabaseKeyProviderError invalidStoredKeyLength(std::int64_t byteCount);
  static DatabaseKeyProviderError randomGeneration(std::int32_t status);

  Case errorCase() const { return case_; }
  // The status (keychain, randomGeneration) or the byte count found (invalidStoredKeyLength).
  std::int64_t payload() const { return payload_; }
  const char* what() const noexcept override { return description_.c_str(); }

  bool operator==(const DatabaseKeyProviderError& other) const {
    return case_ == other.case_ && payload_ == other.payload_;
  }

 private:
  DatabaseKeyProviderError(Case errorCase, std::int64_t payload);

  Case case_;
  std::int64_t payload_;
  std::string description_;
};

// A key store's add found a key already there (someone else stored one first).
class DatabaseKeyStoreError : public std::exception {
 public:
  enum class Case { duplicateItem };

  static DatabaseKeyStoreError duplicateItem() { return DatabaseKeyStoreError(); }
  Case errorCase() const { return Case::duplicateItem; }
  const char* what() const noexcept override { return "The database key already exists."; }
  bool operator==(const DatabaseKeyStoreError&) const { return true; }
};

// Where the database key lives.
class DatabaseKeyStoring {
 public:
  virtual ~DatabaseKeyStoring() = default;
  // The stored key bytes, or nothing when no key is stored. Throws on any other failure (never
  // reports "nothing" for a key it could not read).
  virtual std::optional<std::string> loadKey() = 0;
  // Adds `key` without ever replacing a stored one. Throws DatabaseKeyStoreError::duplicateItem
  // when a key is already stored; other failures throw their own errors.
  virtual void storeKey(const std::string& key) = 0;
};

// Obtains the 32-byte database key, creating and storing it on first use. Holds no state between
// calls; build one per store open. Thread-safe as far as its store and random function are.
class DatabaseKeyProvider {
 public:
  static constexpr std::size_t keyByteCount = 32;
  using RandomBytes = std::function<std::string(std::size_t count)>;

  // The file key store under the state folder and the system random source.
  DatabaseKeyProvider();
  DatabaseKeyProvider(std::shared_ptr<DatabaseKeyStoring> store, RandomBytes randomBytes);

  // The stored key, or a freshly generated one that is stored first. When another opener stores
  // a key in between, its key is returned instead. A stored key is never replaced.
  // Throws DatabaseKeyProviderError (invalidStoredKeyLength for a stored key that is not 32
  // bytes; keychain -25299 when a duplicate add is followed by a load that finds nothing), or
  // whatever the store or the random function throws.
  std::string loadOrCreateKey();

  // `count` bytes from the system random source. Throws DatabaseKeyProviderError::randomGeneration.
  static std::string defaultRandomBytes(std::size_t count);
  // Returns `bytes` when it is exactly 32 bytes long; throws invalidStoredKeyLength otherwise.
  static std::string checkKeyLength(std::string bytes);

  const std::shared_ptr<DatabaseKeyStoring>& store() const { return store_; }

 private:
  std::shared_ptr<DatabaseKeyStoring> store_;
  RandomBytes randomBytes_;
};

}  // namespace tavro::memory
