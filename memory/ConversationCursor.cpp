/*
 * Turns a ConversationCursor into base64url JSON text and back, so paging state can pass through a
 * client and return. encoded writes version, kind and only the present fields. decode undoes the
 * alphabet, pads, parses, and reads every field through FieldReader with strict JSON types,
 * checking version and kind last. Every failure ends in failBadCursor, so callers always see one
 * message. kKindNames is the one name table used in both directions.
 */
#include "memory/ConversationCursor.h"

#include <array>
#include <limits>

#include "memory/ConversationStoreError.h"
#include "platform/Base64.h"
#include "platform/Json.h"

namespace tavro::memory {

namespace {

using platform::Json;

// rawValue and parseKind both scan this table, so a new kind needs a row here or it cannot
// round-trip.
constexpr std::array<std::pair<ConversationCursorKind, std::string_view>, 4> kKindNames{{
    {ConversationCursorKind::list, "list"},
    {ConversationCursorKind::search, "search"},
    {ConversationCursorKind::context, "context"},
    {ConversationCursorKind::anchor, "anchor"},
}};

std::optional<ConversationCursorKind> parseKind(std::string_view text) {
  for (const auto& [kind, name] : kKindNames) {
    if (name == text) return kind;
  }
  return std::nullopt;
}

// [[noreturn]] lets each guard simply call this, with no else branch or return value after it.
[[noreturn]] void failBadCursor() {
  throw ConversationStoreError::invalidArguments(InvalidArgumentReason::badCursor,
                                                 ConversationCursor::badCursorMessage());
}

// Reads the object's members with exact JSON types. A member that is absent or null leaves the
// field absent; anything present with another type makes the whole cursor unreadable.
class FieldReader {
 public:
  explicit FieldReader(const Json& object) : object_(object) {}

  const Json* present(const char* key) const {
    const auto it = object_.find(key);
    // Treating null like a missing key means a client that writes "offset": null gets the same
    // cursor as one that omits offset.
    if (it == object_.end() || it->is_null()) return nullptr;
    return &*it;
  }

  void integer(const char* key, std::optional<std::int64_t>& field) const {
    if (const Json* value = present(key)) {
      // Only integer literals: 1.0 or 1e3 are numbers of another type for these fields.
      if (!value->is_number_integer() || !platform::isInt64(*value)) failBadCursor();
      field = value->get<std::int64_t>();
    }
  }

  void real(const char* key, std::optional<double>& field) const {
    if (const Json* value = present(key)) {
      // Any JSON number is accepted for the rank, integers included, so a whole rank written as 3
      // still reads as 3.0.
      if (!value->is_number()) failBadCursor();
      field = value->get<double>();
    }
  }

  void text(const char* key, std::optional<std::string>& field) const {
    if (const Json* value = present(key)) {
      if (!value->is_string()) failBadCursor();
      field = value->get<std::string>();
    }
  }

  void boolean(const char* key, std::optional<bool>& field) const {
    if (const Json* value = present(key)) {
      if (!value->is_boolean()) failBadCursor();
      field = value->get<bool>();
    }
  }

 private:
  const Json& object_;
};

}  // namespace

std::string_view rawValue(ConversationCursorKind kind) {
  for (const auto& [member, name] : kKindNames) {
    if (member == kind) return name;
  }
  // This line is reached only if a kind has no row in kKindNames.
  return "list";
}

const std::string& ConversationCursor::badCursorMessage() {
  static const std::string message =
      "The cursor or anchor is invalid. A cursor works only with the tool that returned it as next_cursor, and an "
      "anchor only with get_conversation_context.";
  return message;
}

std::string ConversationCursor::encoded() const {
  Json object = Json::object();
  object["version"] = version;
  object["kind"] = std::string(rawValue(kind));
  // The generic lambda serves every optional field type. An absent field gets no key, which decode
  // reads back as absent, so decoding an encoded cursor gives an equal cursor.
  const auto put = [&object](const char* key, const auto& field) {
    if (field) object[key] = *field;
  };
  put("conversationID", conversationID);
  put("bodyRevision", bodyRevision);
  put("offset", offset);
  put("matchStart", matchStart);
  put("matchEnd", matchEnd);
  put("query", query);
  put("afterMS", afterMS);
  put("beforeMS", beforeMS);
  put("minCharacters", minCharacters);
  put("status", status);
  put("hasNotes", hasNotes);
  put("limit", limit);
  put("lastStartedAtMS", lastStartedAtMS);
  put("lastRowID", lastRowID);
  // nlohmann writes the shortest text that reads back as the same double, and keeps a ".0" on
  // whole values so the number stays a real; writeJSON refuses a non-finite rank.
  put("lastRank", lastRank);
  // The transcript is stored under its raw-value text rather than the enum, and decode maps it
  // back with parseRawValue.
  if (transcript) object["transcript"] = std::string(memory::rawValue(*transcript));
  return platform::base64urlEncode(platform::writeJSON(object));
}

ConversationCursor ConversationCursor::decode(std::string_view text, ConversationCursorKind expected) {
  std::string base64(text);
  for (char& c : base64) {
    // Standard-alphabet text passes through unchanged, which is why both alphabets are accepted.
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (base64.size() % 4 != 0) base64 += '=';
  const std::optional<std::string> bytes = platform::base64Decode(base64);
  // A NUL byte can never be part of JSON text; refusing it here keeps a parser that stops at NUL
  // from accepting trailing bytes.
  if (!bytes || bytes->find('\0') != std::string::npos) failBadCursor();
  const std::optional<Json> parsed = platform::parseJSON(*bytes);
  if (!parsed || !parsed->is_object()) failBadCursor();

  const FieldReader read(*parsed);
  ConversationCursor cursor;
  std::optional<std::int64_t> version;
  read.integer("version", version);
  std::optional<std::string> kindText;
  read.text("kind", kindText);
  // Only version and kind are required. Every other key may be missing.
  if (!version || !kindText) failBadCursor();
  const std::optional<ConversationCursorKind> kind = parseKind(*kindText);
  if (!kind) failBadCursor();
  cursor.version = *version;
  cursor.kind = *kind;

  read.text("conversationID", cursor.conversationID);
  read.integer("bodyRevision", cursor.bodyRevision);
  read.integer("offset", cursor.offset);
  read.integer("matchStart", cursor.matchStart);
  read.integer("matchEnd", cursor.matchEnd);
  read.text("query", cursor.query);
  read.integer("afterMS", cursor.afterMS);
  read.integer("beforeMS", cursor.beforeMS);
  read.integer("minCharacters", cursor.minCharacters);
  read.text("status", cursor.status);
  read.boolean("hasNotes", cursor.hasNotes);
  read.integer("limit", cursor.limit);
  read.integer("lastStartedAtMS", cursor.lastStartedAtMS);
  read.integer("lastRowID", cursor.lastRowID);
  read.real("lastRank", cursor.lastRank);
  std::optional<std::string> transcriptText;
  read.text("transcript", transcriptText);
  if (transcriptText) {
    cursor.transcript = parseRawValue<ConversationTranscript>(*transcriptText);
    if (!cursor.transcript) failBadCursor();
  }

  // Version and kind are compared only after every field has been read. So a list cursor given to
  // search, a version of 2 and a mistyped field all fail with the same error.
  if (cursor.version != 1 || cursor.kind != expected) failBadCursor();
  return cursor;
}

}  // namespace tavro::memory
