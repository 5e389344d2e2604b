#pragma once

#include <filesystem>

namespace tavro::platform {

// Every path here honours HOME and the XDG_* variables, so tests can run in a temporary home.
// An XDG variable counts only when it is set, non-empty and absolute. Nothing here creates a folder.

// $HOME when set and non-empty, else the password database's entry for the current user.
// Throws FileSystemError when neither gives a home folder.
std::filesystem::path homeDirectory();

// The Application Support folder: $XDG_DATA_HOME, else $HOME/.local/share.
std::filesystem::path applicationSupportDirectory();

// $XDG_STATE_HOME, else $HOME/.local/state.
std::filesystem::path stateDirectory();

// $XDG_CONFIG_HOME, else $HOME/.config.
std::filesystem::path configDirectory();

// The activity-log folder: $TAVRO_DIAGNOSTICS_DIR when set and non-empty, else
// stateDirectory()/Tavro/logs.
std::filesystem::path diagnosticsDirectory();

}  // namespace tavro::platform
