/*
 * Runs the built server binary with different argument lists and checks its exit status, standard
 * output, standard error and the files it leaves under a fresh temporary home. `--version` alone
 * must print only the version and create nothing. Every other non-empty argument list in the table
 * must be refused the same way. No arguments starts server mode, which must exit zero when its
 * input ends and write one daily log with a start line and a stop line. The
 * `TAVRO_DIAGNOSTICS_DIR` variable moves that log.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "TavroMCP/VersionString.h"
#include "tests/TavroMCP/BinaryRun.h"
#include "tests/support/TempHome.h"

namespace tavro::server {
namespace {

namespace fs = std::filesystem;
using test::runBinary;

// Everything below the temporary root except the empty home folder TempHome makes.
std::vector<fs::path> filesCreatedUnder(const test::TempHome& home) {
  std::vector<fs::path> created;
  // The walk is recursive and keeps folders as well as files, so a folder the binary creates and
  // leaves empty still shows up.
  for (const auto& entry : fs::recursive_directory_iterator(home.root())) {
    if (entry.path() != home.root() / "home") created.push_back(entry.path());
  }
  return created;
}

TEST(CommandLineTest, VersionPrintsOnlyTheVersionAndTouchesNothing) {
  test::TempHome home;
  const auto run = runBinary({"--version"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, versionString() + "\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(filesCreatedUnder(home), std::vector<fs::path>{}) << "no store, spool, key or log";
}

// /dev/full takes the open but fails every write with ENOSPC, so the version is lost at the flush.
TEST(CommandLineTest, VersionThatCannotBeWrittenDoesNotExitZero) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  test::TempHome home;
  const auto run = test::runBinaryWritingTo({"--version"}, "/dev/full");
  // A write failure must give status 1, which differs from both success and the usage status, and
  // it must print no message.
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "");
}

TEST(CommandLineTest, AnyOtherArgumentListIsAUsageError) {
  test::TempHome home;
  const std::vector<std::vector<std::string>> cases = {
      {"--version", "--health-check"},
      {"--health-check", "--version"},
      {"--version", "--version"},
      {"--VERSION"},
      {"-v"},
      {"--version=1"},
      {"--health-check=true"},
      {" --version"},
      {""},
      {"--health-check", ""},
      {"version"},
  };
  for (const auto& arguments : cases) {
    const auto run = runBinary(arguments);
    SCOPED_TRACE(arguments.empty() ? "" : arguments[0]);
    EXPECT_EQ(run.status, 64);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "Unknown argument. Use --version or --health-check.\n");
  }
  EXPECT_EQ(filesCreatedUnder(home), std::vector<fs::path>{});
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

std::string escapedForLog(const std::string& value) {
  // Spaces in logged values appear as `\s`, so the expected version field is built the same way:
  // "1.2 beta" becomes `1.2\sbeta`.
  return std::regex_replace(value, std::regex(" "), "\\s");
}

TEST(CommandLineTest, ServerModeLogsStartAndStopAndExitsZeroAtEndOfInput) {
  test::TempHome home;
  const auto run = runBinary({});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "Tavro protocol diagnostic: notice\n");

  // The default folder is Tavro/logs under the state folder; one daily file, two lines.
  const fs::path logs = home.stateHome() / "Tavro" / "logs";
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(logs)) files.push_back(entry.path());
  ASSERT_EQ(files.size(), 1u);
  // The name carries the day's date, so only its shape is checked.
  EXPECT_TRUE(std::regex_match(files[0].filename().string(), std::regex(R"(mcp-\d{4}-\d{2}-\d{2}\.log)")));
  const std::string ts = R"(ts=\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z)";
  // Puts a backslash before each `(`, `)`, `.` and `\`, so the version matches only literally:
  // `1.2\sbeta` becomes `1\.2\\sbeta`.
  const std::string version = std::regex_replace(escapedForLog(versionString()), std::regex(R"([().\\])"), R"(\$&)");
  EXPECT_TRUE(std::regex_match(readFile(files[0]),
                               std::regex("event=mcp_server_started " + ts + " version=" + version +
                                          "\nevent=mcp_server_stopped " + ts + "\n")))
      << readFile(files[0]);
  // Server mode opens no database.
  EXPECT_FALSE(fs::exists(home.dataHome() / "Tavro"));
}

TEST(CommandLineTest, ServerModeHonoursTheDiagnosticsFolderVariable) {
  test::TempHome home;
  const fs::path folder = home.root() / "diagnostics" / "nested";
  setenv("TAVRO_DIAGNOSTICS_DIR", folder.c_str(), 1);
  EXPECT_EQ(runBinary({}).status, 0);
  // No one creates the nested folder beforehand, so finding exactly one file in it means server
  // mode made the whole path.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
  EXPECT_FALSE(fs::exists(home.stateHome() / "Tavro" / "logs"));
}

}  // namespace
}  // namespace tavro::server
