#include "platform.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace net = boost::asio;
using namespace net::experimental::awaitable_operators;

namespace {

// Waits for Ctrl-C, raising SIGINT once the wait is set up; true when the
// wait completed.
bool ctrl_c_round(net::io_context& io) {
  bool got = false;
  net::co_spawn(io, [&]() -> net::awaitable<void> {
    co_await qor::platform::wait_for_ctrl_c();
    got = true;
  }, net::detached);
  net::post(io, [] { std::raise(SIGINT); });
  io.run_for(std::chrono::seconds(5));
  io.restart();
  return got;
}

}  // namespace

TEST(Platform, CtrlCEndsTheWaitThenDefaultIsBack) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  net::io_context io;
  EXPECT_TRUE(ctrl_c_round(io));
  EXPECT_TRUE(ctrl_c_round(io));
  // Once no wait is pending, Ctrl-C ends the process by the default action.
  EXPECT_EXIT(std::raise(SIGINT), ::testing::KilledBySignal(SIGINT), "");
}

TEST(Platform, CancelledWaitRestoresDefault) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  net::io_context io;
  bool timer_won = false;
  net::co_spawn(io, [&]() -> net::awaitable<void> {
    net::steady_timer t(co_await net::this_coro::executor, std::chrono::milliseconds(10));
    auto r = co_await (qor::platform::wait_for_ctrl_c() || t.async_wait(net::use_awaitable));
    timer_won = r.index() == 1;
  }, net::detached);
  io.run();
  EXPECT_TRUE(timer_won);
  EXPECT_EXIT(std::raise(SIGINT), ::testing::KilledBySignal(SIGINT), "");
}

TEST(Platform, TerminalTestFollowsStandardError) {
  int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  auto with_stderr_on = [&](int fd) {
    ::dup2(fd, STDERR_FILENO);
    bool tty = qor::platform::stderr_is_terminal();
    ::dup2(saved, STDERR_FILENO);
    return tty;
  };

  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  ::setenv("NO_COLOR", "1", 1);
  EXPECT_TRUE(with_stderr_on(terminal));
  ::unsetenv("NO_COLOR");

  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  EXPECT_FALSE(with_stderr_on(::fileno(file)));

  std::fclose(file);
  ::close(terminal);
  ::close(master);
  ::close(saved);
}
