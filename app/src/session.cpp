#include "session.hpp"

#include "error.hpp"
#include "log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <unordered_set>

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

// ---- PeerSession ----

bool PeerSession::has_stream(std::uint32_t id) {
  std::lock_guard lock(streams_mutex);
  return streams.contains(id);
}

void PeerSession::close() {
  closed.store(true);
  std::unordered_map<std::uint32_t, StreamSender> dropped;
  {
    std::lock_guard lock(streams_mutex);
    dropped.swap(streams);
  }
  // The senders go here, outside the lock: each one ends its stream channel.
}

namespace {

// Removes `id` from the session's streams; the sender is released after the
// lock. True when there was an entry.
bool unregister(PeerSession& s, std::uint32_t id) {
  StreamSender removed;
  {
    std::lock_guard lock(s.streams_mutex);
    auto it = s.streams.find(id);
    if (it == s.streams.end()) return false;
    removed = std::move(it->second);
    s.streams.erase(it);
  }
  return true;
}

}  // namespace

// ---- SessionSlot ----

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
    if (ec == net::error::operation_aborted) throw boost::system::system_error(ec);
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

// ---- Streams ----

net::awaitable<std::pair<std::uint32_t, StreamReceiver>> open_stream(PeerSessionPtr session) {
  std::uint32_t id = session->next_stream_id.fetch_add(2);
  auto [tx, rx] = make_channel<StreamMessage>(co_await net::this_coro::executor, kStreamCapacity);
  StreamSender replaced;
  {
    std::lock_guard lock(session->streams_mutex);
    auto& slot = session->streams[id];
    replaced = std::exchange(slot, std::move(tx));
  }
  replaced.reset();
  if (!co_await session->frame_tx.send(encode_frame(FrameKind::Open, id, 0))) {
    unregister(*session, id);
    throw Error("tunnel closed");
  }
  co_return std::pair{id, std::move(rx)};
}

net::awaitable<void> close_stream(PeerSessionPtr session, std::uint32_t id) {
  if (!unregister(*session, id)) co_return;
  (void)co_await session->frame_tx.send(encode_frame(FrameKind::Close, id, 0));
}

// ---- Dispatcher ----

namespace {

// Decodes UTF-8, replacing each maximal invalid subsequence with U+FFFD.
std::string utf8_lossy(std::span<const std::uint8_t> in) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0, n = in.size();
  while (i < n) {
    std::uint8_t b = in[i];
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    std::size_t need = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    for (std::size_t k = 0; k < need; ++k, ++j) {
      if (j >= n) break;
      std::uint8_t c = in[j];
      std::uint8_t l = k == 0 ? lo : 0x80, h = k == 0 ? hi : 0xBF;
      if (c < l || c > h) break;
    }
    if (j - i == need + 1) {
      out.append(reinterpret_cast<const char*>(in.data() + i), need + 1);
    } else {
      out += kReplacement;
    }
    i = j;
  }
  return out;
}

// The "Browser" member of a version document, or "" when there is none.
std::string browser_of(const std::string& version) {
  auto doc = nlohmann::json::parse(version, nullptr, false);
  if (!doc.is_object()) return {};
  auto it = doc.find("Browser");
  if (it == doc.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

struct Dispatcher {
  std::string peer;
  Sender<EncodedFrame> frame_tx;
  std::shared_ptr<SlotSender> slot_tx;
  PeerSessionPtr current;
  std::unordered_map<std::uint32_t, std::vector<std::uint8_t>> partial;
  std::unordered_set<std::uint32_t> oversized;

  net::awaitable<void> on_data(const Frame& f) {
    const std::uint32_t id = f.stream_id;
    if (!current || !current->has_stream(id)) co_return;
    if (oversized.contains(id)) {
      if (f.last_chunk()) oversized.erase(id);
      co_return;
    }
    auto part = partial.find(id);
    std::size_t total = (part == partial.end() ? 0 : part->second.size()) + f.payload.size();
    if (total > kMaxMessage) {
      if (part != partial.end()) partial.erase(part);
      if (!f.last_chunk()) oversized.insert(id);
      log::event(log::Level::Warn, log::kSession, {{"stream", std::to_string(id)}},
                 "message from vm exceeds 64 MiB; closing stream");
      co_await close_stream(current, id);
      co_return;
    }
    if (!f.last_chunk()) {
      auto& buf = part == partial.end() ? partial[id] : part->second;
      buf.insert(buf.end(), f.payload.begin(), f.payload.end());
      co_return;
    }
    StreamMessage msg;
    if (part != partial.end()) {
      msg = std::move(part->second);
      partial.erase(part);
      msg.insert(msg.end(), f.payload.begin(), f.payload.end());
    } else {
      msg.assign(f.payload.begin(), f.payload.end());
    }
    StreamSender tx;
    {
      std::lock_guard lock(current->streams_mutex);
      auto it = current->streams.find(id);
      if (it == current->streams.end()) co_return;
      tx = it->second;
    }
    if (!co_await tx.send(std::move(msg))) unregister(*current, id);
  }

  void on_close(const Frame& f) {
    partial.erase(f.stream_id);
    oversized.erase(f.stream_id);
    if (current) unregister(*current, f.stream_id);
  }

  void on_hello(const Frame& f) {
    std::string version = utf8_lossy(f.payload.span());
    log::event(log::Level::Info, log::kSession, {{"peer", peer}}, "vm connected ({})",
               browser_of(version));
    auto fresh = std::make_shared<PeerSession>(std::move(version), frame_tx);
    if (auto previous = slot_tx->replace(fresh)) previous->close();
    current = std::move(fresh);
  }
};

}  // namespace

net::awaitable<void> dispatch_frames(std::string peer, Receiver<Frame> inbound,
                                     Sender<EncodedFrame> frame_tx,
                                     std::shared_ptr<SlotSender> slot_tx) {
  Dispatcher d{std::move(peer), std::move(frame_tx), std::move(slot_tx), {}, {}, {}};
  while (auto f = co_await inbound.recv()) {
    switch (f->kind) {
      case FrameKind::Open:
        break;
      case FrameKind::Data:
        co_await d.on_data(*f);
        break;
      case FrameKind::Close:
        d.on_close(*f);
        break;
      case FrameKind::Hello:
        d.on_hello(*f);
        break;
    }
  }
}

}  // namespace qor
