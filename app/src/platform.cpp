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

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sys/wait.h>
#include <unistd.h>

namespace net = boost::asio;

namespace qor::platform {

void init_process() { std::signal(SIGPIPE, SIG_IGN); }

bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

net::awaitable<void> wait_for_ctrl_c() {
  boost::system::error_code ec;
  net::signal_set signals(co_await net::this_coro::executor);
  signals.add(SIGINT, ec);
  throw_if(ec, "cannot watch for Ctrl-C");
  auto [wait_ec, signo] = co_await signals.async_wait(net::as_tuple(net::use_awaitable));
  (void)signo;
  if (wait_ec) throw Error(wait_ec.message()).context("cannot watch for Ctrl-C");
}

void exit_now(int code) {
  std::cout.flush();
  std::fflush(stdout);
  std::_Exit(code);
}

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

}  // namespace qor::platform
