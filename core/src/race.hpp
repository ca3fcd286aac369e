// Waiting within one task: the completion token that hands an outcome back
// as a value, timers, parking until cancelled, how a cancellation is seen,
// and races.
//
// Racing operations: the first to finish wins, whether with a value or with
// an error, and the others are cancelled and waited for.
//
//     auto got = co_await race(stream.recv(), sleep_until(deadline));
//     if (got.index() == 1) throw Error("timed out");
//
// Unlike `a || b` of Boost's awaitable operators, which waits for the first
// *success* and so lets an error of one side wait for the other, an error
// here ends the race at once and is rethrown. This is the one way the
// program races operations (a timer included); where the caller wants a
// side's failure as a value, to act before it rethrows it, it races
// settle(a) instead of a:
//
//     auto ended = co_await race(settle(wait_child()), settle(tunnel_result()));
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <exception>
#include <type_traits>
#include <utility>
#include <variant>

namespace qor {

// The completion token for an operation whose failure is an expected
// ending (a peer that closes, a wait that is cancelled): the outcome comes
// back as a tuple, error code first, instead of being thrown.
//
//     auto [ec, n] = co_await socket.async_read_some(buffer, use_tuple);
inline constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

namespace detail {

template <class T>
using RaceValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class T>
boost::asio::awaitable<RaceValue<T>> race_value(boost::asio::awaitable<T> a) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(a);
    co_return std::monostate{};
  } else {
    co_return co_await std::move(a);
  }
}

}  // namespace detail

// Runs `a` to its end and hands back how it ended instead of throwing: null,
// or the exception it threw.
inline boost::asio::awaitable<std::exception_ptr> settle(boost::asio::awaitable<void> a) {
  try {
    co_await std::move(a);
  } catch (...) {
    co_return std::current_exception();
  }
  co_return nullptr;
}

// Waits until `when`; throws operation_aborted when cancelled. The usual
// other side of a race.
inline boost::asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point when) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, when);
  co_await t.async_wait(boost::asio::use_awaitable);
}

inline boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  co_await sleep_until(std::chrono::steady_clock::now() + d);
}

// Cancellation. A task that is cancelled (aborted through its handle, or
// the loser of a race) sees it one way: as a system_error of
// operation_aborted, thrown by the wait it is in or the next one it begins
// (Asio's waits with use_awaitable, the channels', the relay stream's,
// sleep's and park's). The helpers below are the one place that looks
// further.

// Throws operation_aborted when `ec`, the outcome of a wait taken as a
// value, says that the wait was cancelled (a timer's or socket's
// operation_aborted, a channel's channel_cancelled).
inline void throw_if_cancelled(const boost::system::error_code& ec) {
  if (ec == boost::asio::error::operation_aborted || ec == boost::asio::experimental::error::channel_cancelled)
    throw boost::system::system_error(boost::asio::error::operation_aborted);
}

// Throws operation_aborted once the calling task has been cancelled: for
// code that goes on after a wait whose outcome does not say so (a timer
// woken on purpose, a failure caught to act on it first).
inline boost::asio::awaitable<void> throw_if_cancelled() {
  auto state = co_await boost::asio::this_coro::cancellation_state;
  if (state.cancelled() != boost::asio::cancellation_type::none)
    throw boost::system::system_error(boost::asio::error::operation_aborted);
}

// True when `failure` (as settle() hands it back) is a cancellation rather
// than a failure of the operation itself.
inline bool is_cancellation(const std::exception_ptr& failure) {
  if (!failure) return false;
  try {
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& e) {
    return e.code() == boost::asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

// Waits until cancelled: until someone calls wake.cancel(), which wakes
// every coroutine parked on `wake` (a timer that never expires), or until
// the calling task is cancelled, which throws operation_aborted. Everything
// runs on the loop's one thread, so a plain flag and a timer serve as a
// condition: a waiter looks at the flag, parks, and looks again once woken.
//
//     while (!ready) co_await park(wake);
inline boost::asio::awaitable<void> park(boost::asio::steady_timer& wake) {
  co_await wake.async_wait(use_tuple);
  co_await throw_if_cancelled();
}

// Waits until the calling task is cancelled, then throws operation_aborted:
// the side of a race that never wins by itself, or a task that has done its
// part and stays until it is stopped.
inline boost::asio::awaitable<void> park() {
  co_await sleep_until(std::chrono::steady_clock::time_point::max());
}

// The winner's result at its index (void as std::monostate); the winner's
// error is rethrown. Each side must be safe to cancel.
template <class A, class B>
boost::asio::awaitable<std::variant<detail::RaceValue<A>, detail::RaceValue<B>>> race(
    boost::asio::awaitable<A> a, boost::asio::awaitable<B> b) {
  namespace net = boost::asio;
  using Result = std::variant<detail::RaceValue<A>, detail::RaceValue<B>>;
  auto ex = co_await net::this_coro::executor;
  auto [order, e0, r0, e1, r1] =
      co_await net::experimental::make_parallel_group(
          net::co_spawn(ex, detail::race_value(std::move(a)), net::deferred),
          net::co_spawn(ex, detail::race_value(std::move(b)), net::deferred))
          .async_wait(net::experimental::wait_for_one(), net::use_awaitable);
  if (order[0] == 0) {
    if (e0) std::rethrow_exception(e0);
    co_return Result(std::in_place_index<0>, std::move(r0));
  }
  if (e1) std::rethrow_exception(e1);
  co_return Result(std::in_place_index<1>, std::move(r1));
}

template <class A, class B, class C>
boost::asio::awaitable<std::variant<detail::RaceValue<A>, detail::RaceValue<B>, detail::RaceValue<C>>> race(
    boost::asio::awaitable<A> a, boost::asio::awaitable<B> b, boost::asio::awaitable<C> c) {
  namespace net = boost::asio;
  using Result = std::variant<detail::RaceValue<A>, detail::RaceValue<B>, detail::RaceValue<C>>;
  auto ex = co_await net::this_coro::executor;
  auto [order, e0, r0, e1, r1, e2, r2] =
      co_await net::experimental::make_parallel_group(
          net::co_spawn(ex, detail::race_value(std::move(a)), net::deferred),
          net::co_spawn(ex, detail::race_value(std::move(b)), net::deferred),
          net::co_spawn(ex, detail::race_value(std::move(c)), net::deferred))
          .async_wait(net::experimental::wait_for_one(), net::use_awaitable);
  switch (order[0]) {
    case 0:
      if (e0) std::rethrow_exception(e0);
      co_return Result(std::in_place_index<0>, std::move(r0));
    case 1:
      if (e1) std::rethrow_exception(e1);
      co_return Result(std::in_place_index<1>, std::move(r1));
    default:
      if (e2) std::rethrow_exception(e2);
      co_return Result(std::in_place_index<2>, std::move(r2));
  }
}

}  // namespace qor
