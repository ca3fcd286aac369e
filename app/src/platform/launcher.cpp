#include "launcher.hpp"

#include "error.hpp"
#include "race.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace net = boost::asio;

namespace qor::platform {

namespace {

[[noreturn]] void throw_errno(int err) { throw Error(std::strerror(err)); }

// The file to execute for `program`: with a "/" relative to our working
// directory, else the first executable match on PATH.
std::filesystem::path resolve_program(const std::filesystem::path& program) {
  const auto& text = program.native();
  if (text.find('/') != std::string::npos) return std::filesystem::absolute(program);
  if (!text.empty()) {
    const char* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    for (;;) {
      auto colon = dirs.find(':');
      std::string dir(dirs.substr(0, colon));
      auto candidate = (dir.empty() ? std::filesystem::current_path() : std::filesystem::path(dir)) / program;
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
        return candidate;
      if (colon == std::string_view::npos) break;
      dirs.remove_prefix(colon + 1);
    }
  }
  throw_errno(ENOENT);
}

// A descriptor closed when it goes.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int release() { return std::exchange(fd, -1); }
};

// The two ends of a new pipe, neither inherited across exec.
void open_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw_errno(errno);
  read_end.fd = fds[0];
  write_end.fd = fds[1];
}

// Everything the child needs between fork and exec, prepared beforehand.
struct ChildSetup {
  const char* exe;
  char* const* argv;
  char* const* envp;
  const char* cwd;  // null: ours
  bool own_group;
  int death_signal;
  int stdio[3];  // what becomes its standard input, output and error; -1: ours
  int report;    // where an error number goes when it cannot get to exec
};

// Every signal back to its default handling.
void default_dispositions() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
}

// Between fork and exec only async-signal-safe calls: another thread may
// have held any lock (the allocator's included) at the moment of the fork.
[[noreturn]] void run_child(const ChildSetup& setup, pid_t parent) {
  if (setup.own_group) ::setpgid(0, 0);
  if (setup.death_signal != 0) {
    ::prctl(PR_SET_PDEATHSIG, setup.death_signal);
    // The parent may have died before the line above: then nobody will
    // send the signal, and nobody wants the child.
    if (::getppid() != parent) ::_exit(127);
  }
  // A handler would run our code in the child; an ignored signal stays
  // ignored across exec. Every signal is still blocked here.
  default_dispositions();
  int err = 0;
  for (int target = 0; target < 3 && err == 0; ++target) {
    const int fd = setup.stdio[target];
    if (fd < 0) continue;
    if (fd == target) {
      if (::fcntl(target, F_SETFD, 0) != 0) err = errno;
    } else if (::dup2(fd, target) < 0) {
      err = errno;
    }
  }
  if (err == 0 && setup.cwd && ::chdir(setup.cwd) != 0) err = errno;
  if (err == 0) {
    // Nothing else of ours (sockets, other children's pipes) reaches the
    // program; the report pipe stays open until exec succeeds.
    ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(setup.exe, setup.argv, setup.envp);
    err = errno;
  }
  (void)!::write(setup.report, &err, sizeof err);
  ::_exit(127);
}

// -- The keeper: a new run of this very program (/proc/self/exe), so that it
// holds none of our memory (a fork of us that lived on would keep every page
// we had at that moment and later change or free). It is set up by its
// arguments and by the descriptors it finds in place: the child's standard
// three, its lifeline and the report pipe. It takes over before the rest of
// the program has started, and allocates nothing.

constexpr const char* kKeeperMark = "--qor-keeper-of-a-child";
constexpr int kKeeperLifeline = 3;
constexpr int kKeeperReport = 4;

// What the keeper is told through its lifeline, one byte at a time: a
// signal number to pass on, SIGKILL to end everything at once, or this, to
// end everything with a grace. The lifeline's end (we are gone) asks for the
// same.
constexpr unsigned char kStopRequest = 0;

