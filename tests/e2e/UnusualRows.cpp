// tavro-e2e-unusual-rows: adds to the conversation memory of the home given by the environment a
// few conversations that a real database can hold but the sample-data tool never makes: a ready
// conversation without an end time, one that ends before it starts, one before 1970 and one past
// year 9999, negative detected speaker counts, a conversation still finalizing, notes without
// kind or client, a PNG, a binary and a missing attachment. Prints what it made as one JSON
// object for the end-to-end tests. Never point it at a real home.

#include <fcntl.h>

#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "memory/AttachmentPaths.h"
#include "memory/ConversationStore.h"
#include "platform/Files.h"
#include "platform/Json.h"

namespace {

using tavro::memory::ConversationMeetingMetadata;
using tavro::memory::ConversationStore;
using tavro::memory::TimePoint;
using tavro::platform::Json;

constexpr TimePoint kStart = 1'735'787'045'000;  // 2025-01-02T03:04:05Z

// A 1x1 transparent PNG.
const unsigned char kPNG[] = {
    0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
    0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1F, 0x15, 0xC4, 0x89, 0x00, 0x00, 0x00,
    0x0D, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9C, 0x63, 0x60, 0x00, 0x02, 0x00, 0x00, 0x05, 0x00, 0x01, 0x7A, 0x5E,
    0xAB, 0x3F, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};

std::string attachmentElement(const std::string& id, const std::string& filename) {
  return "<attachment id=\"" + id + "\" filename=\"" + filename + "\"/>\n";
}

void seal(ConversationStore& store, const std::string& conversation, const std::string& attachmentID,
          const std::string& filename, const std::string& contents) {
  const auto path = tavro::memory::attachmentFilePath(store.databaseURL(), conversation, attachmentID, filename);
  if (!path) throw std::runtime_error("no attachment path for " + filename);
  tavro::platform::createDirectories(path->parent_path(), 0700);
  auto file = tavro::platform::openFile(*path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  tavro::platform::writeAll(file.get(), store.attachmentSealer().seal(contents), *path);
}

// Start, stop with `body` and, while finalizing, `meeting`; `ready` unless `finish` is false.
void record(ConversationStore& store, const std::string& id, TimePoint start, TimePoint end, const std::string& body,
            const std::optional<ConversationMeetingMetadata>& meeting = std::nullopt, bool finish = true) {
  store.startConversation(id, start, "microphone_and_system_audio", {"Zanzibar"});
  store.markFinalizing(id, end, body, {});
  if (meeting) store.writeMeetingMetadata(id, *meeting);
  if (finish) store.finishConversation(id, std::nullopt, end + 1'000);
}

}  // namespace

int main() {
  try {
    auto store = ConversationStore::open(std::nullopt, /*readOnly=*/false);
    const std::string openEnded = "E2E00000-0000-4000-8000-000000000001";
    const std::string backwards = "E2E00000-0000-4000-8000-000000000002";
    const std::string preEpoch = "E2E00000-0000-4000-8000-000000000003";
    const std::string farFuture = "E2E00000-0000-4000-8000-000000000004";
    const std::string finalizing = "E2E00000-0000-4000-8000-000000000005";
    const std::string png = "E2E0A000-0000-4000-8000-000000000001";
    const std::string binary = "E2E0A000-0000-4000-8000-000000000002";
    const std::string missing = "E2E0A000-0000-4000-8000-000000000003";

    // Ready, but its end time was lost; the diarizer reported "unknown" as negative counts.
    record(*store, openEnded, kStart, kStart + 90'000,
           "Ada: The zanzibar rollout ships on 2025/01/09 \xE2\x80\x94 after the TCP/IP review.\n\n" +
               attachmentElement(png, "photo.PNG") + attachmentElement(binary, "capture.bin") +
               attachmentElement(missing, "lost.txt") + "\nBo: Agreed, zanzibar it is.\n",
           ConversationMeetingMetadata{.detectedNearEndSpeakerCount = -1,
                                       .detectedFarEndSpeakerCount = -2,
                                       .manualNotes = {"Room 4/B"},
                                       .manualTypos = {"TCP/IP"},
                                       .speakerNames = {}});
    seal(*store, openEnded, png, "photo.PNG", std::string(reinterpret_cast<const char*>(kPNG), sizeof kPNG));
    std::string bytes;
    for (int b = 255; b >= 0; --b) bytes += static_cast<char>(b);
    seal(*store, openEnded, binary, "capture.bin", bytes);
    // Written before any client introduced itself: no kind and no client.
    store->addAgentNotes(openEnded, {"Check the quokka contract w/ legal \xE2\x80\x94 see clause 4/2."}, std::nullopt,
                         std::nullopt);
    store->connection().execute("UPDATE conversations SET ended_at_ms = NULL WHERE id = ?", {openEnded});

    // Negative counts and nothing else: no meeting metadata at all. Its clock ran backwards.
    record(*store, backwards, kStart - 3'600'000, kStart - 3'500'000, "A short zanzibar check-in.\n",
           ConversationMeetingMetadata{.detectedNearEndSpeakerCount = -1,
                                       .detectedFarEndSpeakerCount = -1,
                                       .manualNotes = {},
                                       .manualTypos = {},
                                       .speakerNames = {}});
    store->connection().execute("UPDATE conversations SET ended_at_ms = started_at_ms - 5000 WHERE id = ?",
                                {backwards});

    record(*store, preEpoch, -1, 1'500, "Before the epoch, zanzibar was a word.\n");
    record(*store, farFuture, kStart, kStart + 1'000, "A zanzibar note from the far future.\n");
    store->connection().execute("UPDATE conversations SET started_at_ms = ?, ended_at_ms = ? WHERE id = ?",
                                {std::int64_t{300'000'000'000'000}, std::int64_t{300'000'000'001'000}, farFuture});

    // Stopped but never finished: not yet annotatable.
    record(*store, finalizing, kStart + 7'200'000, kStart + 7'260'000, "Still being cleaned up, zanzibar.\n",
           std::nullopt, /*finish=*/false);
    store.reset();

    std::cout << tavro::platform::writeJSON(Json{
                     {"open_ended", openEnded},
                     {"backwards", backwards},
                     {"pre_epoch", preEpoch},
                     {"far_future", farFuture},
                     {"finalizing", finalizing},
                     {"png_attachment", png},
                     {"binary_attachment", binary},
                     {"missing_attachment", missing},
                 })
              << "\n";
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "tavro-e2e-unusual-rows: " << error.what() << "\n";
    return 1;
  }
}
