#pragma once

#include <map>
#include <string>

namespace tavro::platform {

// Environment variables by name, the form in which configuration is handed to code that must not
// read the process environment behind its caller's back (so tests can pass their own).
using Environment = std::map<std::string, std::string>;

// A snapshot of the process environment now. A variable without "=" is left out. Never throws
// except std::bad_alloc. Not safe against a concurrent setenv/unsetenv, like getenv itself.
Environment processEnvironment();

}  // namespace tavro::platform
