#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace tavro::test {

// A fresh temporary home for one test: creates a 0700 folder under the system temp folder and
// points HOME, XDG_DATA_HOME, XDG_STATE_HOME, XDG_CONFIG_HOME and XDG_CACHE_HOME into it (and
// unsets TAVRO_DIAGNOSTICS_DIR, TAVRO_TELEMETRY_SPOOL_DIR and TAVRO_TELEMETRY). Restores the
// previous environment and removes the folder on destruction. Not thread-safe (it edits environ).
class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path dataHome() const { return root_ / "data"; }
  std::filesystem::path stateHome() const { return root_ / "state"; }
  std::filesystem::path configHome() const { return root_ / "config"; }
  // The default database location under this home.
  std::filesystem::path databasePath() const { return dataHome() / "Tavro" / "conversations.sqlite3"; }

 private:
  std::filesystem::path root_;
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace tavro::test
