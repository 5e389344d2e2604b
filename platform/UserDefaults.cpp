#include "platform/UserDefaults.h"

#include <fcntl.h>

#include <cerrno>

#include "platform/Base64.h"
#include "platform/FileLock.h"
#include "platform/Files.h"
#include "platform/Paths.h"

namespace tavro::platform {

namespace {

constexpr std::string_view kDataKey = "$data";

Json readDictionary(const std::filesystem::path& path) {
  if (path.empty()) return Json::object();
  try {
    FileDescriptor fd = openOwnedRegularFile(AT_FDCWD, path, O_RDONLY);
    std::optional<Json> parsed = parseJSON(readAll(fd.get(), path));
    if (parsed && parsed->is_object()) return std::move(*parsed);
  } catch (...) {
    // Missing or unreadable reads as empty, as the platform's defaults do.
  }
  return Json::object();
}

// Held for the whole read-change-write of one writer.
FileLock lockWriters(const std::filesystem::path& path) {
  if (path.empty()) throw FileSystemError("user defaults", path, ENOENT);
  const std::filesystem::path folder = path.parent_path();
  if (!folder.empty()) createDirectories(folder, 0700);
  std::filesystem::path lockPath = path;
  lockPath += std::string(UserDefaults::kLockSuffix);
  return FileLock::acquire(openOwnedRegularFile(AT_FDCWD, lockPath, O_RDWR | O_CREAT, 0600), lockPath);
}

}  // namespace

UserDefaults::UserDefaults(std::filesystem::path fileURL) : fileURL_(std::move(fileURL)) {}

UserDefaults UserDefaults::standard() {
  try {
    return UserDefaults(configDirectory() / "Tavro" / std::string(kFileName));
  } catch (...) {
    return UserDefaults(std::filesystem::path());
  }
}

Json UserDefaults::dictionary() const noexcept {
  try {
    return readDictionary(fileURL_);
  } catch (...) {
    return Json::object();
  }
}

std::optional<Json> UserDefaults::object(std::string_view key) const noexcept {
  try {
    Json stored = readDictionary(fileURL_);
    auto it = stored.find(std::string(key));
    if (it == stored.end()) return std::nullopt;
    return std::move(*it);
  } catch (...) {
    return std::nullopt;
  }
}

void UserDefaults::set(std::string_view key, Json value) const {
  update([&](Json& dictionary) { dictionary[std::string(key)] = std::move(value); });
}

void UserDefaults::remove(std::string_view key) const {
  update([&](Json& dictionary) { dictionary.erase(std::string(key)); });
}

void UserDefaults::update(const std::function<void(Json& dictionary)>& change) const {
  const FileLock lock = lockWriters(fileURL_);
  const Json before = readDictionary(fileURL_);
  Json after = before;
  change(after);
  if (!after.is_object()) after = Json::object();
  if (after == before) return;
  atomicWriteFile(fileURL_, writeJSON(after), 0600);
}

Json UserDefaults::dataValue(std::string_view bytes) {
  return Json{{std::string(kDataKey), base64Encode(bytes)}};
}

std::optional<std::string> UserDefaults::dataFrom(const Json& value) {
  if (!value.is_object() || value.size() != 1) return std::nullopt;
  auto it = value.find(std::string(kDataKey));
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return base64Decode(it->get_ref<const std::string&>());
}

}  // namespace tavro::platform
