#include "platform/UserDefaults.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/Base64.h"
#include "platform/FileLock.h"
#include "platform/Files.h"
#include "platform/Paths.h"

namespace tavro::platform {

namespace {

constexpr std::string_view kDataKey = "$data";

// The stored file (the file at the defaults' path or the final target of a link there), open,
// with the object it holds.
struct StoredFile {
  std::filesystem::path location;
  FileDescriptor file;
  Json dictionary;
};

// Nothing when nothing stands at `path`. Throws FileSystemError when something does but cannot be
// read as a JSON object.
std::optional<StoredFile> loadStoredFile(const std::filesystem::path& path) {
  if (path.empty()) return std::nullopt;
  StoredFile stored{path, {}, {}};
  try {
    stored.file = openOwnedRegularFile(AT_FDCWD, path, O_RDONLY);
  } catch (const FileSystemError& error) {
    if (error.errorNumber() == ENOENT || error.errorNumber() == ENOTDIR) return std::nullopt;
    if (error.errorNumber() != ELOOP) throw;
    // A link from a dotfiles manager, perhaps to another link (home-manager's chain ends in the
    // Nix store, whose files root owns). Whoever could place the link could have written the
    // file itself; what matters is that its final target is a file nobody else could plant.
    stored.location = resolvedPath(path);
    stored.file = openOwnedRegularFile(AT_FDCWD, stored.location, O_RDONLY, 0600, HardLinks::any, Owners::userOrRoot);
  }
  std::optional<Json> parsed = parseJSON(readAll(stored.file.get(), stored.location));
  if (!parsed || !parsed->is_object()) throw FileSystemError("not a JSON object", stored.location, EINVAL);
  stored.dictionary = std::move(*parsed);
  return stored;
}

// Root's file in a manager's store is read, never replaced behind the manager's back, and a file
// its owner made read-only stays as it is even for root, whom the permission bits do not stop.
void requireReplaceable(const StoredFile& stored) {
  requireRegularFileOwnedByUser(stored.file.get(), stored.location);
  if ((permissionBits(stored.file.get(), stored.location) & S_IWUSR) == 0) {
    throw FileSystemError("read-only file", stored.location, EACCES);
  }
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
    return dictionaryIfReadable().value_or(Json::object());
  } catch (...) {
    return Json::object();
  }
}

std::optional<Json> UserDefaults::dictionaryIfReadable() const noexcept {
  try {
    std::optional<StoredFile> stored = loadStoredFile(fileURL_);
    if (!stored) return Json::object();
    return std::move(stored->dictionary);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<Json> UserDefaults::object(std::string_view key) const noexcept {
  try {
    std::optional<Json> stored = dictionaryIfReadable();
    if (!stored) return std::nullopt;
    auto it = stored->find(std::string(key));
    if (it == stored->end()) return std::nullopt;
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
  // A file that cannot be read may hold settings (an opt-out among them) that a rewrite from
  // an empty object would lose, so it fails the write instead.
  const std::optional<StoredFile> stored = loadStoredFile(fileURL_);
  const Json before = stored ? stored->dictionary : Json::object();
  Json after = before;
  change(after);
  if (!after.is_object()) after = Json::object();
  if (after == before) return;
  if (stored) requireReplaceable(*stored);
  atomicWriteFile(stored ? stored->location : fileURL_, writeJSON(after), 0600);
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
