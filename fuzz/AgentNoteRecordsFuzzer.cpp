// The readers of the store's list-valued columns on any stored text (the database is not ours
// alone: another writer or a damaged file may hold anything). Only the store's own unavailable
// error escapes them; what they accept is written back to a text that reads back field for field
// the same and is written again byte for byte the same.

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "memory/ColumnCodecs.h"
#include "memory/ConversationStore.h"
#include "platform/Json.h"

namespace {

using tavro::fuzz::require;
using tavro::memory::AgentNote;
using tavro::memory::ConversationStore;
using namespace tavro::memory;
using tavro::memory::ConversationStoreError;

void requireUnavailable(const ConversationStoreError& error, const std::string& message) {
  require(error.errorCase() == ConversationStoreError::Case::unavailable && error.message() == message,
          "a stored list was refused with another error");
}

// Byte for byte, unlike AgentNote's canonical-equivalence equality.
bool sameNotes(const std::vector<AgentNote>& a, const std::vector<AgentNote>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].id != b[i].id || a[i].createdAt != b[i].createdAt || a[i].client != b[i].client ||
        a[i].kind != b[i].kind || a[i].text != b[i].text) {
      return false;
    }
  }
  return true;
}

// Every "/" of a stored list is written escaped.
bool slashesEscaped(const std::string& json) {
  for (std::size_t i = json.find('/'); i != std::string::npos; i = json.find('/', i + 1)) {
    if (i == 0 || json[i - 1] != '\\') return false;
  }
  return true;
}

void checkAgentNotes(std::string_view json) {
  std::vector<AgentNote> notes;
  try {
    notes = decodeAgentNoteRecords(json);
  } catch (const ConversationStoreError& error) {
    requireUnavailable(error, "Conversation memory returned invalid agent notes.");
    return;
  }
  bool finite = true;
  for (const AgentNote& note : notes) finite = finite && std::isfinite(note.createdAt);
  std::string written;
  try {
    written = encodeAgentNoteRecords(notes);
  } catch (const tavro::platform::JSONWriteError&) {
    require(!finite, "agent notes with finite times could not be written");
    return;
  }
  require(finite, "an agent note with a non-finite time was written");
  require(slashesEscaped(written), "written agent notes hold an unescaped slash");
  const std::vector<AgentNote> again = decodeAgentNoteRecords(written);
  require(sameNotes(again, notes), "written agent notes read back different");
  require(encodeAgentNoteRecords(again) == written, "agent notes are written differently twice");

  std::vector<std::string> texts;
  for (const AgentNote& note : notes) texts.push_back(note.text);
  require(decodeStringList(agentNoteTextsJSON(notes), "agent notes") == texts,
          "the note texts column does not read back as the texts");
}

void checkStringList(std::string_view json) {
  std::vector<std::string> list;
  try {
    list = decodeStringList(json, "boosted words");
  } catch (const ConversationStoreError& error) {
    requireUnavailable(error, "Conversation memory returned invalid boosted words.");
    return;
  }
  const std::string written = encodeStringList(list);
  require(slashesEscaped(written), "a written list holds an unescaped slash");
  require(decodeStringList(written, "boosted words") == list, "a written list reads back different");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view json = tavro::fuzz::asText(data, size);
  checkAgentNotes(json);
  checkStringList(json);
  // The legacy meeting-metadata column is read by the migration only; it must never throw.
  (void)tavro::memory::decodeLegacyMeetingMetadataJSON(json);
  return 0;
}
