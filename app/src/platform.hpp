// What differs between operating systems, kept in one place.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/readable_pipe.hpp>

#include <sys/types.h>

#include <csignal>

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

// Completes at the next Ctrl-C (SIGINT) or stop request (SIGTERM, which
// service managers and `kill` send). While it waits, neither ends the
// process; once it has completed (or been cancelled) the default handling is
// back. Throws an Error when the signal watch cannot be set up.
boost::asio::awaitable<void> wait_for_ctrl_c();

// A Ctrl-C watch that starts when it is made, so that a Ctrl-C that comes
// before the first wait is not lost. A stop request (SIGTERM) counts as
// Ctrl-C. While it lives, neither ends the process. Throws an Error when the signal watch cannot be set up.
class CtrlCWatch {
 public:
  explicit CtrlCWatch(const boost::asio::any_io_executor& ex);
  ~CtrlCWatch();
  CtrlCWatch(const CtrlCWatch&) = delete;
  CtrlCWatch& operator=(const CtrlCWatch&) = delete;
  // Completes at the first Ctrl-C or stop request since the watch was made.
  boost::asio::awaitable<void> wait();
  // Gives Ctrl-C and stop requests back to the system's default handling.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Passes stop requests (SIGTERM) on to a child, for a program whose life is
// its child's. Starts watching when it is made, so that none is lost before
// the child exists; while it lives, a stop request no longer ends us.
// Throws an Error when the signal watch cannot be set up.
class StopRequestRelay {
 public:
  explicit StopRequestRelay(const boost::asio::any_io_executor& ex);
  ~StopRequestRelay();
  StopRequestRelay(const StopRequestRelay&) = delete;
  StopRequestRelay& operator=(const StopRequestRelay&) = delete;
  // Passes every stop request on to `child` until cancelled; never ends by
  // itself. Safe to cancel.
  boost::asio::awaitable<void> pass_to(class Process& child);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Completes once the other end of `fd`, a pipe or a socket that we only
// read, has closed (a socket's peer has shut down its sending side), without
// reading anything: what waits in it stays there for whoever reads next. For
// any other kind of file (a regular file, a terminal, the null device) there
// is no such end to see, and it never completes. Safe to cancel. Throws an
// Error when the watch cannot be set up.
boost::asio::awaitable<void> wait_for_input_closed(int fd);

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

// The program that runs npm packages, found on PATH.
inline constexpr std::string_view kNpx = "npx";

// Where a child's standard input, output or error goes.
struct Stdio {
  enum Kind {
    inherit,     // ours
    null,        // the null device
    pipe,        // a pipe whose other end the Process holds
    descriptor,  // `fd`, which stays open (and ours) in this process
  };
  Kind kind = inherit;
  int fd = -1;
};

// How to start a child. It always gets an argument vector (never a shell),
// default dispositions for every signal, no blocked signal, no descriptor of
// ours beyond its standard three, and, unless `parent_death_signal` is 0,
// that signal once this process dies: the kernel sends it when the *thread*
// that started the child ends, so start children only from a thread that
// lives as long as the program (the event loop's or the main thread).
//
// With `keeper`, a small process of ours stands between us and the child,
// for a child that starts programs of its own (as npx does), which would
// otherwise outlive us: the parent-death signal reaches only the child
// itself. The keeper is a new run of this program (so any program that
// starts children this way must be able to run itself again), holding none
// of our memory. The keeper adopts whatever the child's tree leaves behind, and
// ends all of it, at any depth and in whatever process group, when this
// process ends (kill -9 included), when the child ends, and on kill() or
// stop(): first SIGTERM to the child (its group when it has one) and to each
// process left to the keeper, then, after `stop_grace`, SIGKILL to whatever
// is still there (at once for kill()). The keeper then ends with the child's
// exit status. `parent_death_signal` then tells the child of the keeper's
// end; the keeper stays in our process group.
struct LaunchOptions {
  std::vector<std::string> args{};  // after the program's own name
  // Its working directory; none: ours.
  std::optional<std::filesystem::path> cwd{};
  // Its whole environment as "NAME=value" entries; none: ours.
  std::optional<std::vector<std::string>> env{};
  // A process group of its own, led by the child: it may start children of
  // its own (as npx does), and signal() and kill() then reach all of them.
  bool own_group = false;
  Stdio in{}, out{}, err{};
  int parent_death_signal = SIGTERM;
  bool keeper = false;
  std::chrono::milliseconds stop_grace{1500};
};

// A started child. Destroying the handle of a child that has not been reaped
// kills it (its whole group when it has one, its whole tree when it has a
// keeper) and reaps it, which takes no time to speak of: a killed process
// ends at once. With a keeper, the handle's process is the keeper: pid() is
// its, and signals go through it to the child.
class Process {
 public:
  Process();
  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  ~Process();

  pid_t pid() const;
  // The parent's ends of the pipes asked for; each can be taken once, and
  // the caller owns it (-1 when there is none).
  int take_stdin();
  int take_stdout();
  int take_stderr();

  // The exit code once the child has ended (128 + the signal number when a
  // signal ended it); nothing while it runs. Does not wait, and leaves the
  // child unreaped: its group can still be signalled safely.
  std::optional<int> try_wait();
  // True once the child itself has ended, also when the question fails.
  bool exited();
  // Waits, blocking the calling thread, reaps the child and returns its
  // exit code. Throws Error with the system's text.
  int wait();
  // Waits on the coroutine's executor, with no thread of its own, reaps the
  // child and returns its exit code. Throws the system's error. Safe to
  // cancel.
  boost::asio::awaitable<int> async_wait();
  // The signal that ended the child, 0 when it exited or runs on.
  int end_signal() const;

  // Sends `sig` to the child, or to its whole group when it has one (also
  // after the child itself has ended). Does nothing once it has been reaped.
  // With a keeper, SIGKILL ends the child's whole tree.
  void signal(int sig) noexcept;
  // signal(SIGKILL).
  void kill() noexcept;
  // Asks the child to end, without waiting: with a keeper, its whole tree
  // gets SIGTERM, and SIGKILL once the keeper's grace is over (async_wait()
  // completes when all of it has ended); without, signal(SIGTERM).
  void stop() noexcept;
  // Kills the child (its whole group when it has one) and reaps it, as
  // destroying the handle does.
  void end() noexcept;

  struct Impl;

 private:
  explicit Process(std::unique_ptr<Impl> impl);
  friend Process launch(const std::filesystem::path&, const LaunchOptions&);
  std::unique_ptr<Impl> impl_;
};

// Starts `program` with `options`. A `program` without a "/" is looked up
// on PATH; one with a "/" is taken relative to our working directory. Throws
// Error with the system's text (e.g. "No such file or directory") when the
// program cannot be found or started, or when `cwd` cannot be entered.
Process launch(const std::filesystem::path& program, const LaunchOptions& options = {});

// -- Files

// The system's temporary directory.
std::filesystem::path temp_dir();

// Creates `path` as a new directory that only its owner can use (0700),
// creating missing parents first. Fails when anything exists at `path`
// already, a symbolic link included. Throws Error with the system's text.
void create_private_dir(const std::filesystem::path& path);

// Deletes `path` and everything below it, at any depth, without following
// symbolic links (a link is deleted, never what it points to). Failures are
// ignored.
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
