/*
 * Gathers machine facts for telemetry from uname, sysconf and text files under a root the caller
 * gives. An unreadable file yields an empty result rather than an error. readSmallFile turns a
 * FileSystemError into nothing, trimBlanks strips ASCII whitespace, and firmwareText combines both
 * with NUL cutting and UTF-8 repair for the model lookups. parseOperatingSystemVersion is a
 * standalone digit scanner that ProcessInfo::current feeds with the kernel release.
 */
#include "platform/SystemInfo.h"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <limits>

#include "platform/Files.h"
#include "platform/UnicodeText.h"

namespace tavro::platform {

namespace {

std::optional<std::string> readSmallFile(const std::filesystem::path& path) {
  try {
    // O_NONBLOCK keeps the open from waiting if the path names a FIFO or a similar special file.
    FileDescriptor fd = openFile(path, O_RDONLY | O_NONBLOCK);
    return readAll(fd.get(), path);
  } catch (const FileSystemError&) {
    return std::nullopt;
  }
}

std::string_view trimBlanks(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n";
  const std::size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  // find_last_not_of must succeed here because a non-blank was already found. For "  ab\n", first
  // is 2 and last is 3, so the length is 2.
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

std::optional<std::string> firmwareText(const std::filesystem::path& path) {
  std::optional<std::string> bytes = readSmallFile(path);
  if (!bytes) return std::nullopt;
  std::string_view text(*bytes);
  // Device-tree strings end in NUL; sysfs attributes end in a line feed.
  text = text.substr(0, text.find('\0'));
  text = trimBlanks(text);
  if (text.empty()) return std::nullopt;
  return repairedUTF8(text);
}

}  // namespace

ProcessInfo ProcessInfo::current() {
  ProcessInfo info;
  struct utsname names {};
  if (::uname(&names) == 0) info.operatingSystemVersion = parseOperatingSystemVersion(names.release);
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  // sysconf returns -1 when it cannot tell, and physicalMemory then stays 0.
  if (pages > 0 && pageSize > 0) {
    info.physicalMemory = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
  }
  return info;
}

OperatingSystemVersion parseOperatingSystemVersion(std::string_view release) {
  std::int64_t groups[3] = {0, 0, 0};
  std::size_t position = 0;
  for (int group = 0; group < 3; ++group) {
    if (group > 0) {
      if (position >= release.size() || release[position] != '.') break;
      ++position;
    }
    const std::size_t start = position;
    std::int64_t value = 0;
    bool fits = true;
    while (position < release.size() && release[position] >= '0' && release[position] <= '9') {
      const int digit = release[position] - '0';
      // The check comes before the multiply, so value * 10 + digit never exceeds int64. After an
      // overflow the remaining digits are still consumed, and the group reads as 0.
      if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10) fits = false;
      if (fits) value = value * 10 + digit;
      ++position;
    }
    // A group with no digits stops the scan, so "6." gives 6.0.0 and "abc" gives 0.0.0.
    if (position == start) break;
    groups[group] = fits ? value : 0;
  }
  return {groups[0], groups[1], groups[2]};
}

std::optional<std::string> processorBrand(const std::filesystem::path& root) {
  std::optional<std::string> cpuinfo = readSmallFile(root / "proc/cpuinfo");
  if (!cpuinfo) return std::nullopt;
  std::string_view rest(*cpuinfo);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || trimBlanks(line.substr(0, colon)) != "model name") continue;
    const std::string_view value = trimBlanks(line.substr(colon + 1));
    // Only the first "model name" line counts; an empty value there yields nothing rather than a
    // search of later processors.
    if (value.empty()) return std::nullopt;
    return repairedUTF8(value);
  }
  return std::nullopt;
}

std::optional<std::string> machineModel(const std::filesystem::path& root) {
  if (auto model = firmwareText(root / "sys/class/dmi/id/product_name")) return model;
  return firmwareText(root / "sys/firmware/devicetree/base/model");
}

}  // namespace tavro::platform
