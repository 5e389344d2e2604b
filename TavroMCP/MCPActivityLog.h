#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tavro::server {

// The server's daily activity log: one file per local day, "mcp-yyyy-MM-dd.log", holding one
// line of sorted key=value pairs per event. Best effort: a record that cannot be written is
// dropped without a word.
//
// A plain value, fixed at construction; copies may be used from any number of threads at once.
// There is no lock: each record opens its own append-mode descriptor and writes its whole line
// with one write call, so concurrent lines (also from other processes) never interleave.
class MCPActivityLog {
 public:
  using Fields = std::map<std::string, std::string>;
  using Environment = std::map<std::string, std::string>;

  // A file that has reached this size receives no more lines.
  static constexpr std::int64_t kMaxFileBytes = 8'388'608;

  // The folder, first match wins: `directory` when given; TAVRO_DIAGNOSTICS_DIR from
  // `environment` when present and not empty (a leading "~" or "~user" expanded, a relative path
  // taken against the working directory); else "Tavro/logs" under the state folder
  // ($XDG_STATE_HOME or ~/.local/state). Never fails and touches no file; when no folder can be
  // worked out, every record is dropped.
  MCPActivityLog(std::optional<std::filesystem::path> directory, const Environment& environment);

  // The log server mode uses: no folder given, TAVRO_DIAGNOSTICS_DIR read from the process
  // environment now.
  static MCPActivityLog fromProcessEnvironment();

  const std::filesystem::path& directory() const { return directory_; }

  // The daily file for a time (milliseconds since 1970), dated in the machine's time zone.
  std::filesystem::path fileURL(double millisecondsSince1970) const;

  // Appends formatActivityLine(event, fields, time) to that day's file: creates the folder (and
  // missing parents) 0700, opens the file append-only, 0600 when created, never following a
  // symbolic link and never blocking on a FIFO, and writes only when the file is a regular file
  // owned by the effective user and smaller than kMaxFileBytes. Never throws, never reports.
  void record(std::string_view event, const Fields& fields, double millisecondsSince1970) const noexcept;

 private:
  std::filesystem::path directory_;
};

// The activity line: `fields` plus event=<event> and ts=<ISO 8601 UTC with milliseconds> (these
// two replace caller fields of the same names), sorted by key in byte order, joined by one blank,
// with a line feed. In values a blank becomes "\s" and a line feed "\n"; nothing else is escaped.
std::string formatActivityLine(std::string_view event, const MCPActivityLog::Fields& fields,
                               double millisecondsSince1970);

}  // namespace tavro::server
