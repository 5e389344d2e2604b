/*
 * Keeps two running counts, dropped and failed telemetry uploads, in the JSON dictionary of
 * platform::UserDefaults. add increments them inside one update callback, and take reads and then
 * erases them inside another. Both read through storedCount, so a key that is missing or not a
 * number counts as 0.
 */
#include "telemetry/TelemetryUploadCounters.h"

#include <cmath>
#include <limits>
#include <string>

namespace tavro::telemetry::TelemetryUploadCounters {

namespace {

// An integer count as stored, or as another writer may have stored it (a double); 0 otherwise.
std::int64_t storedCount(const platform::Json& dictionary, std::string_view key) {
  const auto it = dictionary.find(std::string(key));
  if (it == dictionary.end()) return 0;
  if (platform::isInt64(*it)) return it->get<std::int64_t>();
  // A double is truncated toward zero and kept only when it is finite and inside the int64 range,
  // which keeps the cast defined: 41.9 gives 41, while NaN or 1e19 give 0.
  if (it->is_number_float()) {
    const double value = std::trunc(it->get<double>());
    if (std::isfinite(value) && value >= -9223372036854775808.0 && value < 9223372036854775808.0) {
      return static_cast<std::int64_t>(value);
    }
  }
  return 0;
}

void addTo(platform::Json& dictionary, std::string_view key, std::int64_t amount) {
  if (amount <= 0) return;
  const std::int64_t stored = storedCount(dictionary, key);
  // Saturates instead of overflowing: if stored is the int64 maximum minus 2 and amount is 5, the
  // sum stays at the maximum.
  const std::int64_t sum =
      stored > std::numeric_limits<std::int64_t>::max() - amount ? std::numeric_limits<std::int64_t>::max()
                                                                 : stored + amount;
  dictionary[std::string(key)] = sum;
}

}  // namespace

void add(std::int64_t dropped, std::int64_t failed, const platform::UserDefaults& defaults) {
  if (dropped <= 0 && failed <= 0) return;
  defaults.update([&](platform::Json& dictionary) {
    addTo(dictionary, droppedDefaultsKey, dropped);
    addTo(dictionary, failedDefaultsKey, failed);
  });
}

Counts take(const platform::UserDefaults& defaults) {
  Counts counts;
  defaults.update([&](platform::Json& dictionary) {
    counts = {storedCount(dictionary, droppedDefaultsKey), storedCount(dictionary, failedDefaultsKey)};
    dictionary.erase(std::string(droppedDefaultsKey));
    dictionary.erase(std::string(failedDefaultsKey));
  });
  return counts;
}

}  // namespace tavro::telemetry::TelemetryUploadCounters
