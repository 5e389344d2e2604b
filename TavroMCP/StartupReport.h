#pragma once

#include <exception>

namespace tavro::server {

// The one report of a failure before the server runs, or of a failed health check:
// - an unreadable schema (ConversationStoreError::schemaIncompatible): the tool error envelope as
//   JSON on `outputFD`, then a line feed in a second write (nothing on `outputFD` when the
//   envelope cannot be encoded); then the recovery action and a line feed on `errorFD`;
// - any other ConversationStoreError: its description and a line feed on `errorFD`;
// - anything else: "Tavro conversation memory is unavailable. Launch Tavro once, then retry." and a
//   line feed on `errorFD`.
// Unbuffered writes; a failed write is ignored. Never throws.
void writeStartupReport(const std::exception_ptr& error, int outputFD, int errorFD) noexcept;

// Writes the report on standard output and standard error and ends the process with status 1.
[[noreturn]] void reportStartupError(const std::exception_ptr& error) noexcept;

}  // namespace tavro::server
