// tavro-sample-data: builds a realistic conversation database in the home given by the
// environment (HOME, XDG_DATA_HOME, XDG_STATE_HOME), driving the store exactly as the desktop app
// does: start, live lines, stop, meeting metadata, finish or fail, recovery of interrupted
// recordings, then agent notes, speaker names, the word-boosting list and a few sealed
// attachments. For tests, benchmarks and demos; never point it at a real home.

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "bench/SampleText.h"
#include "memory/AttachmentCipher.h"
#include "memory/AttachmentPaths.h"
#include "memory/ConversationStore.h"
#include "platform/Files.h"
#include "platform/TimeFormat.h"

namespace {

using tavro::bench::SampleText;
using tavro::memory::AgentNoteKind;
using tavro::memory::ConversationMeetingMetadata;
using tavro::memory::ConversationStore;
using tavro::memory::TimePoint;

constexpr int kUsageStatus = 64;
constexpr double kDayMS = 86'400'000.0;

struct Options {
  std::size_t conversations = 1000;
  double days = 365;
  std::size_t words = 600;                // average transcript length
  std::vector<std::string> languages = {"en", "en", "en", "de", "fr", "es", "ru", "el", "ja"};
  double notesFraction = 0.3;
  std::size_t liveLines = 8;              // per conversation; 0 stops with the final text only
  double speakerNamesFraction = 0.4;
  std::size_t attachments = 3;
  std::uint64_t seed = 42;
  bool append = false;
};

const char* const kUsage =
    "usage: tavro-sample-data [--conversations N] [--days D] [--words W] [--languages en,de,...]\n"
    "                         [--notes-fraction F] [--live-lines L] [--speaker-names-fraction F]\n"
    "                         [--attachments K] [--seed S] [--append]\n"
    "Builds conversations.sqlite3 under $XDG_DATA_HOME (else $HOME/.local/share)/Tavro.\n"
    "Languages repeat to weigh the mix (en,en,de). Refuses an existing database unless --append.\n";

[[noreturn]] void usage(const std::string& problem) {
  if (!problem.empty()) std::cerr << "tavro-sample-data: " << problem << "\n";
  std::cerr << kUsage;
  std::exit(kUsageStatus);
}

double number(std::string_view name, const std::string& text, double minimum, double maximum) {
  char* end = nullptr;
  double value = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || !(value >= minimum && value <= maximum)) {
    usage(std::string(name) + " needs a number from " + std::to_string(minimum) + " to " + std::to_string(maximum));
  }
  return value;
}

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (name == "--help" || name == "-h") usage("");
    if (name == "--append") {
      options.append = true;
      continue;
    }
    static const std::vector<std::string> kValued = {
        "--conversations", "--days",        "--words", "--languages", "--notes-fraction", "--live-lines",
        "--speaker-names-fraction", "--attachments", "--seed"};
    if (std::find(kValued.begin(), kValued.end(), name) == kValued.end()) usage("unknown option " + name);
    if (i + 1 >= argc) usage(name + " needs a value");
    const std::string value = argv[++i];
    if (name == "--conversations") {
      options.conversations = static_cast<std::size_t>(number(name, value, 0, 10'000'000));
    } else if (name == "--days") {
      options.days = number(name, value, 0.001, 36'500);
    } else if (name == "--words") {
      options.words = static_cast<std::size_t>(number(name, value, 0, 200'000));
    } else if (name == "--languages") {
      options.languages.clear();
      std::stringstream list(value);
      for (std::string code; std::getline(list, code, ',');) {
        if (!SampleText::knows(code)) usage("unknown language " + code);
        options.languages.push_back(code);
      }
      if (options.languages.empty()) usage("--languages needs at least one language");
    } else if (name == "--notes-fraction") {
      options.notesFraction = number(name, value, 0, 1);
    } else if (name == "--live-lines") {
      options.liveLines = static_cast<std::size_t>(number(name, value, 0, 10'000));
    } else if (name == "--speaker-names-fraction") {
      options.speakerNamesFraction = number(name, value, 0, 1);
    } else if (name == "--attachments") {
      options.attachments = static_cast<std::size_t>(number(name, value, 0, 10'000));
    } else {  // --seed
      options.seed = static_cast<std::uint64_t>(number(name, value, 0, 9e15));
    }
  }
  return options;
}

// Ids shaped like the app's (UUID text), but reproducible for a seed.
std::string conversationID(std::mt19937_64& random) {
  static const char* const hex = "0123456789ABCDEF";
  std::string id;
  for (int i = 0; i < 32; ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) id += '-';
    std::uint64_t nibble = random() & 0xF;
    if (i == 12) nibble = 4;
    if (i == 16) nibble = 8 | (nibble & 3);
    id += hex[nibble];
  }
  return id;
}

// Cuts `text` into `count` live lines at word boundaries; their concatenation is `text`.
std::vector<std::string> liveLines(const std::string& text, std::size_t count) {
  std::vector<std::string> lines;
  if (count == 0 || text.empty()) return lines;
  std::size_t start = 0;
  for (std::size_t i = 1; i <= count && start < text.size(); ++i) {
    std::size_t end = i == count ? text.size() : text.size() * i / count;
    while (end < text.size() && text[end] != ' ' && text[end] != '\n') ++end;
    if (end < text.size()) ++end;  // the blank or line feed travels with its line
    if (end > start) lines.push_back(text.substr(start, end - start));
    start = end;
  }
  if (start < text.size()) lines.back() += text.substr(start);
  return lines;
}

// Escapes a file name for the `filename` attribute of an attachment element.
std::string escapedAttribute(std::string_view text) {
  std::string escaped;
  for (char c : text) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '"': escaped += "&quot;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      default: escaped += c;
    }
  }
  return escaped;
}

// Seals `contents` beside the database where the attachment reader looks for it.
void writeAttachment(ConversationStore& store, const std::string& conversation, const std::string& attachmentID,
                     const std::string& filename, const std::string& contents) {
  std::optional<std::filesystem::path> path =
      tavro::memory::attachmentFilePath(store.databaseURL(), conversation, attachmentID, filename);
  if (!path) throw std::runtime_error("no attachment path for " + filename);
  tavro::platform::createDirectories(path->parent_path(), 0700);
  tavro::platform::FileDescriptor file =
      tavro::platform::openFile(*path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  tavro::platform::writeAll(file.get(), store.attachmentSealer().seal(contents), *path);
}

struct Totals {
  std::size_t ready = 0, degraded = 0, interrupted = 0, recording = 0, withNotes = 0, withNames = 0,
              attachments = 0, words = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  std::mt19937_64 random(options.seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const auto chance = [&](double p) { return unit(random) < p; };

  try {
    const std::filesystem::path database = ConversationStore::defaultDatabaseURL();
    if (!options.append && std::filesystem::exists(database)) {
      std::cerr << "tavro-sample-data: " << database << " exists; pass --append to add to it\n";
      return 1;
    }
    const auto began = std::chrono::steady_clock::now();
    // One store for the whole run. The data is made up, so losing the last commits to a power cut
    // costs nothing: skipping the fsync of every commit is what makes large runs take minutes.
    auto store = ConversationStore::open(std::nullopt, false);
    store->connection().execute("PRAGMA synchronous = OFF");
    // Appending runs draw other ids (and texts) than the run that made the file.
    const auto existing = *store->connection().query("SELECT COUNT(*) AS n FROM conversations").front().at("n").asInteger();
    if (existing > 0) {
      std::seed_seq mixed{options.seed, static_cast<std::uint64_t>(existing)};
      random.seed(mixed);
    }

    const double now = tavro::platform::nowMilliseconds();
    const double spanMS = options.days * kDayMS;
    std::vector<double> starts(options.conversations);
    for (double& start : starts) start = std::round(now - spanMS + unit(random) * spanMS);
    std::sort(starts.begin(), starts.end());

    // Conversations that get an attachment, spread over the run.
    std::map<std::size_t, std::size_t> attachmentAt;
    for (std::size_t k = 0; k < options.attachments && options.conversations > 0; ++k) {
      attachmentAt[(k * 2 + 1) * options.conversations / (2 * options.attachments)] = k;
    }
    const std::vector<std::string> audioModes = {"microphone", "system_audio", "microphone_and_system_audio"};
    const std::vector<std::string> attachmentNames = {"agenda.txt", "Q3 budget & \"plan\".csv", "whiteboard.png",
                                                      "notes.final.md", "README"};
    // The newest conversation stays recording, as if the app were recording right now.
    const bool keepOneRecording = options.conversations >= 10;
    Totals totals;
    std::vector<std::string> created;
    // Started only after the recovery pass below, which would otherwise interrupt it.
    std::optional<std::pair<std::string, std::vector<std::string>>> openRecording;
    TimePoint openRecordingStart = 0;
    std::vector<std::string> openRecordingWords;
    std::string openRecordingMode;

    for (std::size_t i = 0; i < options.conversations; ++i) {
      const std::string language = options.languages[random() % options.languages.size()];
      SampleText text(language, random);
      const std::string id = conversationID(random);
      const std::size_t words =
          options.words == 0 ? 0
                             : std::max<std::size_t>(1, std::uniform_int_distribution<std::size_t>(
                                                            options.words / 3, options.words * 5 / 3)(random));
      std::string body = text.transcript(words);
      totals.words += words;
      if (auto found = attachmentAt.find(i); found != attachmentAt.end()) {
        const std::string attachmentID = conversationID(random);
        const std::string& filename = attachmentNames[found->second % attachmentNames.size()];
        body += "<attachment id=\"" + attachmentID + "\" filename=\"" + escapedAttribute(filename) + "\"/>\n";
        writeAttachment(*store, id, attachmentID, filename,
                        "Sample attachment " + std::to_string(found->second + 1) + " of " + id + "\n" +
                            text.sentence(40) + "\n");
        ++totals.attachments;
      }

      const TimePoint startedAt = starts[i];
      // About 150 spoken words a minute, at least a few seconds.
      const TimePoint endedAt = startedAt + std::max<double>(5'000, std::round(words * 400.0));
      const std::string& audioMode = audioModes[random() % audioModes.size()];
      const std::vector<std::string> boosted = text.boostedWords(random() % 3);
      if (keepOneRecording && i + 1 == options.conversations) {
        openRecording.emplace(id, liveLines(body, std::max<std::size_t>(options.liveLines, 1)));
        openRecordingStart = startedAt;
        openRecordingWords = boosted;
        openRecordingMode = audioMode;
        continue;
      }
      store->startConversation(id, startedAt, audioMode, boosted);
      created.push_back(id);

      const bool interruptedWhileRecording = chance(0.005);
      const bool interruptedWhileFinalizing = !interruptedWhileRecording && chance(0.005);

      // The live lines arrive a few at a time; the last few are still pending when recording stops.
      std::vector<std::string> lines = liveLines(body, options.liveLines);
      std::vector<std::string> pending;
      const std::size_t saved = interruptedWhileRecording ? lines.size() : lines.size() * 3 / 4;
      for (std::size_t from = 0; from < saved; from += 4) {
        std::vector<std::string> batch(lines.begin() + from, lines.begin() + std::min(saved, from + 4));
        store->appendLiveLines(id, batch, startedAt + (endedAt - startedAt) * (from + 1) / (lines.size() + 1));
      }
      pending.assign(lines.begin() + saved, lines.end());
      if (interruptedWhileRecording) continue;

      // Without live lines the final transcript is handed over at stop; with them the app stops
      // with the live text and replaces it once the final pass is done.
      store->markFinalizing(id, endedAt, options.liveLines == 0 ? body : std::string(), pending);
      if (chance(0.3)) {
        ConversationMeetingMetadata metadata{
            .detectedNearEndSpeakerCount = 1,
            .detectedFarEndSpeakerCount = static_cast<std::int64_t>(1 + random() % 4),
            .manualNotes = chance(0.3) ? std::vector<std::string>{text.sentence(8)} : std::vector<std::string>{},
            .manualTypos = {},
            .speakerNames = {}};
        store->writeMeetingMetadata(id, metadata);
      }
      if (options.liveLines > 0) store->writeFinalBody(id, body, endedAt + 2'000);
      if (interruptedWhileFinalizing) continue;
      const bool failed = chance(0.02);
      store->finishConversation(id, failed ? std::optional<std::string>("transcription_incomplete") : std::nullopt,
                                endedAt + 3'000);
      ++(failed ? totals.degraded : totals.ready);
    }

    // The app's start-up pass after a crash, then the recording that is running right now.
    totals.interrupted = static_cast<std::size_t>(store->recoverInterrupted(now));
    if (openRecording) {
      const auto& [id, lines] = *openRecording;
      store->startConversation(id, openRecordingStart, openRecordingMode, openRecordingWords);
      for (std::size_t from = 0; from < lines.size(); from += 4) {
        std::vector<std::string> batch(lines.begin() + from, lines.begin() + std::min(lines.size(), from + 4));
        store->appendLiveLines(id, batch, openRecordingStart + 1'000.0 * (from + 1));
      }
      ++totals.recording;
    }

    // Agents' writes on the stopped conversations of this run.
    const std::vector<AgentNoteKind> kinds = {AgentNoteKind::summary, AgentNoteKind::decision,
                                              AgentNoteKind::actionItem, AgentNoteKind::question};
    for (const std::string& id : created) {
      std::optional<tavro::memory::ConversationTiming> timing = store->timing(id);
      if (!timing || !tavro::memory::isStopped(timing->status)) continue;
      SampleText text(options.languages[random() % options.languages.size()], random);
      const std::optional<std::string> client =
          chance(0.5) ? std::optional<std::string>("Claude Code 2.1.3") : std::optional<std::string>("Codex 0.5.0");
      if (chance(options.notesFraction)) {
        store->addAgentNotes(id, {text.sentence(10)}, AgentNoteKind::summary, client);
        std::vector<std::string> more;
        for (std::size_t n = random() % 3; n > 0; --n) more.push_back(text.sentence(6));
        if (!more.empty()) store->addAgentNotes(id, more, kinds[random() % kinds.size()], client);
        ++totals.withNotes;
      }
      if (chance(options.speakerNamesFraction)) {
        store->setSpeakerNames(id, text.speakerNames(2 + random() % 3), client);
        ++totals.withNames;
      }
    }
    if (options.conversations > 0) {
      SampleText text(options.languages.front(), random);
      store->setBoostedPhrases(text.boostedWords(3), "Claude Code 2.1.3");
      store->setBoostedPhrases(text.boostedWords(5), "Codex 0.5.0");
    }
    store->connection().execute("PRAGMA wal_checkpoint(TRUNCATE)");
    store.reset();

    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    std::printf(
        "database: %s\nconversations: %zu (ready %zu, degraded %zu, interrupted %zu, recording %zu)\n"
        "words: %zu\nwith agent notes: %zu\nwith speaker names: %zu\nattachments: %zu\nseconds: %.2f\n",
        database.c_str(), options.conversations, totals.ready, totals.degraded, totals.interrupted, totals.recording,
        totals.words, totals.withNotes, totals.withNames, totals.attachments, seconds);
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "tavro-sample-data: " << error.what() << "\n";
    return 1;
  }
}
