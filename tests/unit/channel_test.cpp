/*
 * Runs coroutines on one io_context until it has no work left. The tests check that a bounded
 * channel delivers what is queued and ends once its last sender is gone, and that a send reports
 * false after the receiver closes. They also check that joining a task rethrows the task's error
 * chain and that abort makes join throw a cancellation error.
 */
#include "channel.hpp"
#include "error.hpp"
#include "task.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

namespace net = boost::asio;
using namespace qor;

TEST(Channel, EndsAfterQueuedItemsWhenLastSenderGoes) {
  net::io_context io;
  auto [tx, rx] = make_channel<int>(io.get_executor(), 2);
  std::vector<int> got;
  // The loop stops at the first empty optional from recv.
  auto t = spawn(io.get_executor(), [](Receiver<int> rx, std::vector<int>& got) -> net::awaitable<void> {
    while (auto v = co_await rx.recv()) got.push_back(*v);
  }(std::move(rx), got));
  spawn_detached(io.get_executor(), [](Sender<int> tx) -> net::awaitable<void> {
    // The copy is a second live sender, so the channel stays open after tx's five sends and still
    // delivers 5.
    auto tx2 = tx;
    for (int i = 0; i < 5; ++i) co_await tx.send(i);
    co_await tx2.send(5);
  }(std::move(tx)));
  io.run();
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_TRUE(t.is_finished());
}

TEST(Channel, SendFailsOnceReceiverIsGone) {
  net::io_context io;
  auto [tx, rx] = make_channel<int>(io.get_executor(), 1);
  rx.close();
  bool ok = true;
  spawn_detached(io.get_executor(), [](Sender<int> tx, bool& ok) -> net::awaitable<void> {
    ok = co_await tx.send(1);
  }(tx, ok));
  io.run();
  EXPECT_FALSE(ok);
}

TEST(Task, JoinRethrowsAndAbortCancels) {
  net::io_context io;
  auto failing = spawn(io.get_executor(), []() -> net::awaitable<int> {
    // The unreachable co_return makes the lambda a coroutine yielding int. chain() joins the
    // context and the message as "outer: boom".
    throw Error("boom").context("outer");
    co_return 1;
  }());
  auto sleeping = spawn(io.get_executor(), []() -> net::awaitable<void> {
    net::steady_timer t(co_await net::this_coro::executor, std::chrono::hours(1));
    co_await t.async_wait(net::use_awaitable);
  }());
  std::string a, b;
  // The coroutine refers to the lambda's captures: the lambda must outlive it.
  auto body = [&]() -> net::awaitable<void> {
    try { co_await failing.join(); } catch (const Error& e) { a = e.chain(); }
    // Without the abort, join would wait on the hour-long timer and io.run() would not return.
    sleeping.abort();
    try { co_await sleeping.join(); } catch (const Error& e) { b = e.chain(); }
  };
  spawn_detached(io.get_executor(), body());
  io.run();
  EXPECT_EQ(a, "outer: boom");
  EXPECT_EQ(b, "task was cancelled");
}
