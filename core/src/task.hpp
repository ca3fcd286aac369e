// Tasks: coroutines spawned on the runtime's event loop.
//
// `spawn` returns a handle that can be awaited for the task's result, asked
// whether the task has finished, or used to abort it. Dropping the handle
// leaves the task running. `spawn_detached` is for tasks nobody awaits: they
// must handle their own errors, and one that escapes is an internal failure.
// A handle is used on the thread of the loop that runs the task.
#pragma once

#include "error.hpp"
#include "panic.hpp"
#include "race.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <optional>
#include <type_traits>
#include <variant>

namespace qor {

// What a task's handle reports in place of the task's own result when the
// task was aborted before it finished: "task was cancelled".
class JoinFailure : public Error {
 public:
  JoinFailure() : Error("task was cancelled") {}
};

namespace detail {
template <class T>
struct TaskState {
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  explicit TaskState(const boost::asio::any_io_executor& e) : ex(e), done_event(e, 1) {}
  boost::asio::any_io_executor ex;
  boost::asio::cancellation_signal cancel;
  bool finished = false;
  bool aborted = false;
  std::exception_ptr failure;
  std::optional<Value> value;
  // Closed once the task has finished; waiters see the close.
  boost::asio::experimental::channel<void(boost::system::error_code)> done_event;
};
}  // namespace detail

template <class T = void>
class Task {
 public:
  using State = detail::TaskState<T>;
  Task() = default;
  explicit Task(std::shared_ptr<State> s) : s_(std::move(s)) {}

  explicit operator bool() const noexcept { return s_ != nullptr; }

  bool is_finished() const { return s_->finished; }

  // Cancels the task at its next wait. Its error then reports cancellation.
  void abort() const {
    if (s_->finished) return;
    s_->aborted = true;
    s_->cancel.emit(boost::asio::cancellation_type::all);
  }

  // Waits for the task; returns its value or throws its error. For a task
  // that was aborted before it finished, throws JoinFailure instead.
  boost::asio::awaitable<T> join() const {
    while (!s_->finished)
      co_await s_->done_event.async_receive(use_tuple);
    if (s_->failure) {
      if (s_->aborted) throw JoinFailure();
      std::rethrow_exception(s_->failure);
    }
    if constexpr (!std::is_void_v<T>) co_return std::move(*s_->value);
  }

 private:
  std::shared_ptr<State> s_;
};

template <class T>
Task<T> spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<T> body) {
  auto s = std::make_shared<detail::TaskState<T>>(ex);
  auto finish = [s](std::exception_ptr ep, auto&&... v) {
    s->failure = ep;
    if constexpr (sizeof...(v) > 0) {
      if (!ep) s->value.emplace(std::forward<decltype(v)>(v)...);
    } else {
      s->value.emplace();
    }
    s->finished = true;
    s->done_event.close();
  };
  boost::asio::co_spawn(s->ex, std::move(body),
                        boost::asio::bind_cancellation_slot(s->cancel.slot(), std::move(finish)));
  return Task<T>(s);
}

// Spawns a task that nobody awaits; an exception escaping it is an internal
// failure of the program.
inline void spawn_detached(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> body) {
  boost::asio::co_spawn(ex, std::move(body), [](std::exception_ptr ep) {
    if (!ep) return;
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      panic(std::string("task ended with an unhandled error: ") + e.what());
    } catch (...) {
      panic("task ended with an unhandled error");
    }
  });
}

}  // namespace qor
