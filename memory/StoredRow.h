#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "memory/MemoryModel.h"

namespace tavro::memory {

// The store's own view of one `conversations` row, read whole inside the read snapshot by the
// operations that work on one conversation (context pages, attachments, notes, speaker names,
// the recording lifecycle). A plain value.
struct StoredRow {
  std::int64_t rowID;
  std::string id;
  std::int64_t startedAtMS;
  std::optional<std::int64_t> endedAtMS;
  ConversationStatus status;
  std::string audioSourceMode;
  std::vector<std::string> boostedWords;
  std::vector<AgentNote> agentNotes;
  std::int64_t nextNoteID;
  std::string bodyFormat;
  // The stored transcript, or the joined live lines of a recording conversation when the row was
  // read with the live transcript included and it has some.
  std::string body;
  std::int64_t bodyRevision;
};

// Annotation texts of one conversation by kind ("note", "typo", "speaker"), in ordinal order.
using RowAnnotations = std::map<std::string, std::vector<std::string>>;
// The annotations of a page of conversations by row id.
using PageAnnotations = std::map<std::int64_t, RowAnnotations>;

}  // namespace tavro::memory
