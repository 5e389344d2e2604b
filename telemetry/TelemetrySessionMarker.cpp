/*
 * Keeps one pending "session_interrupted" event and a bounded list of unsent ones in the user
 * defaults, both stored as data values holding JSON in the number time coding. observe writes or
 * clears the pending event as app events arrive. take and takeUnsent read a key and remove it
 * inside one defaults update, so a stored value is handed out once. keepUnsent rebuilds the whole
 * list inside the same kind of update.
 */
#include "telemetry/TelemetrySessionMarker.h"

#include <string>

namespace tavro::telemetry::TelemetrySessionMarker {

namespace {

using platform::Json;
using platform::UserDefaults;

// Every read and write here uses this one coding, so a value stored by storePending or keepUnsent
// decodes again in take and takeUnsent.
constexpr auto kCoding = TelemetryTimeCoding::number;

// An encode failure returns before the defaults are touched, so the previously pending event stays
// stored.
void storePending(const TelemetryEvent& event, const UserDefaults& defaults) {
  std::string encoded;
  try {
    encoded = encode(event, kCoding);
  } catch (const platform::JSONWriteError&) {
    return;
  }
  defaults.set(defaultsKey, UserDefaults::dataValue(encoded));
}

// The stored list as its JSON array, when every element decodes as an event.
std::optional<Json> storedList(std::string_view bytes) {
  std::optional<Json> list = platform::parseJSON(bytes);
  if (!list || !list->is_array()) return std::nullopt;
  // One undecodable element rejects the whole list, which callers then treat as empty.
  for (const Json& element : *list) {
    if (!fromJSON(element, kCoding)) return std::nullopt;
  }
  return list;
}

// Removes `key` when it holds a data value and returns that value's bytes.
std::optional<std::string> takeData(std::string_view key, const UserDefaults& defaults) {
  std::optional<std::string> bytes;
  defaults.update([&](Json& dictionary) {
    const auto it = dictionary.find(std::string(key));
    if (it == dictionary.end()) return;
    bytes = UserDefaults::dataFrom(*it);
    // The key is erased only when it held a data value; a value of another kind stays, and nothing
    // is returned.
    if (bytes) dictionary.erase(it);
  });
  return bytes;
}

}  // namespace

void observe(std::string_view event, const TelemetryProjection::AppFields& fields, memory::TimePoint at,
             const UserDefaults& defaults) {
  std::optional<std::string_view> destination;
  // A missing "session_destination" leaves destination empty rather than refusing the event.
  if (const auto it = fields.find("session_destination"); it != fields.end()) destination = it->second;

  if (event == "session_start") {
    storePending(TelemetryProjection::sessionInterrupted(destination, nullptr, at), defaults);
  } else if (event == "call_transcription_stop_requested" || event == "voice_dictation_stop_requested") {
    storePending(TelemetryProjection::sessionInterrupted(destination, &fields, at), defaults);
  } else if (event == "session_stop") {
    defaults.remove(defaultsKey);
  } else if (event == "conversation_store_write_failed") {
    const auto category = fields.find("error_category");
    if (category != fields.end() && (category->second == "writer_missing" || category->second == "stop_write_failed")) {
      defaults.remove(defaultsKey);
    }
  }
}

std::optional<TelemetryEvent> take(const UserDefaults& defaults) {
  const std::optional<std::string> bytes = takeData(defaultsKey, defaults);
  if (!bytes) return std::nullopt;
  return decode(*bytes, kCoding);
}

std::vector<TelemetryEvent> takeUnsent(const UserDefaults& defaults) {
  const std::optional<std::string> bytes = takeData(unsentDefaultsKey, defaults);
  if (!bytes) return {};
  const std::optional<Json> list = storedList(*bytes);
  if (!list) return {};
  std::vector<TelemetryEvent> events;
  // The dereference relies on storedList having already checked that each element decodes.
  for (const Json& element : *list) events.push_back(*fromJSON(element, kCoding));
  return events;
}

void keepUnsent(const TelemetryEvent& event, const UserDefaults& defaults) {
  // Encoded before the lock so that an event that cannot be encoded changes nothing.
  Json encodedEvent;
  try {
    encodedEvent = toJSON(event, kCoding);
    // The written text is discarded; the call only makes a JSONWriteError surface here rather than
    // inside update.
    platform::writeJSON(encodedEvent);
  } catch (const platform::JSONWriteError&) {
    return;
  }
  defaults.update([&](Json& dictionary) {
    Json list = Json::array();
    if (const auto it = dictionary.find(std::string(unsentDefaultsKey)); it != dictionary.end()) {
      if (const std::optional<std::string> bytes = UserDefaults::dataFrom(*it)) {
        // A list that fails to parse or decode is replaced by an empty one, so its old entries are
        // lost.
        list = storedList(*bytes).value_or(Json::array());
      }
    }
    // Trimming from the front keeps the newest entries: with 8 stored and one appended the list
    // holds 9, and the oldest is erased.
    list.push_back(encodedEvent);
    while (list.size() > kMaxUnsent) list.erase(list.begin());
    dictionary[std::string(unsentDefaultsKey)] = UserDefaults::dataValue(platform::writeJSON(list));
  });
}

}  // namespace tavro::telemetry::TelemetrySessionMarker
