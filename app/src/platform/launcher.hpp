// Child processes: started with an argument vector, never through a shell,
// and ended with us.
#pragma once

#include <boost/asio/awaitable.hpp>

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

}  // namespace qor::platform
