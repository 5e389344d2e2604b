#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "memory/MemoryModel.h"
#include "platform/UserDefaults.h"
#include "telemetry/SessionEvents.h"
#include "telemetry/TelemetryEvent.h"

// The "session_interrupted" event that stands for a recording session of the desktop app that
// never reported its end, kept ready in the user defaults while the session runs, and a short
// list of such events not yet uploaded. Both are data values holding event JSON in the number
// time coding (seconds since 2001-01-01T00:00:00Z). Writes throw what
// platform::UserDefaults::update throws; a value that fails to encode (a non-finite number) is
// not written and the stored one stays.
namespace tavro::telemetry::TelemetrySessionMarker {

inline constexpr std::string_view defaultsKey = "telemetrySessionInProgress";
inline constexpr std::string_view unsentDefaultsKey = "telemetryInterruptedUnsent";
inline constexpr std::size_t kMaxUnsent = 8;

// Follows one app event: "session_start" stores sessionInterrupted(its "session_destination",
// no stop fields, `at`); "call_transcription_stop_requested" and
// "voice_dictation_stop_requested" store sessionInterrupted(the same destination, `fields` as
// stop fields, `at`), replacing the pending event; "session_stop" removes it, and so does
// "conversation_store_write_failed" with "error_category" "writer_missing" or
// "stop_write_failed"; every other app event changes nothing.
void observe(std::string_view event, const TelemetryProjection::AppFields& fields, memory::TimePoint at,
             const platform::UserDefaults& defaults);

// Removes and returns the pending event; nothing when none is stored or it does not decode (a
// damaged value is removed all the same, so it is reported at most once).
std::optional<TelemetryEvent> take(const platform::UserDefaults& defaults);

// Removes and returns the unsent list, oldest first; empty when none is stored or it does not
// decode.
std::vector<TelemetryEvent> takeUnsent(const platform::UserDefaults& defaults);

// Appends `event` to the unsent list (a damaged list counts as empty), keeping the newest
// kMaxUnsent.
void keepUnsent(const TelemetryEvent& event, const platform::UserDefaults& defaults);

}  // namespace tavro::telemetry::TelemetrySessionMarker
