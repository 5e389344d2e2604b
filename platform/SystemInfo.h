#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavro::platform {

// Facts about the machine for telemetry's machine description. On Linux the operating-system
// version is the kernel release, the processor brand comes from /proc/cpuinfo and the model from
// DMI or the device tree. Every function here is safe on any thread and never throws except
// std::bad_alloc; a source that is missing (containers often have no DMI) gives nothing or 0.

struct OperatingSystemVersion {
  std::int64_t majorVersion = 0;
  std::int64_t minorVersion = 0;
  std::int64_t patchVersion = 0;

  bool operator==(const OperatingSystemVersion& other) const = default;
};

// What telemetry reads of the process information.
struct ProcessInfo {
  OperatingSystemVersion operatingSystemVersion;
  std::uint64_t physicalMemory = 0;  // bytes; 0 when unknown

  // uname(2)'s release and sysconf(3)'s physical pages times the page size, read now.
  static ProcessInfo current();
};

// The leading "major.minor.patch" of a kernel release such as "6.1.0-18-amd64": up to three
// dot-separated groups of ASCII digits from the start; a group that is missing or does not fit
// reads as 0, and the first character that does not continue the pattern ends the reading.
OperatingSystemVersion parseOperatingSystemVersion(std::string_view release);

// The "model name" of the first processor in <root>/proc/cpuinfo, trimmed of blanks and tabs.
// Nothing when the file or the line is missing or the value empty.
std::optional<std::string> processorBrand(const std::filesystem::path& root = "/");

// The machine model: <root>/sys/class/dmi/id/product_name, else
// <root>/sys/firmware/devicetree/base/model; the text up to the first NUL byte without trailing
// line feeds and blanks, invalid UTF-8 repaired. Nothing when neither gives a non-empty text.
std::optional<std::string> machineModel(const std::filesystem::path& root = "/");

}  // namespace tavro::platform
