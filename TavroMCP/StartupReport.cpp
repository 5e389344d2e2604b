/*
 * Turns the exception that stopped startup into one report. It picks among three outcomes by
 * rethrowing the exception and catching it by type, and writes only through a helper that swallows
 * write failures. reportStartupError aims the report at the standard streams and then ends the
 * process at once.
 */
#include "TavroMCP/StartupReport.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "TavroMCP/ToolErrorOutput.h"
#include "memory/ConversationStoreError.h"
#include "platform/Files.h"

namespace tavro::server {

namespace {

constexpr std::string_view kUnavailableSentence =
    "Tavro conversation memory is unavailable. Launch Tavro once, then retry.\n";

// Every write goes through here so that a failed write cannot escape the noexcept report
// functions; the failure is dropped and the next write is still tried.
void writeQuietly(int fd, std::string_view bytes) noexcept {
  try {
    platform::writeAll(fd, bytes, "standard stream");
  } catch (...) {
  }
}

}  // namespace

void writeStartupReport(const std::exception_ptr& error, int outputFD, int errorFD) noexcept {
  try {
    // Nested try: the inner handler takes only ConversationStoreError, and the outer catch-all
    // takes every other exception, so only store errors get a message of their own.
    try {
      std::rethrow_exception(error);
    } catch (const memory::ConversationStoreError& storeError) {
      if (storeError.errorCase() != memory::ConversationStoreError::Case::schemaIncompatible) {
        writeQuietly(errorFD, storeError.errorDescription() + "\n");
        return;
      }
      const ToolErrorOutput output = toolErrorOutput(error);
      std::string envelope;
      try {
        // An encoding failure leaves the envelope empty, which skips both writes to outputFD while
        // the recovery line on errorFD is still written.
        envelope = platform::writeJSONEscapingSlashes(ErrorOutput{output}.toJSON());
      } catch (...) {
        envelope.clear();
      }
      if (!envelope.empty()) {
        writeQuietly(outputFD, envelope);
        writeQuietly(outputFD, "\n");
      }
      writeQuietly(errorFD, output.recoveryAction.value_or(output.message) + "\n");
      return;
    }
  } catch (...) {
    // Not a store error (or no error at all): the generic sentence below.
  }
  writeQuietly(errorFD, kUnavailableSentence);
}

void reportStartupError(const std::exception_ptr& error) noexcept {
  writeStartupReport(error, STDOUT_FILENO, STDERR_FILENO);
  std::fflush(stdout);
  // Server mode may already have worker threads; leave without running their destructors.
  std::_Exit(1);
}

}  // namespace tavro::server
