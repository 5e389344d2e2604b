#pragma once

#include <string>
#include <vector>

namespace tavro::server {

// What the process does, chosen from the arguments after the program name.
enum class CommandLineAction { serve, version, healthCheck, usageError };

// Compares the whole list with [], ["--version"] and ["--health-check"], in that order; anything
// else (an extra or repeated argument, other case, a "=value" form, an empty argument) is a usage
// error. No trimming, folding or abbreviation. Never throws.
CommandLineAction parseCommandLine(const std::vector<std::string>& arguments);

// The main routine: runs the chosen action and returns the exit status, or ends the process
// itself (server mode and every start-up failure). --version prints the version string and a line
// feed on buffered standard output, flushes it and returns 0, opening nothing (1, with nothing on
// standard error, when the line could not be written); a usage error writes
// "Unknown argument. Use --version or --health-check." and a line feed to standard error in one
// unbuffered write and returns 64; --health-check returns 0 after its line or ends the process
// with status 1 after the start-up report.
int runCommandLine(const std::vector<std::string>& arguments);

}  // namespace tavro::server
