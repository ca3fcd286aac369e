#include "session_slot.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>
#include <unordered_set>
#include <vector>

namespace net = boost::asio;

namespace qor {

namespace detail {

// The shared state of a SessionSlot. Waiting receivers register a wake-up
// channel of one place; every write (and the sender's end) drops a token in
// each, and the receiver then compares versions.
struct SlotState {
  using Wakeup = net::experimental::concurrent_channel<void(boost::system::error_code)>;

  explicit SlotState(net::any_io_executor e) : ex(std::move(e)) {}

  // Tokens are dropped outside the mutex: a receiver may resume inline.
  static void wake(const std::vector<std::shared_ptr<Wakeup>>& list) {
    for (const auto& w : list) w->try_send(boost::system::error_code{});
  }
  std::vector<std::shared_ptr<Wakeup>> waiters_locked() const {
    return {waiters.begin(), waiters.end()};
  }

  net::any_io_executor ex;
  std::mutex m;
  PeerSessionPtr value;
  std::uint64_t version = 0;
  bool sender_gone = false;
  std::unordered_set<std::shared_ptr<Wakeup>> waiters;
};

}  // namespace detail

SlotSender::SlotSender(std::shared_ptr<detail::SlotState> s) : s_(std::move(s)) {}

SlotSender::~SlotSender() {
  std::vector<std::shared_ptr<detail::SlotState::Wakeup>> list;
  {
    std::lock_guard lock(s_->m);
    s_->sender_gone = true;
    list = s_->waiters_locked();
  }
  detail::SlotState::wake(list);
}

PeerSessionPtr SlotSender::replace(PeerSessionPtr v) const {
  std::vector<std::shared_ptr<detail::SlotState::Wakeup>> list;
  {
    std::lock_guard lock(s_->m);
    std::swap(v, s_->value);
    ++s_->version;
    list = s_->waiters_locked();
  }
  detail::SlotState::wake(list);
  return v;
}

PeerSessionPtr SlotSender::borrow() const {
  std::lock_guard lock(s_->m);
  return s_->value;
}

SlotReceiver::SlotReceiver(std::shared_ptr<detail::SlotState> s) : s_(std::move(s)) {
  std::lock_guard lock(s_->m);
  seen_ = s_->version;
}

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
  // Called with the state's mutex held.
  if (wake_) return;
  wake_ = std::make_shared<Wakeup>(s_->ex, 1);
  s_->waiters.insert(wake_);
}

void SlotReceiver::detach() {
  if (!s_ || !wake_) return;
  std::lock_guard lock(s_->m);
  s_->waiters.erase(wake_);
  wake_.reset();
}

PeerSessionPtr SlotReceiver::borrow() const {
  std::lock_guard lock(s_->m);
  return s_->value;
}

net::awaitable<bool> SlotReceiver::changed() {
  for (;;) {
    std::shared_ptr<Wakeup> wake;
    {
      std::lock_guard lock(s_->m);
      if (s_->version != seen_) {
        seen_ = s_->version;
        co_return true;
      }
      if (s_->sender_gone) co_return false;
      attach();
      wake = wake_;
    }
    auto [ec] = co_await wake->async_receive(net::as_tuple(net::use_awaitable));
    if (ec == net::error::operation_aborted || ec == net::experimental::error::channel_cancelled)
      throw boost::system::system_error(net::error::operation_aborted);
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
