#include "platform.hpp"

#include "error.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
// Boost.Process v2 (header-only, used in this file only). In Boost 1.81 its
// headers need Boost.Optional and the Boost type traits included first.
#include <boost/optional.hpp>
#include <boost/type_traits.hpp>
#include <boost/process/v2.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <thread>

extern char** environ;

namespace net = boost::asio;

namespace qor::platform {

void init_process() { std::signal(SIGPIPE, SIG_IGN); }

bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

struct CtrlCWatch::Impl {
  explicit Impl(const net::any_io_executor& ex) : signals(ex) {}
  net::signal_set signals;
};

CtrlCWatch::CtrlCWatch(const net::any_io_executor& ex) : impl_(std::make_unique<Impl>(ex)) {
  boost::system::error_code ec;
  impl_->signals.add(SIGINT, ec);
  throw_if(ec, "cannot watch for Ctrl-C");
}

CtrlCWatch::~CtrlCWatch() = default;

net::awaitable<void> CtrlCWatch::wait() {
  auto [ec, signo] = co_await impl_->signals.async_wait(net::as_tuple(net::use_awaitable));
  (void)signo;
  if (ec) throw Error(ec.message()).context("cannot watch for Ctrl-C");
}

void CtrlCWatch::stop() {
  boost::system::error_code ignored;
  impl_->signals.clear(ignored);
}

net::awaitable<void> wait_for_ctrl_c() {
  CtrlCWatch watch(co_await net::this_coro::executor);
  co_await watch.wait();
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

namespace bp = boost::process::v2;

struct Child::Impl {
  bp::process process;
};

namespace {

// Signals ignored here (SIGPIPE) would stay ignored across exec.
struct DefaultSignals {
  template <class Launcher>
  bp::error_code on_exec_setup(Launcher&, const std::filesystem::path&, const char* const*&) {
    ::signal(SIGPIPE, SIG_DFL);
    return {};
  }
};

}  // namespace

Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;
Child::~Child() = default;

net::awaitable<int> Child::wait() {
  auto [ec, code] = co_await impl_->process.async_wait(net::as_tuple(net::use_awaitable));
  if (ec) throw boost::system::system_error(ec);
  int status = impl_->process.native_exit_code();
  if (WIFSIGNALED(status)) co_return 128 + WTERMSIG(status);
  co_return code;
}

void Child::kill() {
  boost::system::error_code ec;
  impl_->process.terminate(ec);
  if (ec) throw boost::system::system_error(ec);
}

Child spawn_inheriting(const net::any_io_executor& ex, std::string_view program,
                       const std::vector<std::string>& args) {
  auto exe = bp::environment::find_executable(std::string(program));
  if (exe.empty()) throw Error(std::strerror(ENOENT));
  boost::system::error_code ec;
  auto child = bp::default_process_launcher()(ex, ec, exe, args, DefaultSignals{});
  if (ec) throw boost::system::system_error(ec);
  return Child(std::make_unique<Child::Impl>(Child::Impl{std::move(child)}));
}

// -- Children in a process group of their own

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

struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() {
    if (::pipe2(fds, O_CLOEXEC) != 0) throw_errno(errno);
  }
  Pipe(const Pipe&) = delete;
  ~Pipe() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  int release_read() { return std::exchange(fds[0], -1); }
};

}  // namespace

struct GroupChild::Impl {
  pid_t pid = -1;
  bool reaped = false;
  bool killed = false;
  std::optional<net::readable_pipe> out, err;
};

GroupChild::GroupChild(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
GroupChild::GroupChild(GroupChild&&) noexcept = default;
GroupChild& GroupChild::operator=(GroupChild&& o) noexcept {
  if (this != &o) {
    if (impl_) kill_group();
    impl_ = std::move(o.impl_);
  }
  return *this;
}
GroupChild::~GroupChild() {
  if (impl_) kill_group();
}

net::readable_pipe GroupChild::take_stdout() {
  auto p = std::move(*impl_->out);
  impl_->out.reset();
  return p;
}

net::readable_pipe GroupChild::take_stderr() {
  auto p = std::move(*impl_->err);
  impl_->err.reset();
  return p;
}

bool GroupChild::exited() {
  if (impl_->reaped) return true;
  int status = 0;
  pid_t r;
  while ((r = ::waitpid(impl_->pid, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (r == 0) return false;
  impl_->reaped = true;
  return true;
}

void GroupChild::kill_group() noexcept {
  if (impl_->killed) return;
  impl_->killed = true;
  // The child leads its group, so the group's id is its pid. Processes it
  // started keep the group alive even after the child itself has gone.
  ::kill(-impl_->pid, SIGKILL);
  if (impl_->reaped) return;
  impl_->reaped = true;
  if (::waitpid(impl_->pid, nullptr, WNOHANG) != 0) return;
  // Not gone yet: collect its exit status without making anyone wait.
  try {
    std::thread([pid = impl_->pid] {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (...) {
    // No thread: the child stays a zombie until we exit.
  }
}

GroupSpawnAttributes::GroupSpawnAttributes() {
  posix_spawnattr_init(&attr_);
  sigset_t defaults, none;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&defaults, sig);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr_, &defaults);
  posix_spawnattr_setsigmask(&attr_, &none);
  posix_spawnattr_setpgroup(&attr_, 0);
  posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
}

GroupSpawnAttributes::~GroupSpawnAttributes() { posix_spawnattr_destroy(&attr_); }

GroupChild spawn_group_piped(const net::any_io_executor& ex, const std::filesystem::path& program,
                             const std::vector<std::string>& args, const std::filesystem::path& cwd) {
  const auto exe = resolve_program(program);
  Pipe out, err;

  std::vector<std::string> argv_text{program.native()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.fds[1], STDERR_FILENO);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  // Nothing else of ours (sockets, other children's pipes) leaks into it.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

  GroupSpawnAttributes attr;

  // posix_spawn, unlike fork, is safe while other threads run the runtime.
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, exe.c_str(), &actions, attr.get(), argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw_errno(rc);

  auto impl = std::make_unique<GroupChild::Impl>();
  impl->pid = pid;
  try {
    impl->out.emplace(ex, out.release_read());
    impl->err.emplace(ex, err.release_read());
  } catch (...) {
    GroupChild doomed(std::move(impl));
    throw;
  }
  return GroupChild(std::move(impl));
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

// Deletes everything inside the open directory `dir`, never following a
// symbolic link. Deeper trees than `depth` levels are left alone.
void remove_below(int dir, int depth) {
  if (depth <= 0) return;
  int listing = ::dup(dir);
  if (listing < 0) return;
  DIR* d = ::fdopendir(listing);
  if (!d) {
    ::close(listing);
    return;
  }
  std::vector<std::string> names;
  while (auto* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  for (const auto& name : names) {
    if (::unlinkat(dir, name.c_str(), 0) == 0) continue;
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
    int sub = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) continue;
    remove_below(sub, depth - 1);
    ::close(sub);
    ::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
  }
}

constexpr int kMaxRemoveDepth = 256;

}  // namespace

void remove_tree(const std::filesystem::path& path) noexcept {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    ::unlink(path.c_str());
    return;
  }
  int dir = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return;
  remove_below(dir, kMaxRemoveDepth);
  ::close(dir);
  ::rmdir(path.c_str());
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
