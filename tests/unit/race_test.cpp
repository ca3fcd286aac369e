#include "race.hpp"

#include "error.hpp"
#include "task.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <exception>

namespace net = boost::asio;
using namespace qor;

namespace {

struct Parked {
  std::exception_ptr ended_with;
  bool ended = false;
};

// Parks on `wake` until `ready` holds, then notes how it ended.
net::awaitable<void> wait_ready(net::steady_timer& wake, const bool& ready, Parked& p) {
  p.ended_with = co_await settle([](net::steady_timer& wake, const bool& ready) -> net::awaitable<void> {
    while (!ready) co_await park(wake);
  }(wake, ready));
  p.ended = true;
}

}  // namespace

TEST(Park, WakesEveryWaiterAndEndsAnAbortedTaskWithCancellation) {
  net::io_context io;
  net::steady_timer wake(io, net::steady_timer::time_point::max());
  bool ready = false;
  Parked a, b, aborted, forever;
  spawn(io.get_executor(), wait_ready(wake, ready, a));
  spawn(io.get_executor(), wait_ready(wake, ready, b));
  auto c = spawn(io.get_executor(), wait_ready(wake, ready, aborted));
  auto d = spawn(io.get_executor(), [](Parked& p) -> net::awaitable<void> {
    p.ended_with = co_await settle(park());
    p.ended = true;
  }(forever));
  io.poll();

  // A wake-up while the condition does not hold: everyone parks again.
  wake.cancel();
  io.poll();
  EXPECT_FALSE(a.ended || b.ended || aborted.ended || forever.ended);

  // Cancelled: the waiter ends with the cancellation even though the
  // condition holds by the time it runs; the others are not woken by it.
  ready = true;
  c.abort();
  d.abort();
  io.poll();
  ASSERT_TRUE(aborted.ended && forever.ended);
  EXPECT_TRUE(is_cancellation(aborted.ended_with));
  EXPECT_TRUE(is_cancellation(forever.ended_with));
  EXPECT_FALSE(a.ended || b.ended);

  wake.cancel();
  io.poll();
  ASSERT_TRUE(a.ended && b.ended);
  EXPECT_FALSE(a.ended_with);
  EXPECT_FALSE(b.ended_with);
}

// What tells the endpoint's own failure, which is logged, from its stop.
TEST(Cancellation, AFailureOfTheOperationIsNone) {
  net::io_context io;
  std::exception_ptr failure;
  spawn(io.get_executor(), [](std::exception_ptr& failure) -> net::awaitable<void> {
    failure = co_await settle([]() -> net::awaitable<void> {
      throw Error("boom");
      co_return;
    }());
  }(failure));
  io.run();
  ASSERT_TRUE(failure);
  EXPECT_FALSE(is_cancellation(failure));
}
