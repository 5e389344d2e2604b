/*
 * Checks the readers behind system information. parseOperatingSystemVersion reads a kernel release
 * string. processorBrand and machineModel read files below a root folder passed to them, so each
 * test builds a fake machine tree under a TempHome instead of using the live /proc and /sys.
 * ProcessInfo::current is checked only for plausible values on the real machine.
 */
#include "platform/SystemInfo.h"

#include "tests/support/TempHome.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace tavro::platform {
namespace {

namespace fs = std::filesystem;

// Creates missing parent folders first; binary mode keeps embedded NUL bytes, which the
// device-tree model file contains.
void writeFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

TEST(SystemInfoTest, KernelReleasesGiveMajorMinorAndPatch) {
  const struct {
    const char* release;
    OperatingSystemVersion version;
  } cases[] = {
      {"6.1.0-18-amd64", {6, 1, 0}},
      {"6.18.44-fc-v1607", {6, 18, 44}},
      {"5.15", {5, 15, 0}},
      {"4.19.0.1", {4, 19, 0}},
      {"6", {6, 0, 0}},
      {"6.x.1", {6, 0, 0}},
      {"", {0, 0, 0}},
      {"99999999999999999999.2.3", {0, 2, 3}},
  };
  for (const auto& c : cases) {
    // Parsing stops at the first non-numeric part and leaves later fields 0, so "6.x.1" gives
    // 6.0.0. It reads at most three numbers, and a part too large to hold becomes 0 without losing
    // the rest, giving 0.2.3.
    EXPECT_EQ(parseOperatingSystemVersion(c.release), c.version) << c.release;
  }
  const ProcessInfo current = ProcessInfo::current();
  EXPECT_GT(current.physicalMemory, 0u);
  EXPECT_GT(current.operatingSystemVersion.majorVersion, 0);
}

TEST(SystemInfoTest, ProcessorBrandIsTheFirstModelName) {
  test::TempHome home;
  const fs::path root = home.root() / "machine";
  EXPECT_EQ(processorBrand(root), std::nullopt);  // no /proc/cpuinfo at all
  writeFile(root / "proc/cpuinfo", "processor\t: 0\nflags\t\t: fpu\n");  // e.g. some ARM kernels
  EXPECT_EQ(processorBrand(root), std::nullopt);
  writeFile(root / "proc/cpuinfo",
            "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel\t\t: 85\n"
            "model name\t: Intel(R) Xeon(R) Gold 6148 CPU @ 2.40GHz  \nprocessor\t: 1\nmodel name\t: Other\n");
  // Only the first "model name" entry is taken, with trailing spaces dropped; the plain "model"
  // key does not match it.
  EXPECT_EQ(processorBrand(root), "Intel(R) Xeon(R) Gold 6148 CPU @ 2.40GHz");
  writeFile(root / "proc/cpuinfo", "model name\t:\n");
  // A key present with an empty value counts as no brand.
  EXPECT_EQ(processorBrand(root), std::nullopt);
}

TEST(SystemInfoTest, MachineModelPrefersDMIThenTheDeviceTree) {
  test::TempHome home;
  const fs::path root = home.root() / "machine";
  EXPECT_EQ(machineModel(root), std::nullopt);  // a container: neither source
  // The 23-byte content keeps its final NUL, which the returned model must not include.
  writeFile(root / "sys/firmware/devicetree/base/model", std::string("Raspberry Pi 4 Model B\0", 23));
  EXPECT_EQ(machineModel(root), "Raspberry Pi 4 Model B");
  writeFile(root / "sys/class/dmi/id/product_name", "\n");  // empty DMI falls through
  EXPECT_EQ(machineModel(root), "Raspberry Pi 4 Model B");
  writeFile(root / "sys/class/dmi/id/product_name", "Standard PC (Q35 + ICH9, 2009)\n");
  EXPECT_EQ(machineModel(root), "Standard PC (Q35 + ICH9, 2009)");
  writeFile(root / "sys/class/dmi/id/product_name", "Bad\xFFName\n");
  // DMI text loses its trailing newline, and invalid bytes are repaired rather than making the
  // model unavailable.
  EXPECT_EQ(machineModel(root), "Bad\xEF\xBF\xBDName");
}

}  // namespace
}  // namespace tavro::platform
