#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Json.h"

namespace tavro::platform {

// The user defaults of the standard domain, kept as one JSON object in a file (by default
// "Tavro/user-defaults.json" under the config folder, $XDG_CONFIG_HOME or ~/.config).
//
// Values are JSON values: booleans, integers (JSON integers), doubles (JSON numbers written with
// a fraction or an exponent), texts, arrays and objects, and byte strings ("data") written as an
// object {"$data": "<standard base64>"} (see dataValue and dataFrom).
//
// The file may be a symbolic link, as dotfiles managers (GNU Stow, chezmoi, home-manager) make
// it: the whole chain of links is resolved and its final target is the stored file. Readers
// accept a regular file of the user, and through a link also one of root (managers link into
// read-only stores that root owns). Anything else there (a dangling link, a link to a folder or
// to another user's file, a FIFO, content that is not a JSON object) is a file that exists but
// cannot be read: readers see an empty object (dictionaryIfReadable tells it from a missing
// file) and writers fail. A writer replaces the stored file, never the link, and only when that
// file is the user's and its mode lets its owner write; otherwise the write fails. A failed write
// changes nothing, so a setting a writer cannot see is never lost.
//
// Readers read the file afresh on every call and take no lock: writers replace the stored file
// by rename, so a reader sees the whole old or the whole new object. Writers serialise across
// threads and processes by an exclusive flock on "<file name>.lock" beside the file (beside the
// link when it is one: its target may lie in a folder nobody may write), then read, change, and
// write a temporary file in the stored file's folder that is fsynced and renamed over the stored
// file, so two writers changing different keys at the same time both keep their change. The
// folder is created 0700 when a writer needs it; the written file and the lock file are 0600. A
// lock file that is a symbolic link, no regular file or another user's is never followed: writes
// fail.
//
// A plain value holding only the path; copies may be used on any thread.
class UserDefaults {
 public:
  static constexpr std::string_view kFileName = "user-defaults.json";
  static constexpr std::string_view kLockSuffix = ".lock";

  explicit UserDefaults(std::filesystem::path fileURL);

  // The standard store, its path resolved now from the environment. Never throws: when no home
  // folder can be found the store has an empty path, reads as empty and refuses every write.
  static UserDefaults standard();

  const std::filesystem::path& fileURL() const { return fileURL_; }

  // The stored object; an empty object when the file is missing or exists but cannot be read
  // (see above). Never throws.
  Json dictionary() const noexcept;

  // The stored object; an empty object when no file is there (or the store has no path), and
  // nothing when a file is there but cannot be read, for callers to whom a setting they cannot
  // see differs from an absent one. Never throws.
  std::optional<Json> dictionaryIfReadable() const noexcept;

  // The value stored under `key`, or nothing. Never throws.
  std::optional<Json> object(std::string_view key) const noexcept;

  // Stores `value` under `key`. Throws FileSystemError when the folder, lock or file cannot be
  // made or written, or the file exists but cannot be read or written (see above), and
  // JSONWriteError when `value` holds a non-finite number; the stored object is then unchanged.
  void set(std::string_view key, Json value) const;

  // Removes `key`; nothing is written when it is absent. Throws as set does (also when the file
  // cannot be read, for then whether `key` is there cannot be known).
  void remove(std::string_view key) const;

  // Runs `change` on the stored object under the writers' lock and writes the result when it
  // differs, so a read-modify-write of several keys is atomic against every other writer.
  // Readers still see the old object until the rename. An exception from `change` propagates
  // and nothing is written; otherwise throws as set does.
  void update(const std::function<void(Json& dictionary)>& change) const;

  // The stored form of a byte string.
  static Json dataValue(std::string_view bytes);
  // The bytes of a stored byte string; nothing for any other value (or invalid base64).
  static std::optional<std::string> dataFrom(const Json& value);

 private:
  std::filesystem::path fileURL_;
};

}  // namespace tavro::platform
