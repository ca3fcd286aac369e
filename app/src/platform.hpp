// What differs between operating systems, kept in one place.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// -- Child processes

// A started child process. Destroying the handle kills a child that still
// runs.
class Child {
 public:
  struct Impl;
  explicit Child(std::unique_ptr<Impl> impl);
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();

  // Waits for the child to end and returns its exit code (128 + the signal
  // number when a signal ended it). Throws the system's error when waiting
  // fails. Safe to cancel.
  boost::asio::awaitable<int> wait();
  // Ends the child at once (SIGKILL). Throws the system's error.
  void kill();

 private:
  std::unique_ptr<Impl> impl_;
};

// Starts `program`, looked up on PATH, with `args`, directly (never through
// a shell). The child inherits standard input, output and error, the
// environment and the working directory, with default signal dispositions.
// Throws the system's error (e.g. "No such file or directory").
Child spawn_inheriting(const boost::asio::any_io_executor& ex, std::string_view program,
                       const std::vector<std::string>& args);

}  // namespace qor::platform
