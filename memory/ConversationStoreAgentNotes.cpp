// Agent notes: the three revisioned writers, the current list and its history.

#include <unicode/uchar.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "memory/ColumnCodecs.h"
#include "memory/ConversationStore.h"
#include "memory/RevisionLog.h"
#include "platform/TimeFormat.h"
#include "platform/UnicodeText.h"

namespace tavro::memory {

namespace {

// Keeps each conversation's list of agent notes, which callers can replace, extend or shrink. Each
// change runs in a write transaction: it reads the stored row, applies a transform to the current
// notes, trims and de-duplicates the result, and merges it with the current list to settle ids and
// creation times. A changed list is appended to the agent-notes revision log, written back to the
// row with the next generated-id counter, and reindexed. An unchanged list returns the latest
// revision without writing. Reads return either the current list or a page of past revisions.
constexpr std::size_t kMaxNoteIDScalars = 64;

// Every id check uses this error, including overflow of a generated id number, so all of them
// report the same reason and message.
ConversationStoreError badNoteID() {
  return ConversationStoreError::invalidArguments(
      InvalidArgumentReason::badNoteID, "A note id must be 1 to 64 letters, digits, dashes, or underscores.");
}

// Accepts dash, underscore, and any scalar whose Unicode general category is a letter, mark or
// number, so ids may hold non-ASCII letters and combining marks.
bool isNoteIDScalar(char32_t scalar) {
  if (scalar == U'-' || scalar == U'_') return true;
  const auto mask = U_GET_GC_MASK(static_cast<UChar32>(scalar));
  return (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

// k of an id "n" followed by a decimal integer (ASCII digits, optional leading "-", within the
// signed 64-bit range); nothing for any other id.
std::optional<std::int64_t> generatedIDNumber(std::string_view id) {
  // Needs "n" plus at least one character, which also keeps digits.front() below from reading an
  // empty view.
  if (id.size() < 2 || id.front() != 'n') return std::nullopt;
  std::string_view digits = id.substr(1);
  std::size_t first = digits.front() == '-' ? 1 : 0;
  // "n-" alone has no digits.
  if (first == digits.size()) return std::nullopt;
  for (std::size_t i = first; i < digits.size(); ++i) {
    if (digits[i] < '0' || digits[i] > '9') return std::nullopt;
  }
  std::int64_t value = 0;
  // The loop above already rejects every non-digit, so a failure here means the value is out of
  // range: "n9223372036854775808" yields nothing and is treated like any hand-written id.
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// Rounds the platform clock to whole milliseconds.
std::int64_t nowMS() { return std::llround(platform::nowMilliseconds()); }

std::string generatedID(std::int64_t counter) {
  // Appended rather than `"n" + std::to_string(...)`, which trips a false -Wrestrict in g++ 12 -O3.
  std::string id = "n";
  id += std::to_string(counter);
  return id;
}

}  // namespace

void ConversationStore::validateNoteID(std::string_view id) {
  std::u32string scalars = platform::toScalars(id);
  // toScalars repairs invalid UTF-8 to U+FFFD (a symbol, so refused below); an id that needed
  // repair can never be valid.
  if (scalars.empty() || scalars.size() > kMaxNoteIDScalars || !platform::isValidUTF8(id)) throw badNoteID();
  // Each scalar is checked rather than each byte, so "é" counts as one of the 64.
  for (char32_t scalar : scalars) {
    if (!isNoteIDScalar(scalar)) throw badNoteID();
  }
}

// Trims each draft, drops drafts that become empty, and keeps only the first of several drafts
// with the same caseInsensitiveKey, preserving order, ids and kinds. For example, ["Buy milk", "
// buy MILK ", ""] keeps only the first draft, with its id.
std::vector<AgentNoteDraft> ConversationStore::normalizedAgentNotes(const std::vector<AgentNoteDraft>& drafts) {
  std::vector<AgentNoteDraft> kept;
  std::unordered_set<std::string> seen;
  for (const AgentNoteDraft& draft : drafts) {
    std::string text = platform::trimmed(draft.text);
    if (text.empty()) continue;
    if (!seen.insert(platform::caseInsensitiveKey(text)).second) continue;
    kept.push_back(AgentNoteDraft{.id = draft.id, .kind = draft.kind, .text = std::move(text)});
  }
  return kept;
}

// Settles ids in three passes. The first validates explicit ids and raises the counter past any
// "n<k>" among them. The second maps the texts of current notes whose ids no explicit draft
// claimed. The third gives each id-less draft either the id of a current note with the same text
// or a fresh "n<k>".
ConversationStore::MergedAgentNotes ConversationStore::mergeAgentNotes(const std::vector<AgentNote>& current,
                                                                       std::int64_t nextNoteID,
                                                                       const std::vector<AgentNoteDraft>& drafts,
                                                                       std::int64_t nowMS,
                                                                       const std::optional<std::string>& client) {
  // Ids and texts are looked up by their canonical (NFC) form, so a note written in another
  // normalisation form is the same note.
  std::map<std::string, const AgentNote*> currentByID;
  for (const AgentNote& note : current) currentByID.emplace(platform::canonicalKey(note.id), &note);

  // Example: nextNoteID 3 and a draft with explicit id "n7" give counter max(3, 8) = 8, so the
  // next generated id is "n8".
  std::int64_t counter = nextNoteID;
  std::set<std::string> usedIDs;
  for (const AgentNoteDraft& draft : drafts) {
    if (!draft.id) continue;
    validateNoteID(*draft.id);
    if (!usedIDs.insert(platform::canonicalKey(*draft.id)).second) {
      throw ConversationStoreError::invalidArguments(InvalidArgumentReason::duplicateNoteID,
                                                     "Two notes were given the same id " + *draft.id + ".");
    }
    // Ids of any other shape count as 0, so they can only raise the counter to 1.
    std::int64_t k = generatedIDNumber(*draft.id).value_or(0);
    // "n" followed by the largest integer leaves no next number to generate.
    if (k == std::numeric_limits<std::int64_t>::max()) throw badNoteID();
    counter = std::max(counter, k + 1);
  }

  // Ids claimed by explicit drafts are left out so a text match cannot reuse them. When two
  // current notes share a text, insert_or_assign keeps the later note's id.
  std::map<std::string, std::string> idByText;
  for (const AgentNote& note : current) {
    if (usedIDs.contains(platform::canonicalKey(note.id))) continue;
    idByText.insert_or_assign(platform::canonicalKey(note.text), note.id);
  }

  MergedAgentNotes merged;
  merged.notes.reserve(drafts.size());
  for (const AgentNoteDraft& draft : drafts) {
    std::optional<std::string> id = draft.id;
    if (!id) {
      // An id-less draft with the same text as a current note keeps that note's id. Erasing the
      // match means each current id is reused at most once.
      auto match = idByText.find(platform::canonicalKey(draft.text));
      if (match != idByText.end()) {
        id = match->second;
        usedIDs.insert(platform::canonicalKey(*id));
        idByText.erase(match);
      }
    }
    if (!id) {
      std::string candidate = generatedID(counter);
      // Skips numbers already taken by explicit or reused ids, checking for overflow before each
      // increment.
      while (usedIDs.contains(platform::canonicalKey(candidate))) {
        if (counter == std::numeric_limits<std::int64_t>::max()) throw badNoteID();
        ++counter;
        candidate = generatedID(counter);
      }
      // The counter must still move past the chosen candidate; at the largest value no next number
      // would remain to store as nextNoteID.
      if (counter == std::numeric_limits<std::int64_t>::max()) throw badNoteID();
      usedIDs.insert(candidate);
      ++counter;
      merged.notes.push_back(AgentNote{
          .id = candidate, .createdAt = static_cast<TimePoint>(nowMS), .client = client, .kind = draft.kind,
          .text = draft.text});
      continue;
    }
    // A draft whose id matches a current note inherits that note's creation time, and its client
    // unless that was empty. An explicit id with no current match becomes a new note stamped with
    // nowMS and the given client.
    auto existing = currentByID.find(platform::canonicalKey(*id));
    const AgentNote* kept = existing == currentByID.end() ? nullptr : existing->second;
    merged.notes.push_back(AgentNote{
        .id = *id,
        .createdAt = kept ? kept->createdAt : static_cast<TimePoint>(nowMS),
        .client = kept && kept->client ? kept->client : client,
        .kind = draft.kind,
        .text = draft.text});
  }
  // Saved with the row so later generated ids never reuse a number, even after the note that held
  // it is removed.
  merged.nextNoteID = counter;
  return merged;
}

std::vector<AgentNote> ConversationStore::agentNotes(const std::string& id) {
  return readSnapshot(id, false).agentNotes;
}

std::int64_t ConversationStore::setAgentNotes(const std::string& id, const std::vector<AgentNoteDraft>& notes,
                                              const std::optional<std::string>& client) {
  // The transform ignores the current notes and the drafts replace the list. Merging still gives
  // an id-less draft the id of a current note with matching text.
  return updateAgentNotes(id, [&](const std::vector<AgentNote>&) { return notes; }, client);
}

std::int64_t ConversationStore::addAgentNotes(const std::string& id, const std::vector<std::string>& notes,
                                              std::optional<AgentNoteKind> kind,
                                              const std::optional<std::string>& client) {
  // Current notes come first with their ids and kinds, so new texts go after them. A new text
  // matching a current note case-insensitively is dropped by normalisation, which keeps the first.
  return updateAgentNotes(
      id,
      [&](const std::vector<AgentNote>& current) {
        std::vector<AgentNoteDraft> drafts;
        drafts.reserve(current.size() + notes.size());
        for (const AgentNote& note : current) {
          drafts.push_back(AgentNoteDraft{.id = note.id, .kind = note.kind, .text = note.text});
        }
        for (const std::string& text : notes) drafts.push_back(AgentNoteDraft{.id = {}, .kind = kind, .text = text});
        return drafts;
      },
      client);
}

std::int64_t ConversationStore::removeAgentNotes(const std::string& id, const std::vector<std::string>& noteIDs,
                                                 const std::optional<std::string>& client) {
  // Every requested id must match a current note by canonical key, or the transform throws and
  // nothing is removed. Repeated ids in the request are harmless.
  return updateAgentNotes(
      id,
      [&](const std::vector<AgentNote>& current) {
        std::set<std::string> currentIDs;
        for (const AgentNote& note : current) currentIDs.insert(platform::canonicalKey(note.id));
        std::set<std::string> removed;
        for (const std::string& noteID : noteIDs) {
          std::string key = platform::canonicalKey(noteID);
          if (!currentIDs.contains(key)) {
            throw ConversationStoreError::invalidArguments(
                InvalidArgumentReason::unknownNoteID, "This conversation has no note with id " + noteID + ".");
          }
          removed.insert(std::move(key));
        }
        std::vector<AgentNoteDraft> drafts;
        for (const AgentNote& note : current) {
          if (removed.contains(platform::canonicalKey(note.id))) continue;
          drafts.push_back(AgentNoteDraft{.id = note.id, .kind = note.kind, .text = note.text});
        }
        return drafts;
      },
      client);
}

std::int64_t ConversationStore::updateAgentNotes(const std::string& id, const AgentNoteTransform& transform,
                                                 const std::optional<std::string>& client) {
  // Checked before any transaction opens. The read and every write in writeAgentNotes then run
  // inside the one writeTransaction call.
  if (readOnly_) throw ConversationStoreError::unavailable("Conversation memory is read-only.");
  return connection_->writeTransaction([&] { return writeAgentNotes(id, transform, client); });
}

std::int64_t ConversationStore::writeAgentNotes(const std::string& id, const AgentNoteTransform& transform,
                                                const std::optional<std::string>& client) {
  StoredRow row = readSnapshot(id, true);
  if (!isStopped(row.status)) {
    throw ConversationStoreError::invalidArguments(InvalidArgumentReason::notStopped,
                                                   "Agent notes can only be saved on a conversation that has stopped.");
  }
  // The transform sees the stored notes, and its output is normalised before merging, so setters
  // never have to trim or de-duplicate.
  std::vector<AgentNoteDraft> drafts = normalizedAgentNotes(transform(row.agentNotes));
  const std::int64_t now = nowMS();
  MergedAgentNotes merged = mergeAgentNotes(row.agentNotes, row.nextNoteID, drafts, now, client);

  RevisionLog revisions(*connection_, RevisionLog::Table::agentNotes);
  // Compared after merging, so re-saving the same notes adds no revision and returns the latest
  // revision number.
  if (merged.notes == row.agentNotes) return revisions.latest(id);

  // The revision is appended to the log before the row update, both inside the caller's
  // transaction.
  const std::int64_t revision = revisions.next(id);
  const std::string records = encodeAgentNoteRecords(merged.notes);
  revisions.append(id, revision, records, now, client);
  // The old notes are unindexed before the row changes and the merged notes indexed after, so the
  // index holds only the new list.
  unindexConversation(row.rowID, row.body, row.agentNotes);
  connection_->execute(
      "UPDATE conversations\n"
      "SET agent_notes_records_json = ?, agent_notes_json = ?,\n"
      "    agent_notes_next_id = ?, last_persisted_at_ms = ?\n"
      "WHERE id = ?",
      {records, agentNoteTextsJSON(merged.notes), merged.nextNoteID, now, id});
  indexConversation(row.rowID, row.body, merged.notes);
  return revision;
}

AgentNoteHistory ConversationStore::agentNoteRevisions(const std::string& id, std::int64_t limit,
                                                       std::optional<std::int64_t> beforeRevision) {
  StoredRow row = readSnapshot(id, false);
  // Pages by row.id, the stored conversation's id. The current notes come from the row read here,
  // not from the newest revision.
  RevisionLog::Page page = RevisionLog(*connection_, RevisionLog::Table::agentNotes).page(row.id, limit, beforeRevision);
  AgentNoteHistory history{.conversationID = row.id,
                           .status = row.status,
                           .currentNotes = row.agentNotes,
                           .revisions = {},
                           .hasMore = page.hasMore};
  // Page rows are decoded with decodeAgentNoteRecords, the counterpart of encodeAgentNoteRecords
  // used when writing.
  history.revisions = decodedRevisions<AgentNoteRevision>(page.rows, decodeAgentNoteRecords);
  return history;
}

}  // namespace tavro::memory
