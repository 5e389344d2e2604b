/*
 * Copies environ into a sorted map, splitting each entry at its first "=", so a value may itself
 * hold "=": "A=b=c" gives A mapped to "b=c". A null environ gives an empty map.
 */
#include "platform/ProcessEnvironment.h"

#include <unistd.h>

#include <string_view>

extern char** environ;

namespace tavro::platform {

Environment processEnvironment() {
  Environment environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    // The first definition wins, as getenv(3) would find it.
    environment.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  return environment;
}

}  // namespace tavro::platform
