#include "session_slot.hpp"

#include "race.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <unordered_set>
#include <vector>

namespace net = boost::asio;

namespace qor {

namespace detail {

// The shared state of a SessionSlot. Waiting receivers register a wake-up
// channel of one place; every write (and the sender's end) drops a token in
// each, and the receiver then compares versions.
struct SlotState {
  using Wakeup = net::experimental::channel<void(boost::system::error_code)>;

  explicit SlotState(net::any_io_executor e) : ex(std::move(e)) {}

  // Drops a token in every waiter's channel. Taken from a copy of the set:
  // a receiver may resume inline and register or leave meanwhile.
  void wake() const {
    std::vector<std::shared_ptr<Wakeup>> list(waiters.begin(), waiters.end());
    for (const auto& w : list) w->try_send(boost::system::error_code{});
  }

  net::any_io_executor ex;
  PeerSessionPtr value;
  std::uint64_t version = 0;
  bool sender_gone = false;
  std::unordered_set<std::shared_ptr<Wakeup>> waiters;
};

}  // namespace detail

SlotSender::SlotSender(std::shared_ptr<detail::SlotState> s) : s_(std::move(s)) {}

SlotSender::~SlotSender() {
  s_->sender_gone = true;
  s_->wake();
}

PeerSessionPtr SlotSender::replace(PeerSessionPtr v) const {
  std::swap(v, s_->value);
  ++s_->version;
  s_->wake();
  return v;
}

PeerSessionPtr SlotSender::borrow() const { return s_->value; }

SlotReceiver::SlotReceiver(std::shared_ptr<detail::SlotState> s) : s_(std::move(s)) { seen_ = s_->version; }

SlotReceiver::SlotReceiver(const SlotReceiver& o) : s_(o.s_), seen_(o.seen_) {}

SlotReceiver& SlotReceiver::operator=(const SlotReceiver& o) {
  if (this == &o) return *this;
  detach();
  s_ = o.s_;
  seen_ = o.seen_;
  return *this;
}

SlotReceiver::SlotReceiver(SlotReceiver&& o) noexcept
    : s_(std::move(o.s_)), wake_(std::move(o.wake_)), seen_(o.seen_) {}

SlotReceiver& SlotReceiver::operator=(SlotReceiver&& o) noexcept {
  if (this == &o) return *this;
  detach();
  s_ = std::move(o.s_);
  wake_ = std::move(o.wake_);
  seen_ = o.seen_;
  return *this;
}

SlotReceiver::~SlotReceiver() { detach(); }

void SlotReceiver::attach() {
  if (wake_) return;
  wake_ = std::make_shared<Wakeup>(s_->ex, 1);
  s_->waiters.insert(wake_);
}

void SlotReceiver::detach() {
  if (!s_ || !wake_) return;
  s_->waiters.erase(wake_);
  wake_.reset();
}

PeerSessionPtr SlotReceiver::borrow() const { return s_->value; }

net::awaitable<bool> SlotReceiver::changed() {
  for (;;) {
    if (s_->version != seen_) {
      seen_ = s_->version;
      co_return true;
    }
    if (s_->sender_gone) co_return false;
    attach();
    std::shared_ptr<Wakeup> wake = wake_;
    auto [ec] = co_await wake->async_receive(use_tuple);
    throw_if_cancelled(ec);
  }
}

net::awaitable<PeerSessionPtr> SlotReceiver::wait_for_session() {
  for (;;) {
    if (auto v = borrow()) co_return v;
    if (!co_await changed()) co_return borrow();
  }
}

std::pair<std::shared_ptr<SlotSender>, SlotReceiver> make_session_slot(const net::any_io_executor& ex) {
  auto s = std::make_shared<detail::SlotState>(ex);
  return {std::make_shared<SlotSender>(s), SlotReceiver(s)};
}

}  // namespace qor