// Up to `max` pids of the live or unreaped processes whose parent is
// `parent`, from /proc, without allocating.
int children_of(pid_t parent, pid_t* out, int max) {
  int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return 0;
  int count = 0;
  alignas(8) char entries[4096];
  for (ssize_t got; (got = ::getdents64(proc, entries, sizeof entries)) > 0;) {
    for (ssize_t at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(entries + at);
      at += entry->d_reclen;
      // "<pid>/stat" for the entries that are processes.
      const char* name = entry->d_name;
      pid_t pid = 0;
      std::size_t len = 0;
      for (; name[len] >= '0' && name[len] <= '9' && len < 12; ++len) pid = pid * 10 + (name[len] - '0');
      if (len == 0 || name[len] != '\0') continue;
      char path[24];
      std::memcpy(path, name, len);
      std::memcpy(path + len, "/stat", 6);
      int stat_fd = ::openat(proc, path, O_RDONLY | O_CLOEXEC);
      if (stat_fd < 0) continue;
      // "pid (name) state ppid ...": the name may hold anything, ")" too,
      // but no more than 16 bytes.
      char stat[128];
      ssize_t n = ::read(stat_fd, stat, sizeof stat - 1);
      ::close(stat_fd);
      if (n <= 0) continue;
      stat[n] = '\0';
      const char* close = nullptr;
      for (const char* c = stat; *c; ++c)
        if (*c == ')') close = c;
      if (!close || close[1] != ' ' || close[2] == '\0' || close[3] != ' ') continue;
      pid_t ppid = 0;
      for (const char* c = close + 4; *c >= '0' && *c <= '9'; ++c) ppid = ppid * 10 + (*c - '0');
      if (ppid == parent && count < max) out[count++] = pid;
    }
  }
  ::close(proc);
  return count;
}

std::int64_t monotonic_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

struct Keeper {
  pid_t self;
  pid_t server;  // the child; unreaped until the keeper ends, so its pid
                 // (and the id of the group it leads) cannot be anyone else's
  bool group;    // the child leads a process group of its own
  int grace_ms;
  int lifeline;  // -1 once we are gone
  int children;  // a signalfd for SIGCHLD
  bool server_ended = false;

  static constexpr int kMaxChildren = 256;

  bool server_exited() {
    if (!server_ended) {
      siginfo_t info{};
      ::waitid(P_PID, static_cast<id_t>(server), &info, WEXITED | WNOHANG | WNOWAIT);
      server_ended = info.si_pid == server;
    }
    return server_ended;
  }

  // The processes left to us, the child aside; reaps those that have ended.
  int others(pid_t* out) {
    pid_t all[kMaxChildren];
    int n = children_of(self, all, kMaxChildren), live = 0;
    for (int i = 0; i < n; ++i) {
      if (all[i] == server) continue;
      if (::waitpid(all[i], nullptr, WNOHANG) == 0) out[live++] = all[i];
    }
    return live;
  }

  void drain_children_signal() {
    signalfd_siginfo info;
    while (children >= 0 && ::read(children, &info, sizeof info) > 0) {
    }
  }

  // The next word from the process that started us: a byte, or -1 once it
  // is gone, or -2 when nothing has come.
  int command() {
    unsigned char byte;
    ssize_t n = ::read(lifeline, &byte, 1);
    if (n == 1) return byte;
    if (n < 0 && errno == EAGAIN) return -2;
    ::close(lifeline);
    lifeline = -1;
    return -1;
  }

  void pass_on(int sig) {
    ::kill(group ? -server : server, sig);
  }

  [[noreturn]] void run() {
    for (;;) {
      pollfd fds[2] = {{lifeline, POLLIN, 0}, {children, POLLIN, 0}};
      // Without word of children that end, a look every little while.
      if (::poll(fds, 2, children >= 0 ? -1 : 100) < 0) continue;
      if (children < 0 || fds[1].revents) {
        drain_children_signal();
        pid_t left[kMaxChildren];
        others(left);
        if (server_exited()) stop();
      }
      if (fds[0].revents) {
        int c = command();
        if (c == -1 || c == kStopRequest) stop();
        if (c == SIGKILL) kill_all();
        if (c > 0) pass_on(c);
      }
    }
  }

