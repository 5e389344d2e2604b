/*
 * Tests how attachments named in a transcript are found, placed on disk and read back. Static
 * helpers are tested first. `attachmentFilename` finds the display name in the first exactly
 * formed `<attachment>` element for an id, and `attachmentFilePath` maps the ids and name to a
 * file inside the conversation's folder or refuses. The `AttachmentsTest` fixture then writes
 * sealed files into that layout and reads them through a read-only store. This checks decryption,
 * the order in which errors are reported, and that only regular files inside the folder are read.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "memory/AttachmentCipher.h"
#include "memory/AttachmentPaths.h"
#include "tests/memory/ReadsFixture.h"

namespace tavro::memory {
namespace {

namespace fs = std::filesystem;
using Reason = InvalidArgumentReason;

constexpr const char* kID = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kOtherID = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// Builds the one element form the parser accepts: `id` first, then `filename`, one space apart,
// self-closing, and with the name passed through already escaped.
std::string element(const std::string& id, const std::string& escapedName) {
  return "<attachment id=\"" + id + "\" filename=\"" + escapedName + "\"/>";
}

TEST(AttachmentTextTest, FilenameComesFromTheFirstExactElement) {
  const std::string id = kID;
  struct Case {
    const char* name;
    std::string transcript;
    std::optional<std::string> expected;
  };
  // The id match is exact and case-sensitive, and a malformed element is skipped rather than
  // ending the search. Entities are decoded with `&amp;` last, so "&amp;lt;" becomes the literal
  // "&lt;" and not "<".
  const std::vector<Case> cases{
      {"plain", "Here: " + element(id, "report.pdf") + " done", "report.pdf"},
      {"first of two", element(id, "one.txt") + element(id, "two.txt"), "one.txt"},
      {"entities, ampersand last", element(id, "a&amp;lt;b &quot;q&quot; &lt;&gt;"), "a&lt;b \"q\" <>"},
      {"empty name", element(id, ""), ""},
      {"multi-line name", element(id, "a\nb"), "a\nb"},
      {"other id", element(kOtherID, "x.txt"), std::nullopt},
      {"id in other case", element("0F8FAD5B-D9CB-469F-A165-70867728950E", "x.txt"), std::nullopt},
      {"attributes reversed", "<attachment filename=\"x.txt\" id=\"" + id + "\"/>", std::nullopt},
      {"other spacing", "<attachment id=\"" + id + "\"  filename=\"x.txt\"/>", std::nullopt},
      {"not self-closing", "<attachment id=\"" + id + "\" filename=\"x.txt\">", std::nullopt},
      {"broken element, then a whole one",
       "<attachment id=\"" + id + "\" filename=\"x\" y\"/>" + element(id, "z.txt"), "z.txt"},
      {"unterminated", "<attachment id=\"" + id + "\" filename=\"x.txt", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ConversationStore::attachmentFilename(id, c.transcript), c.expected) << c.name;
}

// The folder is the database's parent directory plus "Attachments" plus the conversation id.
TEST(AttachmentTextTest, PathsStayInsideTheConversationsFolder) {
  const fs::path database = "/home/u/.local/share/Tavro/conversations.sqlite3";
  const fs::path folder = "/home/u/.local/share/Tavro/Attachments/conv-1";
  struct Case {
    std::string conversationID, attachmentID, filename;
    std::optional<fs::path> expected;
  };
  // The file name is the attachment id plus the extension of the name's final component, and the
  // extension's case is kept. "README", ".profile", "trailing." and "x.tar/readme" give no
  // extension, and a path-like name contributes only ".sh". A NUL byte, an empty, ".", ".." or
  // slash-bearing conversation id, or an attachment id with path parts gives nullopt.
  const std::vector<Case> cases{
      {"conv-1", kID, "report.final.pdf", folder / (std::string(kID) + ".pdf")},
      {"conv-1", kID, "README", folder / kID},
      {"conv-1", kID, ".profile", folder / kID},
      {"conv-1", kID, "trailing.", folder / kID},
      {"conv-1", kID, "x.tar/readme", folder / kID},
      {"conv-1", kID, "../../../etc/passwd.d/x.sh", folder / (std::string(kID) + ".sh")},
      {"conv-1", kID, "dir.x/", folder / (std::string(kID) + ".x")},
      {"conv-1", "0F8FAD5B-D9CB-469F-A165-70867728950E", "a.png",
       folder / "0F8FAD5B-D9CB-469F-A165-70867728950E.png"},
      {"conv-1", kID, std::string("a.p\0df", 6), std::nullopt},
      {"conv-1", "../../escape", "a.png", std::nullopt},
      {"", kID, "a.png", std::nullopt},
      {".", kID, "a.png", std::nullopt},
      {"..", kID, "a.png", std::nullopt},
      {"../conv-1", kID, "a.png", std::nullopt},
      {"a/b", kID, "a.png", std::nullopt},
      {std::string("conv\0x", 6), kID, "a.png", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(attachmentFilePath(database, c.conversationID, c.attachmentID, c.filename), c.expected)
        << c.conversationID << " " << c.filename;
  }
}

class AttachmentsTest : public test::ReadsFixture {
 protected:
  // Mirrors the layout `attachmentFilePath` expects, so the files placed here are where the reader
  // looks.
  fs::path folderOf(const std::string& conversationID) {
    return databasePath().parent_path() / "Attachments" / conversationID;
  }
  // Creates the folder if needed and writes the bytes in binary mode, with no sealing, so tests
  // can plant plaintext or damaged files.
  fs::path place(const std::string& conversationID, const std::string& fileName, const std::string& bytes) {
    fs::create_directories(folderOf(conversationID));
    const fs::path path = folderOf(conversationID) / fileName;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // Seals with the fixture writer's sealer, so the reader's key opens the result; files sealed
  // with any other key fail.
  std::string sealed(const std::string& plaintext) { return writer_->attachmentSealer().seal(plaintext); }
};

TEST_F(AttachmentsTest, ReadsAndDecryptsTheStoredFile) {
  const std::string upper = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  // The stored file "…PDF" keeps the uppercase extension taken from "plan.final.PDF", and the
  // uppercase id's element has no extension, so its file is named by the id alone.
  add({.id = "conv", .body = "See " + element(kID, "Q3 &amp; plan.final.PDF") + " and " + element(upper, "notes")});
  // A conversation still recording has an empty body. Its attachment element exists only in a live
  // line, and the reader must still find it there.
  const std::int64_t recording = add({.id = "rec", .endedAtMS = std::nullopt, .status = "recording", .body = "",
                                      .indexed = false});
  addLiveLine(recording, 1, "shared " + element(kOtherID, "live.txt"));
  // The 11-byte length constructor keeps the embedded NUL, so the test also checks that binary
  // data comes back whole.
  place("conv", std::string(kID) + ".PDF", sealed(std::string("%PDF\0binary", 11)));
  place("conv", upper, sealed(""));
  place("rec", std::string(kOtherID) + ".txt", sealed("live bytes"));
  const auto reader = openStore(true);

  // The returned filename is the entity-decoded one: "&amp;" becomes "&".
  EXPECT_EQ(reader->attachment("conv", kID), (ConversationAttachment{.conversationID = "conv",
                                                                    .id = kID,
                                                                    .filename = "Q3 & plan.final.PDF",
                                                                    .data = std::string("%PDF\0binary", 11)}));
  const ConversationAttachment noExtension = reader->attachment("conv", upper);
  EXPECT_EQ(noExtension.id, upper);
  EXPECT_EQ(noExtension.filename, "notes");
  EXPECT_EQ(noExtension.data, "");
  EXPECT_EQ(reader->attachment("rec", kOtherID).data, "live bytes");
}

TEST_F(AttachmentsTest, RefusesWhatCannotBeDelivered) {
  const std::string missingID = "11111111-2222-3333-4444-555555555555";
  const std::string tamperedID = "21111111-2222-3333-4444-555555555555";
  const std::string plainID = "31111111-2222-3333-4444-555555555555";
  const std::string shortID = "41111111-2222-3333-4444-555555555555";
  const std::string foreignKeyID = "51111111-2222-3333-4444-555555555555";
  // Each id maps to one fault: an invalid id, no file, a damaged file, an unsealed file, a
  // truncated file, and a file sealed with a different key.
  add({.id = "conv",
       .body = element("not-a-uuid", "x.txt") + element(missingID, "gone.txt") + element(tamperedID, "t.bin") +
               element(plainID, "p.txt") + element(shortID, "s") + element(foreignKeyID, "k")});
  add({.id = "other", .body = element(kID, "theirs.txt")});
  place("other", std::string(kID) + ".txt", sealed("theirs"));
  std::string tampered = sealed("secret");
  // For the 6-byte "secret", the ciphertext is bytes 21 to 26, so offset 25 damages the ciphertext
  // itself.
  tampered[25] ^= 0x01;
  place("conv", tamperedID + ".bin", tampered);
  place("conv", plainID + ".txt", "plain text");
  // Magic plus 10 bytes is 19 bytes, below the 37-byte minimum, so the cipher reports a size
  // error.
  place("conv", shortID, std::string(AttachmentCipher::magic) + "0123456789");
  place("conv", foreignKeyID, AttachmentCipher::seal("k", std::string(32, 'k')));
  const auto reader = openStore(true);

  // Both an id that is not a UUID and a UUID with no element in this conversation give this same
  // error.
  const auto unknown = invalid(Reason::unknownAttachmentID,
                               "attachment_id must be the id of an <attachment> element in this conversation's "
                               "transcript.");
  const auto undecryptable = ConversationStoreError::unavailable("The attachment's stored file could not be decrypted.");
  struct Case {
    const char* name;
    std::string conversationID, attachmentID;
    ConversationStoreError expected;
  };
  // A missing conversation is reported before the id is checked. All three cipher failures
  // (damage, short file, wrong key) collapse into one "could not be decrypted" error, while a file
  // without the magic gets the separate "not encrypted" error.
  const std::vector<Case> cases{
      {"missing conversation first", "nobody", "not-a-uuid", ConversationStoreError::conversationNotFound()},
      {"not a UUID though an element has it", "conv", "not-a-uuid", unknown},
      {"no element", "conv", kOtherID, unknown},
      {"element of another conversation", "conv", kID, unknown},
      {"file missing", "conv", missingID, ConversationStoreError::unavailable("The attachment's stored file is missing.")},
      {"tampered", "conv", tamperedID, undecryptable},
      {"too short", "conv", shortID, undecryptable},
      {"sealed with another key", "conv", foreignKeyID, undecryptable},
      {"plaintext", "conv", plainID, ConversationStoreError::unavailable("The attachment is not encrypted.")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectStoreError([&] { reader->attachment(c.conversationID, c.attachmentID); }, c.expected);
  }
}

TEST_F(AttachmentsTest, OnlyARegularFileInsideTheConversationsFolderIsRead) {
  const std::string fifoID = "61111111-2222-3333-4444-555555555555";
  const std::string linkID = "71111111-2222-3333-4444-555555555555";
  const std::string folderID = "81111111-2222-3333-4444-555555555555";
  add({.id = "conv", .body = element(fifoID, "pipe.bin") + element(linkID, "l.txt") + element(folderID, "d")});
  // This conversation id contains "..", which `attachmentFilePath` refuses, so no file under it
  // may be read.
  add({.id = "../escape", .body = element(kID, "x.txt")});
  fs::create_directories(folderOf("conv"));
  // A FIFO would block an ordinary open until a writer came, and a device could stream forever.
  ASSERT_EQ(::mkfifo((folderOf("conv") / (fifoID + ".bin")).c_str(), 0600), 0);
  // The symlink's target is a valid sealed file in the same folder, so the refusal below rests on
  // the link itself and not on its contents.
  const fs::path elsewhere = place("conv", "elsewhere.txt", sealed("linked"));
  fs::create_symlink(elsewhere, folderOf("conv") / (linkID + ".txt"));
  // A directory named by the id, with no extension because its element's name "d" has none.
  fs::create_directories(folderOf("conv") / folderID);
  // Where the escaping id would lead: Attachments/../escape/<id>.txt.
  place("../escape", std::string(kID) + ".txt", sealed("must not be read"));
  const auto reader = openStore(true);

  // FIFO, symlink, directory and escaping id all give this one error, not the "missing" or
  // "decrypt" errors.
  const auto unreadable = ConversationStoreError::unavailable("The attachment's stored file could not be read.");
  for (const auto& [conversationID, attachmentID] : std::vector<std::pair<std::string, std::string>>{
           {"conv", fifoID}, {"conv", linkID}, {"conv", folderID}, {"../escape", kID}}) {
    SCOPED_TRACE(conversationID + " " + attachmentID);
    expectStoreError([&] { reader->attachment(conversationID, attachmentID); }, unreadable);
  }
}

}  // namespace
}  // namespace tavro::memory
