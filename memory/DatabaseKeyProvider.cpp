/*
 * Builds the key-provider errors with readable descriptions and obtains the database key. It loads
 * the key from the store, or else generates keyByteCount random bytes and adds them. When that add
 * fails as a duplicate, it loads again, so every racing opener ends up with the one stored key.
 * Each key returned, whether stored or fresh, passes checkKeyLength. The default constructor pairs
 * the file key store with the system random source, and the other constructor takes both, so tests
 * can inject them.
 */
#include "memory/DatabaseKeyProvider.h"

#include "memory/FileDatabaseKeyStore.h"
#include "platform/Random.h"

namespace tavro::memory {

namespace {

// The status a duplicate add reports when the reload then finds no key.
constexpr std::int32_t kDuplicateItemStatus = -25299;

// Gives the prefix of what(), and the payload follows in decimal, so invalidStoredKeyLength(16)
// reads "stored database key has the wrong length: 16".
const char* caseName(DatabaseKeyProviderError::Case errorCase) {
  switch (errorCase) {
    case DatabaseKeyProviderError::Case::keychain:
      return "database key store failed with status ";
    case DatabaseKeyProviderError::Case::invalidStoredKeyLength:
      return "stored database key has the wrong length: ";
    case DatabaseKeyProviderError::Case::randomGeneration:
      return "random source failed with status ";
  }
  return "database key error ";
}

}  // namespace

DatabaseKeyProviderError::DatabaseKeyProviderError(Case errorCase, std::int64_t payload)
    : case_(errorCase), payload_(payload), description_(caseName(errorCase) + std::to_string(payload)) {}

DatabaseKeyProviderError DatabaseKeyProviderError::keychain(std::int32_t status) {
  return DatabaseKeyProviderError(Case::keychain, status);
}

DatabaseKeyProviderError DatabaseKeyProviderError::invalidStoredKeyLength(std::int64_t byteCount) {
  return DatabaseKeyProviderError(Case::invalidStoredKeyLength, byteCount);
}

DatabaseKeyProviderError DatabaseKeyProviderError::randomGeneration(std::int32_t status) {
  return DatabaseKeyProviderError(Case::randomGeneration, status);
}

DatabaseKeyProvider::DatabaseKeyProvider()
    : DatabaseKeyProvider(std::make_shared<FileDatabaseKeyStore>(), &DatabaseKeyProvider::defaultRandomBytes) {}

DatabaseKeyProvider::DatabaseKeyProvider(std::shared_ptr<DatabaseKeyStoring> store, RandomBytes randomBytes)
    : store_(std::move(store)), randomBytes_(std::move(randomBytes)) {}

std::string DatabaseKeyProvider::loadOrCreateKey() {
  if (std::optional<std::string> stored = store_->loadKey()) {
    return checkKeyLength(std::move(*stored));
  }
  // The length is checked before storing, so a random function that gives the wrong length throws
  // and nothing is stored.
  std::string fresh = checkKeyLength(randomBytes_(keyByteCount));
  // Only a DatabaseKeyStoreError leads to the reload; any other store failure propagates.
  try {
    store_->storeKey(fresh);
    return fresh;
  } catch (const DatabaseKeyStoreError&) {
    // Another opener stored its key between our load and our add; everyone must use that one.
  }
  if (std::optional<std::string> stored = store_->loadKey()) {
    return checkKeyLength(std::move(*stored));
  }
  // Reached only when a duplicate add is followed by a load that finds no key.
  throw DatabaseKeyProviderError::keychain(kDuplicateItemStatus);
}

std::string DatabaseKeyProvider::defaultRandomBytes(std::size_t count) {
  try {
    return platform::randomBytes(count);
  } catch (const platform::RandomSourceError& error) {
    throw DatabaseKeyProviderError::randomGeneration(error.errorNumber());
  }
}

std::string DatabaseKeyProvider::checkKeyLength(std::string bytes) {
  if (bytes.size() != keyByteCount) {
    throw DatabaseKeyProviderError::invalidStoredKeyLength(static_cast<std::int64_t>(bytes.size()));
  }
  return bytes;
}

}  // namespace tavro::memory