  // SIGTERM to the child (its group) and to everything left to us, once
  // each; then kill_all() when the grace is over or everything has ended.
  [[noreturn]] void stop() {
    const std::int64_t deadline = monotonic_ms() + grace_ms;
    if (group) ::kill(-server, SIGTERM);
    else if (!server_exited()) ::kill(server, SIGTERM);
    pid_t told[kMaxChildren];
    int told_count = 0;
    for (;;) {
      // Whether the child has ended is asked before the look for what is
      // left: its children come to us as it ends, so a look taken after it
      // ended sees them all.
      const bool ended = server_exited();
      pid_t left[kMaxChildren];
      int n = others(left);
      if (n == 0 && ended) finish();
      for (int i = 0; i < n; ++i) {
        bool known = false;
        for (int j = 0; j < told_count && !known; ++j) known = told[j] == left[i];
        // A member of the child's group has had its SIGTERM.
        if (known || (group && ::getpgid(left[i]) == server)) continue;
        ::kill(left[i], SIGTERM);
        if (told_count < kMaxChildren) told[told_count++] = left[i];
      }
      const std::int64_t now = monotonic_ms();
      if (now >= deadline) kill_all();
      // Children that end wake us; those that are left to us do not, so a
      // look every little while.
      pollfd fds[2] = {{children, POLLIN, 0}, {lifeline, POLLIN, 0}};
      int timeout = static_cast<int>(std::min<std::int64_t>(deadline - now, 50));
      if (::poll(fds, lifeline >= 0 ? 2 : 1, timeout) < 0) continue;
      if (fds[0].revents) drain_children_signal();
      if (lifeline >= 0 && fds[1].revents) {
        int c = command();
        if (c == SIGKILL) kill_all();
        if (c > 0) pass_on(c);
      }
    }
  }

  // SIGKILL to everything, level by level: the children of each process
  // killed come to us, and are killed in turn.
  [[noreturn]] void kill_all() {
    if (group) ::kill(-server, SIGKILL);
    else if (!server_exited()) ::kill(server, SIGKILL);
    for (;;) {
      const bool ended = server_exited();  // before the look, as in stop()
      pid_t left[kMaxChildren];
      int n = others(left);
      for (int i = 0; i < n; ++i) ::kill(left[i], SIGKILL);
      for (int i = 0; i < n; ++i) ::waitpid(left[i], nullptr, 0);
      if (n > 0) continue;
      if (ended) finish();
      siginfo_t info{};
      ::waitid(P_PID, static_cast<id_t>(server), &info, WEXITED | WNOWAIT);
      server_ended = true;
    }
  }

  // Ends the way the child ended.
  [[noreturn]] void finish() {
    int status = 0;
    ::waitpid(server, &status, 0);
    if (WIFSIGNALED(status)) {
      const int sig = WTERMSIG(status);
      rlimit no_core{0, 0};
      ::setrlimit(RLIMIT_CORE, &no_core);
      sigset_t only;
      sigemptyset(&only);
      sigaddset(&only, sig);
      ::kill(self, sig);
      ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
      ::_exit(128 + sig);
    }
    ::_exit(WEXITSTATUS(status));
  }
};

// The keeper's start: it becomes the one that adopts what the child's tree
// leaves behind, starts the child, and then keeps nothing open but its
// lifeline.
[[noreturn]] void run_keeper(const ChildSetup& setup, std::chrono::milliseconds grace) {
  ::prctl(PR_SET_NAME, "qor-keeper");
  default_dispositions();  // (every signal stays blocked)
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  const pid_t self = ::getpid();
  const pid_t server = ::fork();
  if (server == 0) run_child(setup, self);
  if (server < 0) {
    int err = errno;
    (void)!::write(setup.report, &err, sizeof err);
    ::_exit(127);
  }
  // (Whichever of the two comes first.)
  if (setup.own_group) ::setpgid(server, server);

  const int lifeline = kKeeperLifeline;
  ::syscall(SYS_close_range, static_cast<unsigned>(kKeeperLifeline + 1), ~0U, 0U);
  ::fcntl(lifeline, F_SETFL, O_NONBLOCK);
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int fd = 0; fd < 3; ++fd) {
    if (null >= 0) ::dup2(null, fd);
    else ::close(fd);
  }
  if (null > 2) ::close(null);
  sigset_t child_ended;
  sigemptyset(&child_ended);
  sigaddset(&child_ended, SIGCHLD);
  const int children = ::signalfd(-1, &child_ended, SFD_NONBLOCK | SFD_CLOEXEC);
  Keeper keeper{self, server, setup.own_group, static_cast<int>(grace.count()), lifeline, children};
  keeper.run();
}

