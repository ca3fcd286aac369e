// Bounded channels between tasks.
//
// A channel ends for its receiver once the last Sender is gone and everything
// queued before that has been received. When the Receiver is gone, sends fail
// (return false) and queued items are dropped. Sending waits for room, so a
// slow receiver holds up its senders: nothing is ever dropped silently.
//
// A channel and its handles live on the one thread of the event loop: the
// queue is a plain `experimental::channel`, the count of senders a plain
// number. Code on another thread (a test's own) reaches them through the
// loop, e.g. by posting or co_spawning there.
//
// Never race a receive against something else: a receive that loses may
// already have taken an item, which is then lost, and in Boost 1.81 a
// cancelled receive also leaves the channel without its buffer. Feed one
// queue from several tasks instead. Likewise, with g++ 12 pass `send` a named
// value, not a braced temporary made inside the co_await expression.
#pragma once

#include "race.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <optional>
#include <utility>

namespace qor {

template <class T>
class Receiver;

namespace detail {
template <class T>
struct ChannelState {
  using Chan =
      boost::asio::experimental::channel<void(boost::system::error_code, std::optional<T>)>;
  ChannelState(const boost::asio::any_io_executor& ex, std::size_t capacity) : chan(ex, capacity) {}
  Chan chan;
  std::size_t senders = 1;
};
}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  Sender(const Sender& o) : s_(o.s_) {
    if (s_) ++s_->senders;
  }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { reset(); }

  explicit operator bool() const noexcept { return s_ != nullptr; }

  // Waits for room and queues `v`; false when the receiver is gone. Throws
  // operation_aborted when the wait is cancelled.
  boost::asio::awaitable<bool> send(T v) const {
    // With room (or a receiver waiting) the item goes in at once, without a
    // round through the event loop; the channel takes it only when it can.
    std::optional<T> item(std::move(v));
    if (s_->chan.try_send(boost::system::error_code{}, std::move(item))) co_return true;
    auto [ec] = co_await s_->chan.async_send(boost::system::error_code{}, std::move(item), use_tuple);
    // A cancelled send says nothing about the receiver: it is the task's end.
    throw_if_cancelled(ec);
    co_return !ec;
  }

  // Like send, but also gives up when `stop` is emitted while it waits for
  // room: nothing is queued then, and it returns false. Cancelling the task
  // still throws operation_aborted.
  boost::asio::awaitable<bool> send(T v, boost::asio::cancellation_signal& stop) const {
    std::optional<T> item(std::move(v));
    if (s_->chan.try_send(boost::system::error_code{}, std::move(item))) co_return true;
    auto state = co_await boost::asio::this_coro::cancellation_state;
    auto task = state.slot();
    // The wait listens to `stop` alone; the task's cancellation is passed on
    // to it.
    if (task.is_connected())
      task.assign([&stop](boost::asio::cancellation_type type) { stop.emit(type); });
    auto [ec] = co_await s_->chan.async_send(
        boost::system::error_code{}, std::move(item),
        boost::asio::bind_cancellation_slot(stop.slot(), use_tuple));
    if (task.is_connected()) task.clear();
    co_await throw_if_cancelled();
    co_return !ec;
  }

  // Queues `v` only if there is room now.
  bool try_send(T v) const {
    return s_->chan.try_send(boost::system::error_code{}, std::optional<T>(std::move(v)));
  }

  // The executor the channel runs on.
  boost::asio::any_io_executor get_executor() const { return s_->chan.get_executor(); }

  // True while the receiver exists.
  bool is_open() const { return s_ && s_->chan.is_open(); }

  // Drops this handle; the last one ends the channel after what is queued.
  void reset() {
    if (!s_) return;
    auto s = std::move(s_);
    if (--s->senders != 0) return;
    if (!s->chan.is_open()) return;
    if (s->chan.try_send(boost::system::error_code{}, std::optional<T>{})) return;
    // Full: the end marker waits for room like any message.
    s->chan.async_send(boost::system::error_code{}, std::optional<T>{},
                       [keep = s](boost::system::error_code) {});
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    close();
    s_ = std::move(o.s_);
    ended_ = o.ended_;
    return *this;
  }
  ~Receiver() { close(); }

  explicit operator bool() const noexcept { return s_ != nullptr; }

  // The next item, or nothing once every sender is gone and the queue is
  // empty. Throws operation_aborted when the wait is cancelled.
  boost::asio::awaitable<std::optional<T>> recv() {
    if (ended_ || !s_) co_return std::nullopt;
    // An item already queued is taken at once, without a round through the
    // event loop.
    std::optional<std::optional<T>> ready;
    bool taken = s_->chan.try_receive([&](boost::system::error_code ec, std::optional<T> v) {
      if (!ec) ready.emplace(std::move(v));
    });
    if (taken && ready) {
      if (!*ready) {
        ended_ = true;
        co_return std::nullopt;
      }
      co_return std::move(*ready);
    }
    auto [ec, v] = co_await s_->chan.async_receive(use_tuple);
    // A cancelled receive (the task stopped, or it lost a race) is not the
    // end of the channel: the next call receives normally.
    throw_if_cancelled(ec);
    if (ec || !v) {
      ended_ = true;
      co_return std::nullopt;
    }
    co_return std::move(v);
  }

  // Stops receiving: pending and later sends fail, queued items are dropped.
  void close() {
    if (s_) s_->chan.close();
    s_.reset();
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> s_;
  bool ended_ = false;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(const boost::asio::any_io_executor& ex,
                                               std::size_t capacity) {
  auto s = std::make_shared<detail::ChannelState<T>>(ex, capacity);
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace qor
