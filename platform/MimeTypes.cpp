/*
 * Maps file names to MIME types: pathExtension cuts the extension from the last path component,
 * and mimeTypeForExtension lowercases it and looks it up first in a fixed built-in table, then in
 * a table read from /etc/mime.types, falling back to application/octet-stream. Both tables are
 * function-local statics built on first use, which C++ makes thread-safe, and are only read
 * afterwards.
 */
#include "platform/MimeTypes.h"

#include <fstream>
#include <sstream>
#include <unordered_map>

namespace tavro::platform {

namespace {

constexpr std::string_view kDefaultType = "application/octet-stream";

std::string asciiLowercased(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Only ASCII A to Z change; every other byte, UTF-8 included, stays as it is, so the result
    // does not depend on the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The common types, so that their answers do not depend on which mime.types is installed.
const std::unordered_map<std::string, std::string>& builtInTypes() {
  // Keys are stored lowercase so they match the lowercased key that mimeTypeForExtension looks up.
  static const std::unordered_map<std::string, std::string> kTypes = {
      {"png", "image/png"},        {"jpg", "image/jpeg"},       {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},        {"webp", "image/webp"},      {"heic", "image/heic"},
      {"tif", "image/tiff"},       {"tiff", "image/tiff"},      {"bmp", "image/bmp"},
      {"svg", "image/svg+xml"},    {"txt", "text/plain"},       {"md", "text/markdown"},
      {"markdown", "text/markdown"}, {"csv", "text/csv"},       {"html", "text/html"},
      {"htm", "text/html"},        {"css", "text/css"},         {"js", "text/javascript"},
      {"json", "application/json"}, {"xml", "application/xml"}, {"pdf", "application/pdf"},
      {"zip", "application/zip"},  {"rtf", "text/rtf"},         {"mp3", "audio/mpeg"},
      {"m4a", "audio/mp4"},        {"wav", "audio/wav"},        {"mp4", "video/mp4"},
      {"mov", "video/quicktime"},
  };
  return kTypes;
}

std::unordered_map<std::string, std::string> readMimeTypesFile(const char* path) {
  std::unordered_map<std::string, std::string> types;
  // A missing or unreadable file leaves the stream failed, getline yields nothing, and the table
  // stays empty.
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line)) {
    // Text from "#" on is dropped; what remains is a type then whitespace-separated extensions,
    // e.g. "image/png png" maps "png", and a line with a type alone adds nothing.
    if (const auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    std::istringstream fields(line);
    std::string type;
    if (!(fields >> type)) continue;
    std::string extension;
    while (fields >> extension) types.emplace(asciiLowercased(extension), type);  // first one wins
  }
  return types;
}

const std::unordered_map<std::string, std::string>& systemTypes() {
  // Read once per process; an empty result from a missing file stays cached for the process's
  // lifetime.
  static const std::unordered_map<std::string, std::string> kTypes = readMimeTypesFile("/etc/mime.types");
  return kTypes;
}

}  // namespace

std::string pathExtension(std::string_view fileName) {
  while (!fileName.empty() && fileName.back() == '/') fileName.remove_suffix(1);
  if (const auto slash = fileName.rfind('/'); slash != std::string_view::npos) fileName.remove_prefix(slash + 1);
  const auto dot = fileName.rfind('.');
  // A dot at index 0 marks a hidden name without an extension; a trailing dot, as in "file.",
  // gives an empty substring.
  if (dot == std::string_view::npos || dot == 0) return {};
  return std::string(fileName.substr(dot + 1));
}

std::string mimeTypeForExtension(std::string_view extension) {
  if (extension.empty()) return std::string(kDefaultType);
  const std::string key = asciiLowercased(extension);
  // The built-in table is consulted first, so its answers override the system file.
  if (const auto it = builtInTypes().find(key); it != builtInTypes().end()) return it->second;
  if (const auto it = systemTypes().find(key); it != systemTypes().end()) return it->second;
  return std::string(kDefaultType);
}

}  // namespace tavro::platform
