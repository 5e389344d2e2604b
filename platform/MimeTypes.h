#pragma once

#include <string>
#include <string_view>

namespace tavro::platform {

// The Linux stand-in for the system type registry.

// The extension of the last path component: the text after its last ".", or empty when it has
// no "." or when its only "." is its first character (".bashrc"). "a.tar.gz" gives "gz",
// "dir.x/file" gives "". Never fails.
std::string pathExtension(std::string_view fileName);

// The MIME type of a file-name extension (without the dot), compared case-insensitively: a small
// built-in table of common types first, then /etc/mime.types (parsed once per process, the first
// entry naming an extension wins), else "application/octet-stream" (also for an empty extension
// or an unreadable mime.types). Never fails; thread-safe.
std::string mimeTypeForExtension(std::string_view extension);

}  // namespace tavro::platform
