/*
 * Isolates a test's environment: the constructor makes a uniquely named folder under the system
 * temp folder, saves each listed variable's value or absence, points the home and XDG variables
 * into the folder and clears the rest. The destructor replays the saved values, then reopens
 * folder permissions and deletes the tree.
 */
#include "tests/support/TempHome.h"

#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <unistd.h>

namespace tavro::test {

namespace {

// The destructor restores only these names, so any variable the constructor sets or unsets must be
// listed here.
const char* const kVariables[] = {"HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME",
                                  "XDG_CACHE_HOME", "TAVRO_DIAGNOSTICS_DIR",
                                  "TAVRO_TELEMETRY_SPOOL_DIR", "TAVRO_TELEMETRY"};

}  // namespace

TempHome::TempHome() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tavro-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp");
  }
  root_ = pattern;
  for (const char* name : kVariables) {
    const char* value = std::getenv(name);
    // Absence is kept as nullopt so that restoring unsets the variable instead of setting it to an
    // empty value.
    saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
  }
  setenv("HOME", (root_ / "home").c_str(), 1);
  setenv("XDG_DATA_HOME", dataHome().c_str(), 1);
  setenv("XDG_STATE_HOME", stateHome().c_str(), 1);
  setenv("XDG_CONFIG_HOME", configHome().c_str(), 1);
  setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
  unsetenv("TAVRO_DIAGNOSTICS_DIR");
  unsetenv("TAVRO_TELEMETRY_SPOOL_DIR");
  unsetenv("TAVRO_TELEMETRY");
  // Only the home folder is made here; the data, state, config and cache folders are left to the
  // code under test.
  std::filesystem::create_directories(root_ / "home");
}

TempHome::~TempHome() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  std::error_code ignored;
  // Tests may leave read-only folders behind; make them removable first.
  for (auto it = std::filesystem::recursive_directory_iterator(root_, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    if (it->is_directory(ignored)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ignored);
    }
  }
  std::filesystem::remove_all(root_, ignored);
}

}  // namespace tavro::test
