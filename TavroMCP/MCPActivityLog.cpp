/*
 * Appends one key=value line per event to a dated file in a folder chosen once, at construction.
 * chooseDirectory settles the folder, expanding a leading tilde through homeOfUser and
 * expandTilde. fileURL names the day's file in local time. record creates the folder, opens an
 * owned regular file for append, checks the size limit, and writes formatActivityLine's output in
 * one call. All state is the folder path, so copies share nothing.
 */
#include "TavroMCP/MCPActivityLog.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/TimeFormat.h"

namespace tavro::server {

namespace {

// An empty user means "~" alone, which maps to the current user's home folder; a failure there
// yields no home rather than throwing.
std::optional<std::filesystem::path> homeOfUser(const std::string& user) {
  if (user.empty()) {
    try {
      return platform::homeDirectory();
    } catch (...) {
      return std::nullopt;
    }
  }
  // sysconf returns -1 when there is no limit, so a 16384-byte buffer is used instead.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // A lookup error, an unknown user and an empty home folder all give nullopt, which leaves the
  // text unexpanded.
  if (getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
    return std::nullopt;
  }
  return std::filesystem::path(found->pw_dir);
}

// "~" or "~user" at the start, alone or before a "/", becomes that home folder; a user that
// does not exist leaves the text as it is.
std::filesystem::path expandTilde(const std::string& text) {
  if (text.empty() || text[0] != '~') {
    return text;
  }
  const std::size_t slash = text.find('/');
  // For "~bob/notes", slash is 4 and user is substr(1, 3) = "bob"; for "~/x", user is empty.
  const std::string user = text.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  const auto home = homeOfUser(user);
  if (!home) {
    return text;
  }
  if (slash == std::string::npos) {
    return *home;
  }
  std::string rest = text.substr(slash + 1);
  // "~bob/" leaves rest empty, so it maps to the home folder itself.
  return rest.empty() ? *home : *home / rest;
}

std::filesystem::path chooseDirectory(const std::optional<std::filesystem::path>& directory,
                                      const MCPActivityLog::Environment& environment) {
  if (directory) {
    return *directory;
  }
  if (auto it = environment.find("TAVRO_DIAGNOSTICS_DIR"); it != environment.end() && !it->second.empty()) {
    std::filesystem::path path = expandTilde(it->second);
    if (path.is_relative()) {
      std::error_code error;
      std::filesystem::path absolute = std::filesystem::absolute(path, error);
      // If the absolute path cannot be formed, the path is empty, and record then drops every
      // line.
      return error ? std::filesystem::path() : absolute;
    }
    return path;
  }
  try {
    return platform::stateDirectory() / "Tavro" / "logs";
  } catch (...) {
    // An empty path here also means every record is dropped.
    return {};
  }
}

// Example: the value "a b" followed by a line feed and "c" becomes a\sb\nc.
void appendEscaped(std::string& out, std::string_view value) {
  for (char c : value) {
    if (c == ' ') {
      out += "\\s";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
}

}  // namespace

MCPActivityLog::MCPActivityLog(std::optional<std::filesystem::path> directory, const Environment& environment)
    : directory_(chooseDirectory(directory, environment)) {}

MCPActivityLog MCPActivityLog::fromProcessEnvironment() {
  Environment environment;
  if (const char* value = std::getenv("TAVRO_DIAGNOSTICS_DIR")) {
    environment["TAVRO_DIAGNOSTICS_DIR"] = value;
  }
  return MCPActivityLog(std::nullopt, environment);
}

std::filesystem::path MCPActivityLog::fileURL(double millisecondsSince1970) const {
  // floor rather than truncation keeps times before 1970 in the right second: -500 ms gives second
  // -1, not 0.
  const std::time_t seconds = static_cast<std::time_t>(std::floor(millisecondsSince1970 / 1000.0));
  std::tm local{};
  // This name is kept when localtime_r fails.
  char name[80] = "mcp-unknown.log";
  if (localtime_r(&seconds, &local) != nullptr) {
    std::snprintf(name, sizeof name, "mcp-%04d-%02d-%02d.log", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday);
  }
  return directory_ / name;
}

void MCPActivityLog::record(std::string_view event, const Fields& fields, double millisecondsSince1970) const noexcept {
  try {
    if (directory_.empty()) {
      return;
    }
    platform::createDirectories(directory_, 0700);
    const std::filesystem::path path = fileURL(millisecondsSince1970);
    // A symbolic link, FIFO or another user's file planted at this path is refused, not followed.
    platform::FileDescriptor fd =
        platform::openOwnedRegularFile(AT_FDCWD, path, O_WRONLY | O_APPEND | O_CREAT, 0600);
    struct stat status{};
    // Only the size before writing is checked, so the last line written may take the file past
    // kMaxFileBytes.
    if (fstat(fd.get(), &status) != 0 || status.st_size >= kMaxFileBytes) {
      return;
    }
    const std::string line = formatActivityLine(event, fields, millisecondsSince1970);
    // One write call per line keeps concurrent appends whole; a short write is not retried.
    [[maybe_unused]] ssize_t written = ::write(fd.get(), line.data(), line.size());
  } catch (...) {
    // Best effort: the record is dropped.
  }
}

std::string formatActivityLine(std::string_view event, const MCPActivityLog::Fields& fields,
                               double millisecondsSince1970) {
  // Works on a copy, so the caller's map is left alone; the event and ts entries overwrite any
  // caller keys of the same names.
  MCPActivityLog::Fields all = fields;
  all["event"] = std::string(event);
  all["ts"] = platform::iso8601Milliseconds(millisecondsSince1970);
  std::string line;
  // std::map iterates in key order, which gives the sorted output.
  for (const auto& [key, value] : all) {
    if (!line.empty()) {
      line += ' ';
    }
    line += key;
    line += '=';
    appendEscaped(line, value);
  }
  line += '\n';
  return line;
}

}  // namespace tavro::server
