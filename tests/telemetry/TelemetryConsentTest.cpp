#include "telemetry/TelemetryConsent.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "tests/support/TempHome.h"

namespace tavro::telemetry {
namespace {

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
