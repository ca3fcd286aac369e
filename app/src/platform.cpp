#include "platform.hpp"

#include "error.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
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

}  // namespace qor::platform
