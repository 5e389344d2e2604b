#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "memory/MemoryModel.h"
#include "telemetry/TelemetryEvent.h"
#include "telemetry/TelemetryVocabulary.h"

// The desktop app's recording sessions as telemetry: "session_completed" from the fields of its
// "session_stop" app event, and "session_interrupted" for a session that never reached its stop.
// Also the rules by which the whole desktop-app projection reads numbers from field texts.
//
// Everything here is pure: no state besides constant tables, no input or output, never fails. A
// field that is absent or unreadable is left out of the event. The schema check is not applied
// here but by TelemetrySpool::append. Thread-safe.
namespace tavro::telemetry::TelemetryProjection {

// An app event's fields, exactly as the desktop app passes them.
using AppFields = std::map<std::string, std::string, std::less<>>;

// Field key -> the telemetry key it feeds, for the three fields the app names differently.
const std::map<std::string_view, std::string_view>& appKeyRenames();

// An optional "+" or "-" and one or more ASCII digits, nothing else (no blanks, point or
// exponent), in the signed 64-bit range and not negative ("-0" reads as 0); else nothing.
std::optional<std::int64_t> nonNegativeInt(std::optional<std::string_view> text);

// The text as strtod reads it in the "C" locale (decimal with sign, fraction and exponent, and
// hexadecimal floating notation), consumed to its end, not starting with white space, finite and
// not below zero; else nothing. An underflow reads as the tiny or zero value strtod gives.
std::optional<double> nonNegativeDouble(std::optional<std::string_view> text);

// "focusedApp" -> dictation, "callCapture" -> callTranscription, anything else or nothing -> other.
StartMode sessionDestination(std::optional<std::string_view> destination);

// How the session was stopped, from the field "stop_source": nothing for none or "unknown".
std::optional<SessionEnd> sessionEndFromStopSource(std::optional<std::string_view> stopSource);

// The session's result label, first rule that holds: "delivery_success" is "false" -> "failed";
// "delivery_deferred" is "true" -> "deferred"; `characterCount` is 0 -> "empty";
// "delivery_success" is "true" -> "completed"; else "unknown". Words compare exactly.
std::string_view sessionResult(const AppFields& fields, std::optional<std::int64_t> characterCount);

// The field that feeds a telemetry key: for the renamed keys only the app's own field name is
// read; every other key reads the field of the same name.
std::optional<std::string_view> appValue(std::string_view telemetryKey, const AppFields& fields);

// "session_completed" at `at` from the fields of "session_stop". Always has "destination" and
// "result"; every other property only when its field is readable and allowed.
TelemetryEvent sessionCompleted(const AppFields& fields, memory::TimePoint at);

// "session_interrupted" at `at`: without stop fields only "phase" = "recording"; with them the
// properties of sessionCompleted(stopFields) without "result", plus "phase" = "stopping"; in
// both cases "destination" from `destination` (replacing the stop fields' own).
TelemetryEvent sessionInterrupted(std::optional<std::string_view> destination, const AppFields* stopFields,
                                  memory::TimePoint at);

}  // namespace tavro::telemetry::TelemetryProjection
