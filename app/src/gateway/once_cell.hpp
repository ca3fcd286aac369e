// A cell that is filled once by the first initialisation that succeeds.
//
// One initialisation runs at a time. Callers that come while one runs wait
// for it: a success hands every waiter the value, a failure hands every
// waiter that failure (none of them starts again; a caller that comes after
// the failure runs an initialisation of its own). Only a caller that is
// abandoned while it initialises (cancelled, or its task dropped) passes the
// turn to the next waiter in arrival order. A waiter that is abandoned leaves
// the queue. The cell belongs to one loop thread.
//
//     auto server = co_await session.server.get_or_init([&] { return start(...); });
#pragma once

#include "race.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <deque>
#include <exception>
#include <memory>

namespace qor {

template <class T>
class OnceCell {
 public:
  OnceCell() = default;
  OnceCell(const OnceCell&) = delete;
  OnceCell& operator=(const OnceCell&) = delete;

  // The value, or null while the cell is empty.
  std::shared_ptr<T> get() const { return value_; }

  // How many callers wait for the initialisation that runs (for tests).
  std::size_t waiting() const { return queue_.size(); }

  // The value, running `init` (a callable returning awaitable<shared_ptr<T>>)
  // when this caller gets the turn. Throws what the initialisation it ran or
  // waited for threw; the cell then stays empty.
  template <class Init>
  boost::asio::awaitable<std::shared_ptr<T>> get_or_init(Init init) {
    std::shared_ptr<Waiter> waiter;
    if (value_) co_return value_;
    if (busy_) {
      waiter = std::make_shared<Waiter>(co_await boost::asio::this_coro::executor);
      queue_.push_back(waiter);
    } else {
      busy_ = true;
    }
    if (waiter) {
      // Leaves the queue, or passes on a turn it was given, if this caller
      // is abandoned while it waits.
      struct WaitGuard {
        OnceCell& cell;
        Waiter& w;
        bool done = false;
        ~WaitGuard() {
          if (!done) cell.abandon_wait(w);
        }
      } guard{*this, *waiter};
      co_await waiter->wake.async_receive(use_tuple);
      switch (waiter->state) {
        case Waiter::State::Ready:
          guard.done = true;
          co_return value_;
        case Waiter::State::Failed:
          guard.done = true;
          std::rethrow_exception(waiter->failure);
        case Waiter::State::Granted:
          guard.done = true;
          break;
        case Waiter::State::Waiting:
          // Woken without a turn: the wait itself was cancelled.
          break;
      }
      if (waiter->state == Waiter::State::Waiting)
        throw boost::system::system_error(boost::asio::error::operation_aborted);
    }

    // This caller holds the turn until it fills the cell or gives up.
    struct TurnGuard {
      OnceCell& cell;
      bool done = false;
      ~TurnGuard() {
        if (done) return;
        cell.pass_turn();
      }
    } turn{*this};
    std::shared_ptr<T> value;
    std::exception_ptr failure;
    try {
      value = co_await init();
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      // A failure of its own goes to every waiter; an initialisation given
      // up because this caller was cancelled passes the turn instead.
      co_await throw_if_cancelled();
      for (auto& w : queue_) {
        w->state = Waiter::State::Failed;
        w->failure = failure;
        w->wake.try_send(boost::system::error_code{});
      }
      queue_.clear();
      busy_ = false;
      turn.done = true;
      std::rethrow_exception(failure);
    }
    value_ = value;
    busy_ = false;
    for (auto& w : queue_) {
      w->state = Waiter::State::Ready;
      w->wake.try_send(boost::system::error_code{});
    }
    queue_.clear();
    turn.done = true;
    co_return value;
  }

 private:
  struct Waiter {
    enum class State { Waiting, Granted, Ready, Failed };
    explicit Waiter(const boost::asio::any_io_executor& ex) : wake(ex, 1) {}
    State state = State::Waiting;
    std::exception_ptr failure;  // Failed: what the initialisation threw
    boost::asio::experimental::channel<void(boost::system::error_code)> wake;
  };

  // The turn goes to the first waiter still waiting; with none, the cell is
  // free for the next caller.
  void pass_turn() {
    while (!queue_.empty()) {
      auto next = std::move(queue_.front());
      queue_.pop_front();
      if (next->state != Waiter::State::Waiting) continue;
      next->state = Waiter::State::Granted;
      next->wake.try_send(boost::system::error_code{});
      return;
    }
    busy_ = false;
  }

  void abandon_wait(Waiter& w) {
    if (w.state == Waiter::State::Waiting) {
      auto it = std::find_if(queue_.begin(), queue_.end(), [&](const auto& p) { return p.get() == &w; });
      if (it != queue_.end()) queue_.erase(it);
    } else if (w.state == Waiter::State::Granted) {
      pass_turn();
    }
  }

  std::shared_ptr<T> value_;
  bool busy_ = false;  // an initialisation holds the turn
  std::deque<std::shared_ptr<Waiter>> queue_;
};

}  // namespace qor
