// What differs between operating systems, kept in one place.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/readable_pipe.hpp>

#include <spawn.h>

#include <chrono>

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

// A Ctrl-C watch that starts when it is made, so that a Ctrl-C that comes
// before the first wait is not lost. While it lives, Ctrl-C no longer ends
// the process. Throws an Error when the signal watch cannot be set up.
class CtrlCWatch {
 public:
  explicit CtrlCWatch(const boost::asio::any_io_executor& ex);
  ~CtrlCWatch();
  CtrlCWatch(const CtrlCWatch&) = delete;
  CtrlCWatch& operator=(const CtrlCWatch&) = delete;
  // Completes at the first Ctrl-C since the watch was made.
  boost::asio::awaitable<void> wait();
  // Gives Ctrl-C back to the system's default handling.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Ends the process at once with `code`: flushes standard output, runs no
// destructors, stops no task.
[[noreturn]] void exit_now(int code);

// Hands memory that has been freed but is still held by the allocator back
// to the system.
void release_free_memory();

// -- Per-user application-data folders (Linux: the XDG base directories).
// Nothing when a folder cannot be determined; nothing is created.

// Roaming (settings) folder: $XDG_CONFIG_HOME, else $HOME/.config.
std::optional<std::filesystem::path> roaming_app_data_dir();
// Local (data) folder: $XDG_DATA_HOME, else $HOME/.local/share.
std::optional<std::filesystem::path> local_app_data_dir();

// -- Child processes

// The program that runs npm packages (npx.cmd on Windows).
inline constexpr std::string_view kNpx = "npx";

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

// A child started in a process group of its own (it may start children of
// its own, as npx does), with standard input from the null device and
// standard output and error piped to us. Destroying the handle ends the
// whole group at once, without waiting for it.
class GroupChild {
 public:
  struct Impl;
  explicit GroupChild(std::unique_ptr<Impl> impl);
  GroupChild(GroupChild&&) noexcept;
  GroupChild& operator=(GroupChild&&) noexcept;
  ~GroupChild();

  // The read ends of the child's standard output and error; each can be
  // taken once.
  boost::asio::readable_pipe take_stdout();
  boost::asio::readable_pipe take_stderr();
  // Asks, without waiting, whether the child itself has exited; true also
  // when the question fails.
  bool exited();
  // Ends every process of the group (SIGKILL); the child is reaped in the
  // background. Idempotent.
  void kill_group() noexcept;

 private:
  std::unique_ptr<Impl> impl_;
};

// posix_spawn attributes for a child in a process group of its own, with
// default signal dispositions and no signal blocked, so that a signal to
// the group reaches every process in it.
class GroupSpawnAttributes {
 public:
  GroupSpawnAttributes();
  ~GroupSpawnAttributes();
  GroupSpawnAttributes(const GroupSpawnAttributes&) = delete;
  GroupSpawnAttributes& operator=(const GroupSpawnAttributes&) = delete;
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// Starts `program` with `args` in `cwd` as described for GroupChild, with the
// environment inherited and default signal dispositions. A `program` without
// a "/" is looked up on PATH; one with a "/" is taken relative to our own
// working directory. Throws Error with the system's text.
GroupChild spawn_group_piped(const boost::asio::any_io_executor& ex, const std::filesystem::path& program,
                             const std::vector<std::string>& args, const std::filesystem::path& cwd);

// -- Files

// The system's temporary directory.
std::filesystem::path temp_dir();

// Creates `path` as a new directory that only its owner can use (0700),
// creating missing parents first. Fails when anything exists at `path`
// already, a symbolic link included. Throws Error with the system's text.
void create_private_dir(const std::filesystem::path& path);

// Deletes `path` and everything below it without following symbolic links
// (a link is deleted, never what it points to). Failures are ignored.
void remove_tree(const std::filesystem::path& path) noexcept;

// -- Sockets

// Raises the soft limit on open files to the hard limit, for a process that
// serves connections: a desktop session's usual soft limit of 1024 is soon
// reached by a few hundred idle clients, and every client is then stalled.
// A failure leaves the limit as it was.
void raise_open_file_limit() noexcept;

// Enables TCP keep-alive probes after `idle` without traffic.
void enable_tcp_keepalive(boost::asio::ip::tcp::socket& socket, std::chrono::seconds idle);

// True when `socket` is open with nothing waiting to be read: no byte and
// no end of stream. Looks without waiting and without taking anything.
bool nothing_to_read(boost::asio::ip::tcp::socket& socket);

}  // namespace qor::platform
