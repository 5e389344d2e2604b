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
// Readers read the file afresh on every call and take no lock: writers replace the file by
// rename, so a reader sees the whole old or the whole new object. Writers serialise across
// threads and processes by an exclusive flock on "<file name>.lock" beside the file and then
// read, change and write a temporary file that is fsynced and renamed over the file, so two
// writers changing different keys at the same time both keep their change. The folder is created
// 0700 when a writer needs it; the file and the lock file are 0600. A file or lock file that is
// a symbolic link, no regular file or another user's is never followed: reads see an empty
// object and writes fail.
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

  // The stored object; an empty object when the file is missing, unreadable, not JSON or not a
  // JSON object. Never throws.
  Json dictionary() const noexcept;

  // The value stored under `key`, or nothing. Never throws.
  std::optional<Json> object(std::string_view key) const noexcept;

  // Stores `value` under `key`. Throws FileSystemError when the folder, lock or file cannot be
  // made or written, JSONWriteError when `value` holds a non-finite number; the stored object is
  // then unchanged.
  void set(std::string_view key, Json value) const;

  // Removes `key`; nothing is written when it is absent. Throws as set does.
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
