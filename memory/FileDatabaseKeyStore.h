#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "memory/DatabaseKeyProvider.h"

namespace tavro::memory {

// The database key as a file of its 32 raw bytes, readable only by the user:
// <state>/Tavro/keychain/norvane.conversation-database/sqlcipher-key (folders 0700, file 0600).
//
// Adding is atomic across processes and never overwrites: the key is written and fsynced to a
// temporary file in the same folder, which is then hard-linked to the final name; an existing
// final name is the duplicate case. Safe to use from several threads and processes at once.
class FileDatabaseKeyStore : public DatabaseKeyStoring {
 public:
  // The default location, computed from the environment at each call.
  FileDatabaseKeyStore() = default;
  explicit FileDatabaseKeyStore(std::filesystem::path keyFile) : keyFile_(std::move(keyFile)) {}

  // <stateDirectory()>/Tavro/keychain/norvane.conversation-database/sqlcipher-key.
  // Throws platform::FileSystemError when no home folder can be found.
  static std::filesystem::path defaultKeyFile();

  // The file's bytes, or nothing when the file does not exist (ENOENT, also for a missing
  // folder). A key file found with another mode is set to 0600, and its folder (at the default
  // location also "keychain" above it) to 0700, before it is read. Every other failure throws
  // platform::FileSystemError: a symbolic link, a file that is not regular or not owned by the
  // user, an unreadable file, a mode that cannot be set.
  std::optional<std::string> loadKey() override;

  // Creates the folders (0700) when missing, restricts existing ones as loadKey does, and adds the
  // key file (0600). Throws DatabaseKeyStoreError::duplicateItem when the file already exists (it
  // is left untouched), platform::FileSystemError on any other failure. No temporary file is left
  // behind.
  void storeKey(const std::string& key) override;

 private:
  std::filesystem::path keyFile() const;
  // Sets 0700 on the folders that hold only keys. Throws platform::FileSystemError.
  void restrictKeyFolders(const std::filesystem::path& keyFile) const;

  std::optional<std::filesystem::path> keyFile_;
};

}  // namespace tavro::memory
