/*
 * Tests MCPActivityLog and formatActivityLine. The format tests check which characters are
 * escaped, how keys are sorted, and that the caller cannot supply its own event or ts. The folder
 * tests check that an explicit folder beats TAVRO_DIAGNOSTICS_DIR, which beats the default under
 * the state home, and how "~" expands. The file name follows the local date. record() creates
 * owner-only folders and files and appends whole lines. It stops at kMaxFileBytes and silently
 * drops records rather than write through a link, into a folder or FIFO, into another user's file,
 * or where the folder cannot be made. All times derive from the fixed kTime.
 */
#include "TavroMCP/MCPActivityLog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "platform/TimeFormat.h"
#include "tests/support/FileMode.h"
#include "tests/support/TempHome.h"

namespace tavro::server {
namespace {

namespace fs = std::filesystem;

// 2026-03-09T08:15:02.417Z
constexpr double kTime = 1'773'044'102'417.0;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

using test::modeOf;

// Only blank and line feed are escaped, as \s and \n; tab, carriage return, backslash and "=" pass
// through. An empty value gives "a=". Keys sort by byte: "Z" (0x5A) before "_" (0x5F) before
// lowercase letters.
TEST(MCPActivityLogTest, FormatsSortedEscapedKeyValueLines) {
  const struct {
    const char* name;
    MCPActivityLog::Fields fields;
    std::string line;
  } cases[] = {
      {"no fields", {}, "event=mcp_server_stopped ts=2026-03-09T08:15:02.417Z\n"},
      {"blank and line feed escaped, version example",
       {{"version", "1.4 (212)"}, {"note", "a b\nc"}},
       "event=mcp_server_stopped note=a\\sb\\nc ts=2026-03-09T08:15:02.417Z version=1.4\\s(212)\n"},
      {"tab, carriage return, backslash and = kept as they are",
       {{"k", "x\ty\r\\z=1"}},
       "event=mcp_server_stopped k=x\ty\r\\z=1 ts=2026-03-09T08:15:02.417Z\n"},
      {"caller's event and ts replaced",
       {{"event", "forged"}, {"ts", "yesterday"}, {"a", ""}},
       "a= event=mcp_server_stopped ts=2026-03-09T08:15:02.417Z\n"},
      {"byte order of keys",
       {{"took_ms", "14"}, {"Z", "1"}, {"client", "cursor"}, {"_x", "2"}},
       "Z=1 _x=2 client=cursor event=mcp_server_stopped took_ms=14 ts=2026-03-09T08:15:02.417Z\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatActivityLine("mcp_server_stopped", c.fields, kTime), c.line) << c.name;
  }
}

// The expected paths imply that TempHome's home folder is root()/"home" and its state home is
// stateHome(). A relative variable resolves against the working directory, captured here before
// the loop.
TEST(MCPActivityLogTest, ChoosesTheFolder) {
  test::TempHome home;
  const fs::path cwd = fs::current_path();
  const struct {
    const char* name;
    std::optional<fs::path> directory;
    std::optional<std::string> variable;
    fs::path expected;
  } cases[] = {
      {"explicit folder wins", home.root() / "given", std::string("/elsewhere"), home.root() / "given"},
      {"variable", std::nullopt, (home.root() / "diag").string(), home.root() / "diag"},
      {"empty variable is ignored", std::nullopt, std::string(""), home.stateHome() / "Tavro" / "logs"},
      {"no variable", std::nullopt, std::nullopt, home.stateHome() / "Tavro" / "logs"},
      {"tilde alone", std::nullopt, std::string("~"), home.root() / "home"},
      {"tilde path", std::nullopt, std::string("~/logs/x"), home.root() / "home" / "logs" / "x"},
      {"relative to the working directory", std::nullopt, std::string("rel/logs"), cwd / "rel" / "logs"},
  };
  for (const auto& c : cases) {
    MCPActivityLog::Environment environment;
    // The variable is set only when a case has one, so "no variable" and "empty variable" are
    // distinct environments that both fall back to the default.
    if (c.variable) environment["TAVRO_DIAGNOSTICS_DIR"] = *c.variable;
    EXPECT_EQ(MCPActivityLog(c.directory, environment).directory(), c.expected) << c.name;
  }
}

TEST(MCPActivityLogTest, ExpandsTildeUserToThatUsersHome) {
  test::TempHome home;
  // "~root" is looked up as user root's home, which must be /root for this to pass; TempHome does
  // not change that.
  const MCPActivityLog log(std::nullopt, {{"TAVRO_DIAGNOSTICS_DIR", "~root/logs"}});
  EXPECT_EQ(log.directory(), fs::path("/root/logs"));
}

// The day of a file is the local date, not the UTC one.
TEST(MCPActivityLogTest, NamesDailyFilesByTheLocalDate) {
  // TZ is process-wide, so the old value is saved and put back at the end. EXPECT, not ASSERT, is
  // used in between, so the restore always runs.
  const char* savedTZ = std::getenv("TZ");
  const std::optional<std::string> saved = savedTZ ? std::optional<std::string>(savedTZ) : std::nullopt;
  // In EST5 the local time is UTC minus five hours. 1'773'118'799'999 ms is 04:59:59.999Z on
  // 2026-03-10, which is 23:59:59.999 local on 2026-03-09.
  setenv("TZ", "EST5", 1);  // UTC-5, no daylight saving
  tzset();
  const MCPActivityLog log(fs::path("/logs"), {});
  // 2026-03-09T23:59:59.999 and 2026-03-10T00:00:00.000 local: both on 2026-03-10 in UTC.
  const double beforeMidnight = 1'773'118'799'999.0;
  EXPECT_EQ(platform::iso8601Milliseconds(beforeMidnight), "2026-03-10T04:59:59.999Z");
  EXPECT_EQ(log.fileURL(beforeMidnight), fs::path("/logs/mcp-2026-03-09.log"));
  // One millisecond later is local midnight, so the name moves to the next day's file.
  EXPECT_EQ(log.fileURL(beforeMidnight + 1), fs::path("/logs/mcp-2026-03-10.log"));
  if (saved) {
    setenv("TZ", saved->c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(MCPActivityLogTest, RecordCreatesOwnerOnlyFolderAndFileAndAppendsWholeLines) {
  test::TempHome home;
  const fs::path folder = home.root() / "a" / "b" / "logs";
  const MCPActivityLog log(folder, {});
  // Both records fall on the same day, so both go into the file that fileURL(kTime) names. The
  // second record is 5 ms later, which shows as .422 in its ts.
  log.record("mcp_server_started", {{"version", "1.0"}}, kTime);
  log.record("mcp_server_stopped", {}, kTime + 5);

  const fs::path file = log.fileURL(kTime);
  EXPECT_EQ(file.parent_path(), folder);
  EXPECT_EQ(readFile(file),
            "event=mcp_server_started ts=2026-03-09T08:15:02.417Z version=1.0\n"
            "event=mcp_server_stopped ts=2026-03-09T08:15:02.422Z\n");
  EXPECT_EQ(modeOf(file), 0600u);
  // Checks each folder record created (a, a/b, a/b/logs) but not the home root, which record did
  // not create.
  for (fs::path p = folder; p != home.root(); p = p.parent_path()) {
    EXPECT_EQ(modeOf(p), 0700u) << p;
  }
}

// A record is written whenever the file is below kMaxFileBytes before the write, even if the line
// takes it past the limit. At exactly the limit nothing is written. For example, a file at
// kMaxFileBytes - 1 grows by the whole line.
TEST(MCPActivityLogTest, StopsWritingAtTheSizeLimit) {
  test::TempHome home;
  const MCPActivityLog log(home.root() / "logs", {});
  const fs::path file = log.fileURL(kTime);
  const std::string line = formatActivityLine("mcp_server_stopped", {}, kTime);

  log.record("mcp_server_stopped", {}, kTime);  // creates the file
  // resize_file pads with zero bytes; only the size matters to the log.
  fs::resize_file(file, MCPActivityLog::kMaxFileBytes - 1);
  log.record("mcp_server_stopped", {}, kTime);
  EXPECT_EQ(fs::file_size(file), MCPActivityLog::kMaxFileBytes - 1 + line.size()) << "one more whole line";

  fs::resize_file(file, MCPActivityLog::kMaxFileBytes);
  log.record("mcp_server_stopped", {}, kTime);
  EXPECT_EQ(fs::file_size(file), static_cast<std::uintmax_t>(MCPActivityLog::kMaxFileBytes));
}

// Plants a symbolic link, a folder or a FIFO at the day's file path. Each time record() must write
// nothing, leave the link's target empty, and leave the non-regular entry in place.
TEST(MCPActivityLogTest, DropsRecordsSilentlyWhenTheFileIsNotItsOwn) {
  test::TempHome home;
  const fs::path folder = home.root() / "logs";
  const MCPActivityLog log(folder, {});
  const fs::path file = log.fileURL(kTime);
  fs::create_directories(folder);
  const fs::path target = home.root() / "target";

  const struct {
    const char* name;
    void (*plant)(const fs::path& file, const fs::path& target);
  } cases[] = {
      {"symbolic link", [](const fs::path& f, const fs::path& t) {
         std::ofstream(t) << "";
         fs::create_symlink(t, f);
       }},
      {"folder", [](const fs::path& f, const fs::path&) { fs::create_directory(f); }},
      // Without O_NONBLOCK the open would wait forever for a reader.
      {"FIFO", [](const fs::path& f, const fs::path&) { ASSERT_EQ(mkfifo(f.c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(file);
    fs::remove_all(target);
    c.plant(file, target);
    log.record("mcp_server_stopped", {}, kTime);
    // The target exists only in the symbolic link case.
    if (fs::exists(target)) {
      EXPECT_EQ(fs::file_size(target), 0u);
    }
    // symlink_status does not follow a link, so this checks the planted entry itself is still not
    // a regular file, meaning record() did not replace it.
    EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(file)));
  }

  // Only root can chown a file to another user (uid 12345 here), so this case runs only as root.
  if (geteuid() == 0) {
    fs::remove_all(file);
    std::ofstream(file) << "";
    ASSERT_EQ(chown(file.c_str(), 12345, 12345), 0);
    log.record("mcp_server_stopped", {}, kTime);
    EXPECT_EQ(fs::file_size(file), 0u) << "a file of another user";
  }
}

TEST(MCPActivityLogTest, DropsRecordsWhenTheFolderCannotBeCreated) {
  test::TempHome home;
  // A regular file stands where a parent folder is needed, so the log's folder cannot be created.
  // The record is then dropped and the blocker's content stays "x".
  std::ofstream(home.root() / "blocker") << "x";
  const MCPActivityLog log(home.root() / "blocker" / "logs", {});
  log.record("mcp_server_started", {{"version", "1"}}, kTime);
  EXPECT_EQ(readFile(home.root() / "blocker"), "x");
}

}  // namespace
}  // namespace tavro::server
