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

}  // namespace qor::platform
