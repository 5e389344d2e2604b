#include "telemetry/TelemetryIdentity.h"

#include <gtest/gtest.h>

#include "telemetry/TelemetrySchema.h"

namespace tavro::telemetry {
namespace {

TEST(TelemetryIdentityTest, AppVersionJoinsWhicheverKeysArePresent) {
  const struct {
    platform::BundleInfo bundle;
    const char* expected;
  } cases[] = {
      {{"1.4.2", "1402"}, "1.4.2 (1402)"},
      {{"1.4.2", ""}, "1.4.2"},
      {{"", "1402"}, "1402"},
      {{"", ""}, "unknown"},
      {{" 1.0 ", "a/b"}, " 1.0  (a/b)"},  // contents are neither trimmed nor checked
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TelemetryIdentity::appVersion(c.bundle), c.expected);
  }
}

// A version that does not match the telemetry version form would vanish from every event.
TEST(TelemetryIdentityTest, TheBuildsVersionHasTheFormTelemetryKeeps) {
  const std::string version = TelemetryIdentity::appVersion(platform::mainBundleInfo());
  EXPECT_NE(version, "unknown");
  EXPECT_TRUE(TelemetryProjection::isAcceptedServerVersion(version)) << version;
}

}  // namespace
}  // namespace tavro::telemetry
