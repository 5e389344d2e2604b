#pragma once

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

namespace tavro::test {

// The permission bits of `path` itself (a link is not followed); a path that cannot be examined
// fails the running test and reads as 0.
inline mode_t modeOf(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

}  // namespace tavro::test
