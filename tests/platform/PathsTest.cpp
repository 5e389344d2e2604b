/*
 * Checks how the folder functions derive locations from the environment. Each XDG variable counts
 * only when non-empty and absolute. HOME falls back to the password database when it is empty or
 * unset. The diagnostics folder takes TAVRO_DIAGNOSTICS_DIR before a Tavro/logs folder under the
 * state folder. Each test runs inside a test::TempHome, whose root() / "home" is the expected
 * home.
 */
#include "platform/Paths.h"

#include "tests/support/TempHome.h"

#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

namespace tavro::platform {
namespace {

namespace fs = std::filesystem;

TEST(PathsTest, XDGVariablesCountOnlyWhenSetNonEmptyAndAbsolute) {
  const struct {
    const char* variable;
    const char* fallback;
    std::function<fs::path()> directory;
  } cases[] = {
      {"XDG_DATA_HOME", ".local/share", applicationSupportDirectory},
      {"XDG_STATE_HOME", ".local/state", stateDirectory},
      {"XDG_CONFIG_HOME", ".config", configDirectory},
  };
  test::TempHome home;
  const fs::path homePath = std::getenv("HOME");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable);
    // Each variable is tried as absolute, relative, empty and unset; only the absolute value is
    // used, and every other case gives HOME plus the fixed suffix.
    setenv(c.variable, "/custom/place", 1);
    EXPECT_EQ(c.directory(), fs::path("/custom/place"));
    setenv(c.variable, "relative/place", 1);
    EXPECT_EQ(c.directory(), homePath / c.fallback);
    setenv(c.variable, "", 1);
    EXPECT_EQ(c.directory(), homePath / c.fallback);
    unsetenv(c.variable);
    EXPECT_EQ(c.directory(), homePath / c.fallback);
  }
}

TEST(PathsTest, HomeFallsBackToThePasswordDatabase) {
  test::TempHome home;
  EXPECT_EQ(homeDirectory(), home.root() / "home");
  struct passwd* entry = getpwuid(geteuid());
  ASSERT_NE(entry, nullptr);
  for (bool set : {true, false}) {
    // An empty HOME and a missing one must both fall through; clearing XDG_DATA_HOME makes the
    // data folder derive from the password-database home as well.
    if (set) setenv("HOME", "", 1); else unsetenv("HOME");
    unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(homeDirectory(), fs::path(entry->pw_dir));
    EXPECT_EQ(applicationSupportDirectory(), fs::path(entry->pw_dir) / ".local/share");
  }
}

TEST(PathsTest, DiagnosticsFolderHonoursItsVariableThenTheStateFolder) {
  test::TempHome home;
  EXPECT_EQ(diagnosticsDirectory(), home.stateHome() / "Tavro" / "logs");
  setenv("TAVRO_DIAGNOSTICS_DIR", "/var/tmp/tavro-logs", 1);
  EXPECT_EQ(diagnosticsDirectory(), fs::path("/var/tmp/tavro-logs"));
  // An empty override counts as unset, and the fallback path is only computed, never created.
  setenv("TAVRO_DIAGNOSTICS_DIR", "", 1);
  EXPECT_EQ(diagnosticsDirectory(), home.stateHome() / "Tavro" / "logs");
  // Nothing is created on the way.
  EXPECT_FALSE(fs::exists(home.stateHome()));
}

}  // namespace
}  // namespace tavro::platform
