// The continuation-cursor decoder. The first byte picks what the rest is:
//  - even: a cursor string as a client may send one. Whatever kind it is read as, it is either
//    refused with the one bad-cursor error or read as a cursor of that kind which encodes to a
//    string reading back equal, as that kind only;
//  - odd: the fields of a cursor the store could make. Its string reads back equal, also with
//    the standard alphabet and padding the decoder accepts too.

#include <array>
#include <cmath>
#include <optional>
#include <string>

#include "fuzz/FuzzCheck.h"
#include "fuzz/FuzzInput.h"
#include "memory/ConversationCursor.h"
#include "memory/ConversationStoreError.h"
#include "platform/Json.h"
#include "platform/UnicodeText.h"

namespace {

using tavro::fuzz::FuzzInput;
using tavro::fuzz::require;
using tavro::memory::ConversationCursor;
using tavro::memory::ConversationStoreError;
using Kind = tavro::memory::ConversationCursorKind;

constexpr std::array<Kind, 4> kKinds{Kind::list, Kind::search, Kind::context, Kind::anchor};

// The decoded cursor, or nothing when it was refused with exactly the bad-cursor error.
std::optional<ConversationCursor> decoded(std::string_view text, Kind kind) {
  try {
    return ConversationCursor::decode(text, kind);
  } catch (const ConversationStoreError& error) {
    require(error.errorCase() == ConversationStoreError::Case::invalidArguments &&
                error.reason() == tavro::memory::InvalidArgumentReason::badCursor &&
                error.message() == ConversationCursor::badCursorMessage(),
            "a cursor was refused with another error than bad_cursor");
    return std::nullopt;
  }
}

bool hasFiniteRank(const ConversationCursor& cursor) { return !cursor.lastRank || std::isfinite(*cursor.lastRank); }

// The cursor's string reads back equal as its own kind, and as no other kind.
void checkReadsBack(const ConversationCursor& cursor) {
  const std::string text = cursor.encoded();
  require(text.find_first_of("+/=") == std::string::npos, "an encoded cursor is not unpadded base64url");
  for (const Kind kind : kKinds) {
    const std::optional<ConversationCursor> back = decoded(text, kind);
    require(back.has_value() == (kind == cursor.kind), "an encoded cursor reads as the wrong kind");
    if (back) require(*back == cursor, "an encoded cursor reads back different");
  }
  std::string standard = text;
  for (char& c : standard) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (standard.size() % 4 != 0) standard += '=';
  const std::optional<ConversationCursor> back = decoded(standard, cursor.kind);
  require(back && *back == cursor, "a padded standard-alphabet cursor reads back different");
}

void checkClientString(std::string_view text) {
  for (const Kind kind : kKinds) {
    const std::optional<ConversationCursor> cursor = decoded(text, kind);
    if (!cursor) continue;
    require(cursor->kind == kind && cursor->version == 1, "an accepted cursor has another kind or version");
    // A rank that overflowed to infinity reads, but cannot be written again; the encoder's
    // refusal of it is documented.
    if (hasFiniteRank(*cursor)) checkReadsBack(*cursor);
  }
}

std::optional<std::int64_t> maybeInteger(FuzzInput& in) {
  if (!in.flag()) return std::nullopt;
  return in.integer<std::int64_t>();
}

// Cursor texts come from the store's own strings, which are valid UTF-8 (the JSON writer would
// repair anything else, and the read-back would rightly differ).
std::optional<std::string> maybeText(FuzzInput& in) {
  if (!in.flag()) return std::nullopt;
  return tavro::platform::repairedUTF8(in.text());
}

void checkStoreMade(FuzzInput& in) {
  ConversationCursor cursor{.kind = kKinds[in.byte() % kKinds.size()]};
  cursor.conversationID = maybeText(in);
  cursor.bodyRevision = maybeInteger(in);
  cursor.offset = maybeInteger(in);
  cursor.matchStart = maybeInteger(in);
  cursor.matchEnd = maybeInteger(in);
  cursor.query = maybeText(in);
  cursor.afterMS = maybeInteger(in);
  cursor.beforeMS = maybeInteger(in);
  cursor.minCharacters = maybeInteger(in);
  cursor.status = maybeText(in);
  if (in.flag()) cursor.hasNotes = in.flag();
  cursor.limit = maybeInteger(in);
  cursor.lastStartedAtMS = maybeInteger(in);
  cursor.lastRowID = maybeInteger(in);
  if (in.flag()) cursor.lastRank = in.real();
  if (in.flag()) cursor.transcript = in.flag() ? tavro::memory::ConversationTranscript::live
                                               : tavro::memory::ConversationTranscript::final;
  if (hasFiniteRank(cursor)) {
    checkReadsBack(cursor);
    return;
  }
  try {
    cursor.encoded();
    tavro::fuzz::fail("a cursor with a non-finite rank was encoded");
  } catch (const tavro::platform::JSONWriteError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  if (in.flag()) {
    checkStoreMade(in);
  } else {
    checkClientString(in.rest());
  }
  return 0;
}
