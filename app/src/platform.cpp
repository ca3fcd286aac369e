#include "platform.hpp"

#include "error.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iostream>
#include <set>

extern char** environ;

namespace net = boost::asio;

namespace qor::platform {

void init_process() { std::signal(SIGPIPE, SIG_IGN); }

bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

namespace {

constexpr const char* kCtrlCWatch = "cannot watch for Ctrl-C";
constexpr const char* kStopWatch = "cannot watch for stop requests";

// A watch over `signos`: from now on they are caught instead of handled by
// default.
struct SignalWatch {
  SignalWatch(const net::any_io_executor& ex, std::initializer_list<int> signos, const char* what)
      : signals(ex), what(what) {
    boost::system::error_code ec;
    for (int signo : signos) {
      if (!ec) signals.add(signo, ec);
    }
    throw_if(ec, what);
  }
  // The next signal caught.
  net::awaitable<int> next() {
    auto [ec, signo] = co_await signals.async_wait(net::as_tuple(net::use_awaitable));
    if (ec) throw Error(ec.message()).context(what);
    co_return signo;
  }
  net::signal_set signals;
  const char* what;
};

}  // namespace

struct CtrlCWatch::Impl : SignalWatch {
  explicit Impl(const net::any_io_executor& ex) : SignalWatch(ex, {SIGINT, SIGTERM}, kCtrlCWatch) {}
};

CtrlCWatch::CtrlCWatch(const net::any_io_executor& ex) : impl_(std::make_unique<Impl>(ex)) {}

CtrlCWatch::~CtrlCWatch() = default;

net::awaitable<void> CtrlCWatch::wait() { co_await impl_->next(); }

void CtrlCWatch::stop() {
  boost::system::error_code ignored;
  impl_->signals.clear(ignored);
}

net::awaitable<void> wait_for_ctrl_c() {
  CtrlCWatch watch(co_await net::this_coro::executor);
  co_await watch.wait();
}

struct StopRequestRelay::Impl : SignalWatch {
  explicit Impl(const net::any_io_executor& ex) : SignalWatch(ex, {SIGTERM}, kStopWatch) {}
};

StopRequestRelay::StopRequestRelay(const net::any_io_executor& ex) : impl_(std::make_unique<Impl>(ex)) {}

StopRequestRelay::~StopRequestRelay() = default;

net::awaitable<void> StopRequestRelay::pass_to(Process& child) {
  for (;;) child.signal(co_await impl_->next());
}

void exit_now(int code) {
  std::cout.flush();
  std::fflush(stdout);
  std::_Exit(code);
}

void release_free_memory() { ::malloc_trim(0); }

// -- Per-user application-data folders

namespace {

// The variable's value when it is set and not empty.
std::optional<std::filesystem::path> env_path(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::filesystem::path(v);
}

std::optional<std::filesystem::path> xdg_dir(const char* var, const char* below_home) {
  if (auto p = env_path(var)) return p;
  if (auto home = env_path("HOME")) return *home / below_home;
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> roaming_app_data_dir() { return xdg_dir("XDG_CONFIG_HOME", ".config"); }

std::optional<std::filesystem::path> local_app_data_dir() { return xdg_dir("XDG_DATA_HOME", ".local/share"); }

// -- Child processes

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

// Between fork and exec only async-signal-safe calls: another thread may
// have held any lock (the allocator's included) at the moment of the fork.
[[noreturn]] void run_child(const char* exe, char* const* argv, char* const* envp, const char* cwd, bool own_group,
                            int death_signal, pid_t parent, const int (&stdio)[3], int report) {
  if (own_group) ::setpgid(0, 0);
  if (death_signal != 0) {
    ::prctl(PR_SET_PDEATHSIG, death_signal);
    // The parent may have died before the line above: then nobody will
    // send the signal, and nobody wants the child.
    if (::getppid() != parent) ::_exit(127);
  }
  // A handler would run our code in the child; an ignored signal stays
  // ignored across exec. Every signal is still blocked here.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  int err = 0;
  for (int target = 0; target < 3 && err == 0; ++target) {
    if (stdio[target] < 0) continue;
    if (stdio[target] == target) {
      if (::fcntl(target, F_SETFD, 0) != 0) err = errno;
    } else if (::dup2(stdio[target], target) < 0) {
      err = errno;
    }
  }
  if (err == 0 && cwd && ::chdir(cwd) != 0) err = errno;
  if (err == 0) {
    // Nothing else of ours (sockets, other children's pipes) reaches the
    // program; the report pipe stays open until exec succeeds.
    ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(exe, argv, envp);
    err = errno;
  }
  (void)!::write(report, &err, sizeof err);
  ::_exit(127);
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
        co_await ended.async_wait(net::posix::stream_descriptor::wait_read, net::as_tuple(net::use_awaitable));
    if (ec) throw boost::system::system_error(ec);
  }
  co_return wait();
}

int Process::end_signal() const { return impl_->code ? impl_->end_signal : 0; }

void Process::signal(int sig) noexcept {
  // Until the child is reaped its group's id cannot be anyone else's, and
  // the group outlives the child: what it started may still be there.
  if (impl_->reaped) return;
  ::kill(impl_->own_group ? -impl_->pid : impl_->pid, sig);
}

void Process::kill() noexcept { signal(SIGKILL); }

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
  impl->own_group = options.own_group;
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

