#include "TavroMCP/CommandLine.h"

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <string_view>

#include "TavroMCP/HealthCheck.h"
#include "TavroMCP/ServerMode.h"
#include "TavroMCP/StartupReport.h"
#include "TavroMCP/VersionString.h"
#include "platform/Files.h"

namespace tavro::server {

namespace {

constexpr std::string_view kUsageLine = "Unknown argument. Use --version or --health-check.\n";

}  // namespace

CommandLineAction parseCommandLine(const std::vector<std::string>& arguments) {
  if (arguments.empty()) {
    return CommandLineAction::serve;
  }
  if (arguments.size() == 1 && arguments[0] == "--version") {
    return CommandLineAction::version;
  }
  if (arguments.size() == 1 && arguments[0] == "--health-check") {
    return CommandLineAction::healthCheck;
  }
  return CommandLineAction::usageError;
}

int runCommandLine(const std::vector<std::string>& arguments) {
  switch (parseCommandLine(arguments)) {
    case CommandLineAction::serve:
      runServerMode();
    case CommandLineAction::version:
      std::fputs(versionString().c_str(), stdout);
      std::fputc('\n', stdout);
      // The line usually sits in the buffer until the flush; a full disk or a broken output found
      // there means the version never arrived, which must not look like success.
      if (std::fflush(stdout) != 0 || std::ferror(stdout)) return 1;
      return 0;
    case CommandLineAction::healthCheck:
      try {
        runHealthCheck();
      } catch (...) {
        reportStartupError(std::current_exception());
      }
      return 0;
    case CommandLineAction::usageError:
      try {
        platform::writeAll(STDERR_FILENO, kUsageLine, "standard error");
      } catch (...) {
        // Nothing more can be reported; the status still says what happened.
      }
      return 64;
  }
  return 64;
}

}  // namespace tavro::server
