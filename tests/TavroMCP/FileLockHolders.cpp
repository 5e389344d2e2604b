#include "tests/TavroMCP/FileLockHolders.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace tavro::test {

std::vector<pid_t> fileLockHolders(const std::filesystem::path& file, off_t offset) {
  std::vector<pid_t> holders;
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return holders;
  // /proc/locks names a file as "major:minor:inode", the device numbers in hexadecimal.
  char device[64];
  std::snprintf(device, sizeof device, "%02x:%02x:%llu", major(info.st_dev), minor(info.st_dev),
                static_cast<unsigned long long>(info.st_ino));

  // Lines read "1: POSIX  ADVISORY  WRITE 7702 fe:00:10969141 120 120" (the end may be "EOF");
  // a request still waiting is listed too, with "->" after the number, and is skipped as it holds
  // nothing.
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream fields(line);
    std::string number, kind, advisory, mode, where, start, end;
    pid_t pid = 0;
    fields >> number >> kind;
    if (kind != "POSIX" || !(fields >> advisory >> mode >> pid >> where >> start >> end)) continue;
    if (where != device) continue;
    const long long first = std::strtoll(start.c_str(), nullptr, 10);
    const bool coversOffset = offset >= first && (end == "EOF" || offset <= std::strtoll(end.c_str(), nullptr, 10));
    if (coversOffset) holders.push_back(pid);
  }
  return holders;
}

}  // namespace tavro::test
