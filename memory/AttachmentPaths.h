#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavro::memory {

// Where the sealed file of one attachment lives: the folder that holds the database file, then
// "Attachments", then a folder named by the conversation id, then a file named by the attachment
// id, followed by "." and the file name's extension when it has one.
//
// The conversation id and the file name come from stored data and the attachment id from a
// caller, so none of them may steer the path elsewhere: nothing is returned when the conversation
// id is empty, "." or "..", or holds "/" or NUL; when the attachment id is not a UUID in its
// 36-character form; or when the extension holds NUL. The result always lies directly inside
// the conversation's attachment folder. Pure; creates and touches nothing; thread-safe.
std::optional<std::filesystem::path> attachmentFilePath(const std::filesystem::path& databaseURL,
                                                        std::string_view conversationID,
                                                        std::string_view attachmentID, std::string_view filename);

// The folder of one conversation's attachments, with the same checks of the conversation id.
std::optional<std::filesystem::path> attachmentFolder(const std::filesystem::path& databaseURL,
                                                      std::string_view conversationID);

// The extension of a file name as path functions define it: the text after the last "." of the
// last path component (trailing "/" ignored); nothing when that component has no ".", starts
// with its only ".", or ends with ".". "report.final.pdf" gives "pdf"; "notes", ".profile" and
// "x.tar/readme" give nothing.
std::optional<std::string> filenameExtension(std::string_view filename);

}  // namespace tavro::memory
