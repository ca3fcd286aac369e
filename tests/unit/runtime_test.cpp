#include "error.hpp"
#include "panic.hpp"
#include "runtime.hpp"
#include "task.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <csignal>
#include <stdexcept>
#include <thread>

namespace net = boost::asio;
using namespace qor;

TEST(Runtime, ReturnsTheMainTaskOutcome) {
  EXPECT_FALSE(block_on([]() -> net::awaitable<void> { co_return; }()));

  // The main task's error comes back as it was thrown, also from a task it awaited.
  auto failure = block_on([]() -> net::awaitable<void> {
    auto ex = co_await net::this_coro::executor;
    auto t = spawn(ex, []() -> net::awaitable<void> {
      net::steady_timer timer(co_await net::this_coro::executor, std::chrono::milliseconds(5));
      co_await timer.async_wait(net::use_awaitable);
      throw Error::fatal(5, "taken over");
    }());
    co_await with_context("cdp", t.join());
  }());
  ASSERT_TRUE(failure);
  auto e = to_error(failure);
  EXPECT_EQ(e.chain(), "cdp: taken over");
  EXPECT_EQ(exit_code_of(e), 5);
}

// Internal failures end the whole process with a report, wherever they happen.
class RuntimeDeath : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(RuntimeDeath, ExceptionEscapingAHandler) {
  EXPECT_EXIT(
      {
        install_panic_handler();
        block_on([]() -> net::awaitable<void> {
          net::post(co_await net::this_coro::executor, [] { throw std::runtime_error("handler blew up"); });
          net::steady_timer t(co_await net::this_coro::executor, std::chrono::seconds(10));
          co_await t.async_wait(net::use_awaitable);
        }());
      },
      ::testing::KilledBySignal(SIGABRT), "internal failure: .*handler blew up");
}

TEST_F(RuntimeDeath, ErrorEscapingADetachedTask) {
  EXPECT_EXIT(
      {
        install_panic_handler();
        block_on([]() -> net::awaitable<void> {
          spawn_detached(co_await net::this_coro::executor, []() -> net::awaitable<void> {
            throw Error("lost in a task");
            co_return;
          }());
          net::steady_timer t(co_await net::this_coro::executor, std::chrono::seconds(10));
          co_await t.async_wait(net::use_awaitable);
        }());
      },
      ::testing::KilledBySignal(SIGABRT), "internal failure: .*lost in a task");
}

TEST_F(RuntimeDeath, AssertionInsideATask) {
  EXPECT_EXIT(
      {
        install_panic_handler();
        // The awaiting main task never sees this task's end: the process does not survive it.
        block_on([]() -> net::awaitable<void> {
          auto t = spawn(co_await net::this_coro::executor, []() -> net::awaitable<void> {
            int index = 3;
            QOR_ASSERT(index < 2);
            co_return;
          }());
          co_await t.join();
        }());
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGABRT), "internal failure: .*runtime_test.cpp:[0-9]+: assertion failed: index < 2");
}

TEST_F(RuntimeDeath, UncaughtExceptionOnAPlainThread) {
  EXPECT_EXIT(
      {
        install_panic_handler();
        std::thread([] { throw std::logic_error("escaped a thread"); }).join();
      },
      ::testing::KilledBySignal(SIGABRT), "internal failure: .*escaped a thread");
}
