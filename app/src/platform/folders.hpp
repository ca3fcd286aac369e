// Folders: the per-user application-data folders, the temporary folder, and
// private folders of our own.
#pragma once

#include <filesystem>
#include <optional>

namespace qor::platform {

// -- Per-user application-data folders (Linux: the XDG base directories).
// Nothing when a folder cannot be determined; nothing is created.

// Roaming (settings) folder: $XDG_CONFIG_HOME, else $HOME/.config.
std::optional<std::filesystem::path> roaming_app_data_dir();
// Local (data) folder: $XDG_DATA_HOME, else $HOME/.local/share.
std::optional<std::filesystem::path> local_app_data_dir();

// -- Temporary and private folders

// The system's temporary directory.
std::filesystem::path temp_dir();

// Creates `path` as a new directory that only its owner can use (0700),
// creating missing parents first. Fails when anything exists at `path`
// already, a symbolic link included. Throws Error with the system's text.
void create_private_dir(const std::filesystem::path& path);

}  // namespace qor::platform
