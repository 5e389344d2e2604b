/*
 * Resolves per-user folders from the environment: homeDirectory takes HOME or falls back to the
 * password database entry of the effective user, and each XDG helper takes its variable when
 * absolute, else a fixed folder under the home.
 */
#include "platform/Paths.h"

#include "platform/Files.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace tavro::platform {

namespace {

const char* nonEmptyVariable(const char* name) {
  const char* value = std::getenv(name);
  // Unset and empty are treated alike, so HOME= falls back exactly as an unset HOME does.
  return (value != nullptr && *value != '\0') ? value : nullptr;
}

// XDG base directories only count when absolute; a relative one is ignored as the XDG rules ask.
std::filesystem::path xdgDirectory(const char* variable, const char* fallbackUnderHome) {
  if (const char* value = nonEmptyVariable(variable)) {
    std::filesystem::path path(value);
    if (path.is_absolute()) return path;
  }
  return homeDirectory() / fallbackUnderHome;
}

}  // namespace

std::filesystem::path homeDirectory() {
  if (const char* home = nonEmptyVariable("HOME")) return std::filesystem::path(home);

  // sysconf returns -1 when it has no suggestion, in which case 4096 bytes are used.
  long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 4096);
  for (;;) {
    struct passwd entry {};
    struct passwd* result = nullptr;
    const int rc = getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &result);
    // ERANGE means the buffer was too small; it doubles, 4096 to 8192 and so on, up to 1 MiB, and
    // an ERANGE at that size is thrown.
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0) throw FileSystemError("getpwuid_r", {}, rc);
    // A null result with rc 0 means no entry exists for the user id; that, or an empty pw_dir, is
    // reported as ENOENT.
    if (result == nullptr || result->pw_dir == nullptr || *result->pw_dir == '\0') {
      throw FileSystemError("getpwuid_r", {}, ENOENT);
    }
    return std::filesystem::path(result->pw_dir);
  }
}

std::filesystem::path applicationSupportDirectory() { return xdgDirectory("XDG_DATA_HOME", ".local/share"); }

std::filesystem::path stateDirectory() { return xdgDirectory("XDG_STATE_HOME", ".local/state"); }

std::filesystem::path configDirectory() { return xdgDirectory("XDG_CONFIG_HOME", ".config"); }

std::filesystem::path diagnosticsDirectory() {
  // Unlike the XDG variables, this one is taken as is, even when relative.
  if (const char* dir = nonEmptyVariable("TAVRO_DIAGNOSTICS_DIR")) return std::filesystem::path(dir);
  return stateDirectory() / "Tavro" / "logs";
}

}  // namespace tavro::platform
