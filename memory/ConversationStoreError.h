#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::memory {

// The machine-readable reason of an invalid-arguments error; its string values ("unknown_tool",
// ...) reach log lines and telemetry.
enum class InvalidArgumentReason {
  unknownTool,
  unknownField,
  missingField,
  wrongType,
  outOfRange,
  emptyQuery,
  cursorWithFilters,
  anchorAndCursor,
  badCursor,
  wrongConversation,
  notStopped,
  unknownNoteID,
  duplicateNoteID,
  badNoteID,
  unknownAttachmentID,
  noLiveTranscript,
  lifecycle,
};

// The snake_case string value of `reason`.
std::string_view rawValue(InvalidArgumentReason reason);
// The reason whose string value equals `text` exactly (case-sensitive, no trimming); nothing
// otherwise. Never throws.
std::optional<InvalidArgumentReason> parseInvalidArgumentReason(std::string_view text);
// All seventeen reasons in declared order.
const std::vector<InvalidArgumentReason>& allInvalidArgumentReasons();

// The schema versions with which a reader refuses a database.
struct SchemaCompatibility {
  std::int64_t databaseSchemaVersion;
  std::int64_t minimumReaderSchemaVersion;
  std::int64_t supportedReaderSchemaVersion;

  bool operator==(const SchemaCompatibility& other) const = default;
};

// The one error type of the store's own failures. A plain immutable value: copy it freely and
// read it on any thread. `what()` and `errorDescription()` give the same sentence, the only text
// the error offers (for invalid arguments and unavailable that is the message alone).
//
// Not every failure that passes through the store is one of these: the key provider's errors,
// the attachment cipher's errors, platform::FileSystemError and the JSON writer's errors keep
// their own types and are reported by callers as internal errors.
class ConversationStoreError : public std::exception {
 public:
  enum class Case {
    invalidArguments,
    schemaTooNew,
    schemaTooOld,
    schemaIncompatible,
    unavailable,
    conversationNotFound,
    anchorStale,
    cursorStale,
    databaseBusy,
    agentNotesUpgradeRequired,
  };

  static ConversationStoreError invalidArguments(InvalidArgumentReason reason, std::string message);
  static ConversationStoreError schemaTooNew(std::int64_t databaseSchemaVersion);
  static ConversationStoreError schemaTooOld(std::int64_t databaseSchemaVersion);
  static ConversationStoreError schemaIncompatible(SchemaCompatibility compatibility);
  static ConversationStoreError unavailable(std::string message);
  static ConversationStoreError conversationNotFound();
  static ConversationStoreError anchorStale();
  static ConversationStoreError cursorStale();
  static ConversationStoreError databaseBusy();
  static ConversationStoreError agentNotesUpgradeRequired();

  Case errorCase() const { return case_; }
  // Present only for invalidArguments.
  std::optional<InvalidArgumentReason> reason() const { return reason_; }
  // The message of invalidArguments and unavailable; empty for every other case.
  const std::string& message() const { return message_; }
  // The recorded version of schemaTooNew and schemaTooOld.
  std::optional<std::int64_t> schemaVersion() const { return schemaVersion_; }
  // Present only for schemaIncompatible.
  std::optional<SchemaCompatibility> compatibility() const { return compatibility_; }

  // The case's sentence; always a non-empty text for the fixed cases.
  const std::string& errorDescription() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

  // Same case and equal payloads; messages compare as canonically equivalent texts.
  bool operator==(const ConversationStoreError& other) const;

 private:
  explicit ConversationStoreError(Case errorCase);

  Case case_;
  std::optional<InvalidArgumentReason> reason_;
  std::string message_;
  std::optional<std::int64_t> schemaVersion_;
  std::optional<SchemaCompatibility> compatibility_;
  std::string description_;
};

}  // namespace tavro::memory

template <>
struct std::hash<tavro::memory::InvalidArgumentReason> {
  std::size_t operator()(tavro::memory::InvalidArgumentReason reason) const noexcept {
    return std::hash<std::string_view>{}(tavro::memory::rawValue(reason));
  }
};