  // Every signal stays blocked from the fork until the child has set its
  // dispositions back: a handler of ours must not run in the child.
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0)
    run_child(exe.c_str(), argv.data(), options.env ? envp.data() : environ, options.cwd ? cwd.c_str() : nullptr,
              options.own_group, options.parent_death_signal, parent, stdio, report_write.fd);
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) throw_errno(fork_error);
  impl->pid = pid;
  for (auto& end : child_ends) end.reset();
  report_write.reset();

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

// -- Files

std::filesystem::path temp_dir() {
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path("/tmp") : dir;
}

void create_private_dir(const std::filesystem::path& path) {
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) throw Error::from(ec);
  if (::mkdir(path.c_str(), 0700) != 0) throw_errno(errno);
}

namespace {

struct DirId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const DirId&) const = default;
  bool operator<(const DirId& o) const { return dev != o.dev ? dev < o.dev : ino < o.ino; }
};

std::optional<DirId> id_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return DirId{st.st_dev, st.st_ino};
}

// Deletes every entry of the open directory `dir` that is not a directory
// and returns the names of the directories in it, none of them followed.
std::vector<std::string> clear_files(int dir) {
  std::vector<std::string> subdirs;
  int listing = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return subdirs;
  DIR* d = ::fdopendir(listing);
  if (!d) {
    ::close(listing);
    return subdirs;
  }
  while (auto* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (::unlinkat(dir, e->d_name, 0) == 0) continue;
    struct stat st {};
    if (::fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) subdirs.emplace_back(name);
  }
  ::closedir(d);
  return subdirs;
}

// Deletes what is inside the open directory `top`. It walks down and back up
// through "..", holding one directory open at a time, so neither the depth
// of the tree nor the descriptor limit stops it; each step up checks that
// ".." is still the directory it came from, and stops when it is not (the
// tree was moved meanwhile).
void remove_below(int top) {
  struct Level {
    DirId id;
    std::string name;  // of the directory below, inside this one
  };
  std::vector<Level> above;  // from `top` down to the current directory's parent
  std::set<DirId> stuck;     // directories that could not be emptied
  auto top_id = id_of(top);
  if (!top_id) return;
  int cur = ::dup(top);
  DirId cur_id = *top_id;
  while (cur >= 0) {
    bool descended = false;
    for (const auto& name : clear_files(cur)) {
      int sub = ::openat(cur, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) continue;
      auto sub_id = id_of(sub);
      if (!sub_id || stuck.count(*sub_id)) {
        ::close(sub);
        continue;
      }
      above.push_back({cur_id, name});
      ::close(cur);
      cur = sub;
      cur_id = *sub_id;
      descended = true;
      break;
    }
    if (descended) continue;
    // Empty, or as empty as it gets: up one level and delete it there.
    if (above.empty()) break;
    int parent = ::openat(cur, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(cur);
    cur = -1;
    if (parent < 0) break;
    Level level = std::move(above.back());
    above.pop_back();
    if (id_of(parent) != level.id) {
      ::close(parent);
      break;
    }
    if (::unlinkat(parent, level.name.c_str(), AT_REMOVEDIR) != 0) stuck.insert(cur_id);
    cur = parent;
    cur_id = level.id;
  }
  if (cur >= 0) ::close(cur);
}

}  // namespace

void remove_tree(const std::filesystem::path& path) noexcept {
  try {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return;
    if (!S_ISDIR(st.st_mode)) {
      ::unlink(path.c_str());
      return;
    }
    int dir = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) return;
    // A process that was killed a moment ago may still finish the write it
    // was in: a second pass takes what it left.
    for (int pass = 0; pass < 3; ++pass) {
      remove_below(dir);
      if (::rmdir(path.c_str()) == 0 || errno != ENOTEMPTY) break;
    }
    ::close(dir);
  } catch (...) {
    // Out of memory: what is left stays.
  }
}

// -- Sockets

void raise_open_file_limit() noexcept {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

void enable_tcp_keepalive(net::ip::tcp::socket& socket, std::chrono::seconds idle) {
  boost::system::error_code ignored;
  socket.set_option(net::socket_base::keep_alive(true), ignored);
  int secs = static_cast<int>(idle.count());
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
}

bool nothing_to_read(net::ip::tcp::socket& socket) {
  char byte;
  ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace qor::platform
