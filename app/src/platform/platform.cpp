#include "platform.hpp"

#include "error.hpp"
#include "race.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <malloc.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

namespace net = boost::asio;

namespace qor::platform {

void init_process() { std::signal(SIGPIPE, SIG_IGN); }

bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

net::awaitable<void> wait_for_input_closed(int fd) {
  auto ex = co_await net::this_coro::executor;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !(S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) {
    // No end to see without reading: until cancelled.
    co_await park();
    co_return;
  }
  // A watch set of its own, readable only once `fd` has hung up: a pipe
  // whose writers are gone, a socket whose peer sends no more. Data that
  // arrives does not count.
  int set = ::epoll_create1(EPOLL_CLOEXEC);
  if (set < 0) throw Error(std::strerror(errno)).context("cannot watch for the end of input");
  net::posix::stream_descriptor watch(ex, set);
  epoll_event interest{};
  interest.events = EPOLLRDHUP;
  interest.data.fd = fd;
  if (::epoll_ctl(set, EPOLL_CTL_ADD, fd, &interest) != 0)
    throw Error(std::strerror(errno)).context("cannot watch for the end of input");
  for (;;) {
    auto [ec] = co_await watch.async_wait(net::posix::stream_descriptor::wait_read, use_tuple);
    if (ec) throw boost::system::system_error(ec);
    epoll_event got{};
    if (::epoll_wait(set, &got, 1, 0) > 0) co_return;
  }
}

void exit_now(int code) {
  std::cout.flush();
  std::fflush(stdout);
  std::_Exit(code);
}

void release_free_memory() { ::malloc_trim(0); }

}  // namespace qor::platform
