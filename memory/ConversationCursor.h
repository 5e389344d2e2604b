#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "memory/MemoryModel.h"

namespace tavro::memory {

// Which operation made a cursor, and the only one that accepts it.
enum class ConversationCursorKind { list, search, context, anchor };

// "list", "search", "context" or "anchor".
std::string_view rawValue(ConversationCursorKind kind);

// The one record behind every next cursor and search anchor the store hands out. It travels as
// unpadded base64url text of its JSON form; the string is neither signed nor encrypted, so every
// operation that reads one checks each value it takes from it against the database.
//
// A plain value: copy it freely and use it on any thread.
struct ConversationCursor {
  std::int64_t version = 1;
  ConversationCursorKind kind = ConversationCursorKind::list;
  std::optional<std::string> conversationID = std::nullopt;
  std::optional<std::int64_t> bodyRevision = std::nullopt;
  std::optional<std::int64_t> offset = std::nullopt;
  std::optional<std::int64_t> matchStart = std::nullopt;
  std::optional<std::int64_t> matchEnd = std::nullopt;
  std::optional<std::string> query = std::nullopt;
  std::optional<std::int64_t> afterMS = std::nullopt;
  std::optional<std::int64_t> beforeMS = std::nullopt;
  std::optional<std::int64_t> minCharacters = std::nullopt;
  std::optional<std::string> status = std::nullopt;  // raw text of the status filter, checked by the reader
  std::optional<bool> hasNotes = std::nullopt;
  std::optional<std::int64_t> limit = std::nullopt;
  std::optional<std::int64_t> lastStartedAtMS = std::nullopt;
  std::optional<std::int64_t> lastRowID = std::nullopt;
  std::optional<double> lastRank = std::nullopt;
  std::optional<ConversationTranscript> transcript = std::nullopt;  // written only for the live transcript

  // The cursor string: base64url (no padding) of compact JSON holding `version`, `kind` and every
  // present field under its own name; an absent field has no key. `lastRank` is written so that
  // reading it back gives the same double, bit for bit.
  // Throws platform::JSONWriteError when `lastRank` is not finite (JSON cannot carry it).
  std::string encoded() const;

  // Reads a cursor string. "-"/"_" and "+"/"/" are both accepted, as is missing or present "="
  // padding; the bytes must then be strict base64 of one JSON object whose `version` is the
  // integer 1 and whose `kind` is `expected`. Other keys are optional, JSON null counts as absent,
  // a present value of the wrong JSON type (a fraction or a string for an integer field, a kind
  // or transcript string that names no member) fails, and unknown keys are ignored.
  // Throws ConversationStoreError::invalidArguments(badCursor, badCursorMessage) on any failure.
  static ConversationCursor decode(std::string_view text, ConversationCursorKind expected);

  // "The cursor or anchor is invalid. A cursor works only with ..." — the one message of a cursor
  // string that cannot be read as the expected kind.
  static const std::string& badCursorMessage();

  bool operator==(const ConversationCursor& other) const = default;
};

}  // namespace tavro::memory
