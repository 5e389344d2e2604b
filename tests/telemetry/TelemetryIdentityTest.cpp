/*
 * Checks the facts telemetry reports about the build and the machine: app version text, chip
 * family, Mac model, memory, OS version and channel. Most functions take their input as a
 * parameter so fixed cases can be tabled. Their no-argument forms read this machine, and those
 * results are only checked for shape.
 */
#include "telemetry/TelemetryIdentity.h"

#include <gtest/gtest.h>

#include "telemetry/TelemetrySchema.h"

namespace tavro::telemetry {
namespace {

// Gives "short (build)" when both parts are present, either part alone when only one is, and
// "unknown" when both are empty.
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
  // Ties the real bundle's version to the schema's accepted server-version check.
  const std::string version = TelemetryIdentity::appVersion(platform::mainBundleInfo());
  EXPECT_NE(version, "unknown");
  EXPECT_TRUE(TelemetryProjection::isAcceptedServerVersion(version)) << version;
}

// Only "Apple M" with one or two digits is accepted, optionally followed by exactly " Pro", " Max"
// or " Ultra". That gives lower case with an underscore, so "Apple M2 Pro" becomes m2_pro.
// Matching is case-sensitive, and any extra suffix yields "other".
TEST(TelemetryIdentityTest, ChipFamilyFromTheProcessorBrand) {
  const struct {
    const char* brand;
    const char* chip;
  } cases[] = {
      {"Apple M1", "m1"},          {"Apple M2 Pro", "m2_pro"},     {"Apple M3 Max", "m3_max"},
      {"Apple M4 Ultra", "m4_ultra"}, {"Apple M12", "m12"},        {"Apple M123", "other"},
      {"Apple M3 Max (Virtual)", "other"}, {"Apple M2 pro", "other"}, {"apple m1", "other"},
      {"Intel(R) Core(TM) i7", "intel"}, {"AMD EPYC 7B13", "other"}, {"", "other"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TelemetryIdentity::chip(c.brand), c.chip) << c.brand;
  }
  // From the system: whatever this machine is, one of the known answers.
  const std::string local = TelemetryIdentity::chip();
  EXPECT_TRUE(local == "intel" || local == "other" || local.starts_with("m")) << local;
}

// An identifier is kept only as a known prefix, a major number of at most two digits, a comma and
// a minor number. A three-digit major or a trailing space yields "other".
TEST(TelemetryIdentityTest, MacModelKeepsOnlyKnownIdentifierForms) {
  const struct {
    const char* identifier;
    const char* model;
  } cases[] = {
      {"Mac14,2", "Mac14,2"}, {"MacBookPro18,3", "MacBookPro18,3"}, {"iMacPro1,1", "iMacPro1,1"},
      {"VirtualMac2,1", "VirtualMac2,1"}, {"Mac14", "other"}, {"iPhone15,2", "other"}, {"Mac143,2", "other"},
      {"Mac14,2 ", "other"}, {"Standard PC (Q35 + ICH9, 2009)", "other"}, {"", "other"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TelemetryIdentity::macModel(c.identifier), c.model) << c.identifier;
  }
  EXPECT_FALSE(TelemetryIdentity::macModel().empty());
}

TEST(TelemetryIdentityTest, MachineFactsAndChannel) {
  const auto withMemory = [](double gibibytes) {
    return platform::ProcessInfo{{}, static_cast<std::uint64_t>(gibibytes * 1073741824.0)};
  };
  // Bytes are divided by 2^30 and rounded to the nearest whole number, so 8.5 GiB reports 9 and
  // 7.4 reports 7.
  EXPECT_EQ(TelemetryIdentity::memoryGB(withMemory(16)), 16);
  EXPECT_EQ(TelemetryIdentity::memoryGB(withMemory(8.5)), 9);
  EXPECT_EQ(TelemetryIdentity::memoryGB(withMemory(7.4)), 7);
  EXPECT_EQ(TelemetryIdentity::memoryGB(withMemory(0)), 0);
  EXPECT_EQ(TelemetryIdentity::osVersion({{15, 4, 1}, 0}), "15.4.1");
  EXPECT_EQ(TelemetryIdentity::osVersion({{6, 1, 0}, 0}), "6.1.0");

  // "dev" wins whenever the first flag is false or the last is true. Otherwise only the exact text
  // "canary" passes through, and anything else, including "Canary", becomes "beta".
  EXPECT_EQ(TelemetryIdentity::channel(false, "canary", false), "dev");
  EXPECT_EQ(TelemetryIdentity::channel(true, "canary", true), "dev");
  EXPECT_EQ(TelemetryIdentity::channel(true, "canary", false), "canary");
  EXPECT_EQ(TelemetryIdentity::channel(true, "Canary", false), "beta");
  EXPECT_EQ(TelemetryIdentity::channel(true, "stable", false), "beta");
}

}  // namespace
}  // namespace tavro::telemetry