// Between fork and exec, in the fork of us that becomes the keeper: puts
// the child's standard three, the lifeline and the report pipe in their
// places (by way of copies above them all, so that none overwrites another's
// source) and starts the keeper, with the child's environment.
[[noreturn]] void exec_keeper(const ChildSetup& setup, int lifeline, char* const* keeper_argv) {
  const int sources[5] = {setup.stdio[0], setup.stdio[1], setup.stdio[2], lifeline, setup.report};
  constexpr int kAbove = kKeeperReport + 1;
  int copies[5] = {-1, -1, -1, -1, -1};
  int err = 0;
  for (int i = 0; i < 5 && err == 0; ++i)
    if (sources[i] >= 0 && (copies[i] = ::fcntl(sources[i], F_DUPFD_CLOEXEC, kAbove)) < 0) err = errno;
  const int report = copies[4] >= 0 ? copies[4] : setup.report;
  for (int i = 0; i < 5 && err == 0; ++i)
    if (copies[i] >= 0 && ::dup2(copies[i], i) < 0) err = errno;
  if (err == 0) {
    ::syscall(SYS_close_range, static_cast<unsigned>(kAbove), ~0U, CLOSE_RANGE_CLOEXEC);
    // Every signal stays blocked across exec, until the keeper has its own
    // ways to take them.
    ::execve("/proc/self/exe", keeper_argv, setup.envp);
    err = errno;
  }
  (void)!::write(report, &err, sizeof err);
  ::_exit(127);
}

// A run of this program as a keeper, made by exec_keeper(), takes over here,
// before anything else of the program runs, and never returns. Its
// arguments: the mark, the grace in milliseconds, "1" for a group of the
// child's own, the parent-death signal, the working directory ("" for
// none), the file to execute, then the child's argument vector.
__attribute__((constructor(101))) void run_as_keeper(int argc, char** argv, char** envp) {
  if (argc < 8 || std::strcmp(argv[1], kKeeperMark) != 0) return;
  struct stat life {}, report {};
  if (::fstat(kKeeperLifeline, &life) != 0 || !S_ISSOCK(life.st_mode) || ::fstat(kKeeperReport, &report) != 0 ||
      !S_ISFIFO(report.st_mode))
    return;
  const ChildSetup setup{argv[6],
                         argv + 7,
                         envp,
                         *argv[5] ? argv[5] : nullptr,
                         std::strcmp(argv[3], "1") == 0,
                         std::atoi(argv[4]),
                         {-1, -1, -1},
                         kKeeperReport};
  run_keeper(setup, std::chrono::milliseconds(std::atoll(argv[2])));
}

}  // namespace

struct Process::Impl {
  pid_t pid = -1;
  bool own_group = false;
  // Set once the child has ended. Until it is reaped, its pid (and the id
  // of the group it leads) stays ours: nothing else can take it.
  std::optional<int> code;
  int end_signal = 0;
  bool reaped = false;
  Fd in, out, err;  // our ends of the pipes asked for
  Fd lifeline;      // to the keeper, when there is one

  void record(int status) {
    end_signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    code = end_signal ? 128 + end_signal : WEXITSTATUS(status);
  }
  // Notes whether the child has ended, leaving it unreaped.
  void peek() {
    if (code) return;
    siginfo_t info{};
    int r;
    while ((r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT)) < 0 && errno == EINTR) {
    }
    if (r < 0) throw_errno(errno);
    if (info.si_pid != pid) return;
    end_signal = info.si_code == CLD_EXITED ? 0 : info.si_status;
    code = end_signal ? 128 + end_signal : info.si_status;
  }
  // Waits for the child to end and reaps it.
  void reap() {
    if (reaped) return;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) throw_errno(errno);
    }
    record(status);
    reaped = true;
  }
};

Process::Process() = default;
Process::Process(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    Process doomed(std::move(*this));
    impl_ = std::move(o.impl_);
  }
  return *this;
}

Process::~Process() { end(); }

void Process::end() noexcept {
  if (!impl_ || impl_->reaped) return;
  kill();
  try {
    impl_->reap();
  } catch (...) {
    // Not ours to reap any more.
  }
}

pid_t Process::pid() const { return impl_->pid; }
int Process::take_stdin() { return impl_->in.release(); }
int Process::take_stdout() { return impl_->out.release(); }
int Process::take_stderr() { return impl_->err.release(); }

std::optional<int> Process::try_wait() {
  impl_->peek();
  return impl_->code;
}

bool Process::exited() {
  try {
    return try_wait().has_value();
  } catch (...) {
    return true;
  }
}

int Process::wait() {
  impl_->reap();
  return *impl_->code;
}

net::awaitable<int> Process::async_wait() {
  if (!impl_->code) {
    // The descriptor of a process turns readable when it ends.
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, impl_->pid, 0));
    if (pidfd < 0) throw boost::system::system_error(errno, boost::system::system_category());
    net::posix::stream_descriptor ended(co_await net::this_coro::executor, pidfd);
    auto [ec] =
        co_await ended.async_wait(net::posix::stream_descriptor::wait_read, use_tuple);
    if (ec) throw boost::system::system_error(ec);
  }
  co_return wait();
}

