/*
 * Checks that pathExtension takes the extension from the last path component only. It also checks
 * that mimeTypeForExtension maps that extension to a MIME type, ignoring case. Common types
 * resolve without any system file, less common ones need /etc/mime.types, and anything unknown,
 * including the empty extension, gives application/octet-stream.
 */
#include "platform/MimeTypes.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace tavro::platform {
namespace {

TEST(MimeTypesTest, ExtensionIsTakenFromTheLastComponentOnly) {
  const struct {
    const char* name;
    const char* extension;
  } cases[] = {
      {"scan.png", "png"}, {"a.tar.gz", "gz"},  {"README", ""},         {".bashrc", ""},
      {"..hidden", "hidden"}, {".config.json", "json"}, {"trailing.", ""}, {"dir.x/file", ""},
      {"dir.x/file.TXT", "TXT"}, {"", ""},      {"notes.md/", "md"},    {"caf\xC3\xA9.j\xC3\xA9", "j\xC3\xA9"},
  };
  // A single leading dot marks a hidden name with no extension, yet "..hidden" gives "hidden". A
  // trailing dot gives none, a trailing slash is ignored, dots in folder names never count, and
  // case and non-ASCII bytes are kept.
  for (const auto& c : cases) {
    EXPECT_EQ(pathExtension(c.name), c.extension) << c.name;
  }
}

TEST(MimeTypesTest, KnownExtensionsMapCaseInsensitivelyAndTheRestIsOctetStream) {
  const struct {
    const char* extension;
    const char* type;
  } cases[] = {
      {"png", "image/png"},      {"PNG", "image/png"},         {"Jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},    {"gif", "image/gif"},         {"webp", "image/webp"},
      {"svg", "image/svg+xml"},  {"txt", "text/plain"},        {"md", "text/markdown"},
      {"json", "application/json"}, {"pdf", "application/pdf"}, {"", "application/octet-stream"},
      {"bin-unknown-ext", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mimeTypeForExtension(c.extension), c.type) << c.extension;
  }
}

TEST(MimeTypesTest, LessCommonTypesComeFromTheSystemTable) {
  // Skipped where the system table is absent; "ODT" shows that lookups in that table ignore case
  // as well.
  if (!std::filesystem::exists("/etc/mime.types")) GTEST_SKIP() << "no /etc/mime.types (Debian media-types)";
  EXPECT_EQ(mimeTypeForExtension("epub"), "application/epub+zip");
  EXPECT_EQ(mimeTypeForExtension("ODT"), "application/vnd.oasis.opendocument.text");
  EXPECT_EQ(mimeTypeForExtension("flac"), "audio/flac");
}

}  // namespace
}  // namespace tavro::platform
