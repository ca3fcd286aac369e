// What differs between operating systems, kept in one place.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>

namespace qor::platform {

// Process-wide settings made once at start-up, before anything else runs:
// a write to a closed pipe or socket fails with an error instead of killing
// the process. (Children started with an argument vector should restore the
// default SIGPIPE disposition; an ignored signal survives exec.)
void init_process();

// True when standard error is a terminal.
bool stderr_is_terminal();

// Completes at the next Ctrl-C (SIGINT). While it waits, Ctrl-C no longer
// ends the process; once it has completed (or been cancelled) the default
// handling is back. Throws an Error when the signal watch cannot be set up.
boost::asio::awaitable<void> wait_for_ctrl_c();

// Ends the process at once with `code`: flushes standard output, runs no
// destructors, stops no task.
[[noreturn]] void exit_now(int code);

// -- Per-user application-data folders (Linux: the XDG base directories).
// Nothing when a folder cannot be determined; nothing is created.

// Roaming (settings) folder: $XDG_CONFIG_HOME, else $HOME/.config.
std::optional<std::filesystem::path> roaming_app_data_dir();
// Local (data) folder: $XDG_DATA_HOME, else $HOME/.local/share.
std::optional<std::filesystem::path> local_app_data_dir();

}  // namespace qor::platform