int Process::end_signal() const { return impl_->code ? impl_->end_signal : 0; }

namespace {

// One byte to the keeper; lost only when the keeper has ended.
void tell_keeper(int lifeline, unsigned char word) {
  while (::send(lifeline, &word, 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno == EINTR) {
  }
}

}  // namespace

void Process::signal(int sig) noexcept {
  if (impl_->reaped) return;
  if (impl_->lifeline.fd >= 0) {
    tell_keeper(impl_->lifeline.fd, static_cast<unsigned char>(sig));
    return;
  }
  // Until the child is reaped its group's id cannot be anyone else's, and
  // the group outlives the child: what it started may still be there.
  ::kill(impl_->own_group ? -impl_->pid : impl_->pid, sig);
}

void Process::kill() noexcept { signal(SIGKILL); }

void Process::stop() noexcept {
  if (impl_->reaped) return;
  if (impl_->lifeline.fd >= 0) tell_keeper(impl_->lifeline.fd, kStopRequest);
  else signal(SIGTERM);
}

Process launch(const std::filesystem::path& program, const LaunchOptions& options) {
  const auto exe = resolve_program(program);

  std::vector<std::string> argv_text{program.native()};
  argv_text.insert(argv_text.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_text;
  std::vector<char*> envp;
  if (options.env) {
    env_text = *options.env;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  const std::string cwd = options.cwd ? options.cwd->native() : std::string();

  auto impl = std::make_unique<Process::Impl>();
  // With a keeper, only the keeper signals the child's group.
  impl->own_group = options.own_group && !options.keeper;
  // The child's ends, closed here once it has them.
  Fd child_ends[3];
  int stdio[3] = {-1, -1, -1};
  const Stdio* wanted[3] = {&options.in, &options.out, &options.err};
  Fd* ours[3] = {&impl->in, &impl->out, &impl->err};
  for (int i = 0; i < 3; ++i) {
    switch (wanted[i]->kind) {
      case Stdio::inherit:
        break;
      case Stdio::null:
        child_ends[i].fd = ::open("/dev/null", (i == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
        if (child_ends[i].fd < 0) throw_errno(errno);
        stdio[i] = child_ends[i].fd;
        break;
      case Stdio::pipe:
        if (i == 0) open_pipe(child_ends[i], *ours[i]);
        else open_pipe(*ours[i], child_ends[i]);
        stdio[i] = child_ends[i].fd;
        break;
      case Stdio::descriptor:
        stdio[i] = wanted[i]->fd;
        break;
    }
  }
  Fd report_read, report_write;
  open_pipe(report_read, report_write);
  Fd keeper_end;
  std::vector<std::string> keeper_text;
  std::vector<char*> keeper_argv;
  if (options.keeper) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) throw_errno(errno);
    impl->lifeline.fd = ends[0];
    keeper_end.fd = ends[1];
    keeper_text = {"qor-keeper",
                   kKeeperMark,
                   std::to_string(options.stop_grace.count()),
                   options.own_group ? "1" : "0",
                   std::to_string(options.parent_death_signal),
                   cwd,
                   exe.native()};
    for (auto& a : keeper_text) keeper_argv.push_back(a.data());
    keeper_argv.insert(keeper_argv.end(), argv.begin(), argv.end());  // (with its closing null)
  }
  const ChildSetup setup{exe.c_str(),
                         argv.data(),
                         options.env ? envp.data() : environ,
                         options.cwd ? cwd.c_str() : nullptr,
                         options.own_group,
                         options.parent_death_signal,
                         {stdio[0], stdio[1], stdio[2]},
                         report_write.fd};

  // Every signal stays blocked from the fork until the child has set its
  // dispositions back: a handler of ours must not run in the child.
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (options.keeper) exec_keeper(setup, keeper_end.fd, keeper_argv.data());
    run_child(setup, parent);
  }
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) throw_errno(fork_error);
  impl->pid = pid;
  for (auto& end : child_ends) end.reset();
  report_write.reset();
  keeper_end.reset();

  // The report pipe closes at exec; an error number comes first when the
  // child could not get there.
  int child_error = 0;
  ssize_t got;
  while ((got = ::read(report_read.fd, &child_error, sizeof child_error)) < 0 && errno == EINTR) {
  }
  if (got > 0) {
    impl->reap();
    throw_errno(child_error);
  }
  return Process(std::move(impl));
}

}  // namespace qor::platform
