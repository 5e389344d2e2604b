#include "telemetry/TelemetryConsent.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "platform/Files.h"
#include "tests/support/FileMode.h"
#include "tests/support/TempHome.h"

namespace tavro::telemetry {
namespace {

namespace fs = std::filesystem;
using platform::Json;

class TelemetryConsentTest : public ::testing::Test {
 protected:
  test::TempHome home_;
  platform::UserDefaults defaults_ = platform::UserDefaults::standard();
};

TEST_F(TelemetryConsentTest, TheEnvironmentCanOnlyTurnTelemetryOffAndOnlyABooleanCounts) {
  const struct {
    std::optional<std::string> variable;
    std::optional<Json> stored;
    bool enabled;
  } cases[] = {
      {std::nullopt, std::nullopt, true},
      {"OFF", Json(true), false},
      {"No", Json(true), false},
      {"fAlSe", std::nullopt, false},
      {"0", std::nullopt, false},
      {" off", Json(true), true},   // no trimming
      {"disabled", std::nullopt, true},
      {"", Json(false), false},
      {"1", Json(false), false},    // "1" does not force it on
      {"true", Json(false), false},
      {std::nullopt, Json(false), false},
      {std::nullopt, Json("false"), true},  // only a boolean counts
      {std::nullopt, Json(0), true},
  };
  for (const auto& c : cases) {
    if (c.stored) {
      defaults_.set(TelemetryConsent::defaultsKey, *c.stored);
    } else {
      defaults_.remove(TelemetryConsent::defaultsKey);
    }
    platform::Environment environment{{"PATH", "/bin"}};
    if (c.variable) environment["TAVRO_TELEMETRY"] = *c.variable;
    EXPECT_EQ(TelemetryConsent::isEnabled(defaults_, environment), c.enabled)
        << c.variable.value_or("<unset>") << " / " << (c.stored ? c.stored->dump() : "<absent>");
  }
}

TEST_F(TelemetryConsentTest, EveryChangeRecordsTheEarliestUploadTime) {
  EXPECT_EQ(TelemetryConsent::uploadNotBefore(defaults_), std::nullopt);
  TelemetryConsent::setEnabled(false, defaults_, 1'773'044'102'500.0);
  EXPECT_EQ(TelemetryConsent::uploadNotBefore(defaults_), 1'773'044'102'500.0);
  EXPECT_DOUBLE_EQ(defaults_.object("telemetryUploadNotBefore")->get<double>(), 1'773'044'102.5);
  EXPECT_FALSE(TelemetryConsent::isEnabled(defaults_, {{"TAVRO_TELEMETRY", "1"}}));

  TelemetryConsent::setEnabled(true, defaults_, 1'773'044'200'000.0);
  EXPECT_EQ(TelemetryConsent::uploadNotBefore(defaults_), 1'773'044'200'000.0);
  EXPECT_TRUE(TelemetryConsent::isEnabled(defaults_, {}));

  defaults_.set("telemetryUploadNotBefore", Json("soon"));
  EXPECT_EQ(TelemetryConsent::uploadNotBefore(defaults_), std::nullopt);
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every entry under `root` but lock files: a link's target, a folder's mark, or a file's mode
// and bytes, so that a refused write shows any trace it left.
std::map<fs::path, std::string> snapshot(const fs::path& root) {
  std::map<fs::path, std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.path().extension() == ".lock") continue;
    if (entry.is_symlink()) {
      entries[entry.path()] = "-> " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_directory()) {
      entries[entry.path()] = "folder";
    } else {
      entries[entry.path()] = std::to_string(test::modeOf(entry.path())) + " " + readFile(entry.path());
    }
  }
  return entries;
}

// People keep the defaults file in a dotfiles repository and link it into place. Wherever the
// opt-out can be read it holds; a file that is there but cannot be read may hold one, so it
// counts as opted out. A change of consent writes through a link to the user's own file, keeping
// the link and every other key, and otherwise fails and leaves every file as it was.
TEST_F(TelemetryConsentTest, AnOptOutHoldsThroughLinksAndAFileThatCannotBeReadCountsAsOptedOut) {
  constexpr std::string_view kSettings = R"({"telemetryEnabled": false, "theme": "dark"})";
  auto write = [](const fs::path& path, std::string_view content) { std::ofstream(path) << content; };
  // Each placement sets up the defaults file `file` (and files in the folder `away`) and returns
  // where the settings live, or nothing when there are none.
  using Placement = std::function<fs::path(const fs::path& file, const fs::path& away)>;
  // The settings in `away`, changed by `adjust`, and the defaults file a link to them.
  const auto linkedSettings = [&](std::function<void(const fs::path& settings)> adjust) -> Placement {
    return [&write, &kSettings, adjust](const fs::path& file, const fs::path& away) {
      const fs::path settings = away / "settings.json";
      write(settings, kSettings);
      adjust(settings);
      fs::create_symlink(settings, file);
      return settings;
    };
  };
  const struct {
    const char* name;
    Placement place;
    bool enabled;
    bool writable;
    bool needsRoot = false;
  } cases[] = {
      {"no file", [](const fs::path& file, const fs::path&) { return file; }, true, true},
      {"plain file",
       [&](const fs::path& file, const fs::path&) {
         write(file, kSettings);
         return file;
       },
       false, true},
      {"link to the user's file", linkedSettings([](const fs::path&) {}), false, true},
      // As root the file is the user's own too; its missing write permission is what holds here.
      {"link to a read-only file of root",
       linkedSettings([](const fs::path& settings) { fs::permissions(settings, fs::perms(0444)); }), false, false},
      {"link to another user's file",
       linkedSettings([](const fs::path& settings) { EXPECT_EQ(::chown(settings.c_str(), 65534, 65534), 0); }),
       false, false, true},
      {"dangling link",
       [](const fs::path& file, const fs::path& away) {
         fs::create_symlink(away / "settings.json", file);
         return away / "settings.json";
       },
       false, false},
      {"link to a folder",
       [](const fs::path& file, const fs::path& away) {
         fs::create_symlink(away, file);
         return away;
       },
       false, false},
      {"unparsable content",
       [&](const fs::path& file, const fs::path&) {
         write(file, R"({"telemetryEnabled": fal)");
         return file;
       },
       false, false},
  };
  constexpr memory::TimePoint kNow = 1'773'044'102'500.0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && ::geteuid() != 0) continue;
    test::TempHome home;
    const platform::UserDefaults defaults = platform::UserDefaults::standard();
    const fs::path away = home.root() / "dotfiles";
    fs::create_directories(defaults.fileURL().parent_path());
    fs::create_directories(away);
    const fs::path settings = c.place(defaults.fileURL(), away);
    const std::map<fs::path, std::string> before = snapshot(home.root());

