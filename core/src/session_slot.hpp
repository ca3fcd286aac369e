// The session slot: where the tunnel task publishes the current peer
// session (or none) for everyone who serves it. One writer, any number of
// readers; every write (also none over none) wakes every waiting reader, and
// readers can take the current value without waiting.
//
//     auto [slot_tx, slot_rx] = make_session_slot(ex);
//     slot_tx->replace(session);                    // the tunnel task
//     auto current = slot_rx.borrow();              // no wait
//     auto first = co_await slot_rx.wait_for_session();
//
// A slot and all its ends are used on the one thread of the event loop.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>

#include <cstdint>
#include <memory>
#include <utility>

namespace qor {

struct PeerSession;
using PeerSessionPtr = std::shared_ptr<PeerSession>;

namespace detail {
struct SlotState;
}

// Sending end of a SessionSlot. Only the tunnel task writes; share it as
// std::shared_ptr<SlotSender>. When it is destroyed the slot is closed and
// every waiting reader wakes.
class SlotSender {
 public:
  explicit SlotSender(std::shared_ptr<detail::SlotState> s);
  SlotSender(const SlotSender&) = delete;
  SlotSender& operator=(const SlotSender&) = delete;
  ~SlotSender();

  // Replaces the value, wakes every waiting reader (also when none replaces
  // none) and returns the previous value.
  PeerSessionPtr replace(PeerSessionPtr v) const;
  // The current value.
  PeerSessionPtr borrow() const;

 private:
  std::shared_ptr<detail::SlotState> s_;
};

// Receiving end of a SessionSlot. Copy it freely: every copy sees every write.
// A single copy must not be waited on by two coroutines at once.
class SlotReceiver {
 public:
  SlotReceiver() = default;
  explicit SlotReceiver(std::shared_ptr<detail::SlotState> s);
  SlotReceiver(const SlotReceiver& o);
  SlotReceiver& operator=(const SlotReceiver& o);
  SlotReceiver(SlotReceiver&&) noexcept;
  SlotReceiver& operator=(SlotReceiver&&) noexcept;
  ~SlotReceiver();

  // The current value, without waiting.
  PeerSessionPtr borrow() const;
  // Waits for a write this receiver has not yet seen (returns at once when
  // one happened since the last call or since the receiver was made); false
  // once the sending end is gone and no unseen write remains.
  boost::asio::awaitable<bool> changed();
  // Waits until the slot holds a session, looking at once and after every
  // write; null when the sending end is gone first.
  boost::asio::awaitable<PeerSessionPtr> wait_for_session();

 private:
  using Wakeup = boost::asio::experimental::channel<void(boost::system::error_code)>;
  void attach();
  void detach();

  std::shared_ptr<detail::SlotState> s_;
  std::shared_ptr<Wakeup> wake_;
  std::uint64_t seen_ = 0;
};

// A new, empty slot: one shared sending end and a first receiver.
std::pair<std::shared_ptr<SlotSender>, SlotReceiver> make_session_slot(
    const boost::asio::any_io_executor& ex);

}  // namespace qor