    EXPECT_EQ(TelemetryConsent::isEnabled(defaults, {}), c.enabled);

    if (c.writable) {
      const Json original = fs::exists(settings) ? Json::parse(readFile(settings)) : Json::object();
      ASSERT_NO_THROW(TelemetryConsent::setEnabled(false, defaults, kNow));
      Json expected = original;
      expected["telemetryEnabled"] = false;
      expected["telemetryUploadNotBefore"] = kNow / 1000.0;
      EXPECT_EQ(Json::parse(readFile(settings)), expected);
      std::map<fs::path, std::string> after = snapshot(home.root());
      after.erase(settings);
      std::map<fs::path, std::string> unchanged = before;
      unchanged.erase(settings);
      EXPECT_EQ(after, unchanged);  // the link stands as it stood, and no temporary file remains
    } else {
      EXPECT_THROW(TelemetryConsent::setEnabled(false, defaults, kNow), platform::FileSystemError);
      EXPECT_EQ(snapshot(home.root()), before);
    }
    EXPECT_FALSE(TelemetryConsent::isEnabled(defaults, {}));
  }
}

// The front end's form: the standard defaults and the process environment, both read at the call.
TEST_F(TelemetryConsentTest, TheProcessFormReadsTheCurrentDefaultsAndEnvironmentEveryTime) {
  EXPECT_TRUE(TelemetryConsent::isEnabled());
  ::setenv("TAVRO_TELEMETRY", "off", 1);
  EXPECT_FALSE(TelemetryConsent::isEnabled());
  ::unsetenv("TAVRO_TELEMETRY");
  TelemetryConsent::setEnabled(false, defaults_);
  EXPECT_FALSE(TelemetryConsent::isEnabled());
}

}  // namespace
}  // namespace tavro::telemetry
