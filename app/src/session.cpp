/*
 * Keeps the current peer session in a watched slot, tracks each session's streams, routes the
 * host's frames into them, and runs the reconnecting tunnel for one peer. run_peer loops over
 * connect_and_serve, which connects to the relay, completes the handshake and runs the tunnel
 * alongside dispatch_frames in serve_session. A Hello frame builds a fresh PeerSession and stores
 * it in the slot, closing the one it replaces; Data frames are put back together into whole
 * messages for their stream's channel, and Close frames drop the stream. Each session's stream map
 * is guarded by streams_mutex and the slot by its own mutex; senders are always released after
 * those locks are let go.
 */
#include "session.hpp"

#include "error.hpp"
#include "log.hpp"
#include "msg.hpp"
#include "race.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <random>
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
    // The channel has one place, so try_send fails when a token is already waiting; several writes
    // before a receiver wakes collapse into one wake-up, which is enough because the receiver
    // rereads the version.
    for (const auto& w : list) w->try_send(boost::system::error_code{});
  }
  // The caller must hold `m`; the copy lets wake() run after the mutex is released.
  std::vector<std::shared_ptr<Wakeup>> waiters_locked() const {
    return {waiters.begin(), waiters.end()};
  }

  net::any_io_executor ex;
  std::mutex m;
  PeerSessionPtr value;
  // Counts every replace, even one that stores the same pointer, so each write is seen as a
  // change.
  std::uint64_t version = 0;
  bool sender_gone = false;
  // One channel per receiver that has waited in changed(); it stays registered until that receiver
  // detaches.
  std::unordered_set<std::shared_ptr<Wakeup>> waiters;
};

}  // namespace detail

// ---- PeerSession ----

bool PeerSession::has_stream(std::uint32_t id) {
  std::lock_guard lock(streams_mutex);
  return streams.contains(id);
}

void PeerSession::close() {
  // Set before the streams are dropped, so whoever sees a stream channel end already finds the
  // session closed.
  closed.store(true);
  std::unordered_map<std::uint32_t, StreamSender> dropped;
  {
    std::lock_guard lock(streams_mutex);
    // The senders move into the local map, which is destroyed when the function returns, after the
    // lock.
    dropped.swap(streams);
  }
  // The senders go here, outside the lock: each one ends its stream channel.
}

namespace {

// Removes `id` from the session's streams; the sender is released after the
// lock. True when there was an entry.
bool unregister(PeerSession& s, std::uint32_t id) {
  // Declared outside the block so the sender is destroyed, ending its channel, only once the lock
  // is released.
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
    // Lets changed() return false instead of waiting for a write that can no longer come.
    s_->sender_gone = true;
    list = s_->waiters_locked();
  }
  detail::SlotState::wake(list);
}

PeerSessionPtr SlotSender::replace(PeerSessionPtr v) const {
  std::vector<std::shared_ptr<detail::SlotState::Wakeup>> list;
  {
    std::lock_guard lock(s_->m);
    // The old value leaves in `v` and is returned, so the caller can close the session it
    // replaced.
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
  // Starts at the current version, so the first changed() reports only writes made after this
  // receiver was built.
  seen_ = s_->version;
}

// The copy gets no wake channel; it registers its own the first time it waits.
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
  // The wake channel is still in the state's waiters, so it moves along with the receiver rather
  // than being registered again.
  wake_ = std::move(o.wake_);
  seen_ = o.seen_;
  return *this;
}

SlotReceiver::~SlotReceiver() { detach(); }

void SlotReceiver::attach() {
  // Called with the state's mutex held.
  if (wake_) return;
  // Created once per receiver, on the first wait, with room for one token.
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
      // The version is checked before sender_gone, so a last write made just before the sender
      // went is still reported as true.
      if (s_->version != seen_) {
        seen_ = s_->version;
        co_return true;
      }
      if (s_->sender_gone) co_return false;
      // A write between releasing the lock and the receive leaves its token in the channel, so the
      // wake-up is not lost.
      attach();
      wake = wake_;
    }
    auto [ec] = co_await wake->async_receive(net::as_tuple(net::use_awaitable));
    // Cancellation surfaces as operation_aborted; any other outcome loops back and rereads the
    // version.
    if (ec == net::error::operation_aborted || ec == net::experimental::error::channel_cancelled)
      throw boost::system::system_error(net::error::operation_aborted);
  }
}

net::awaitable<PeerSessionPtr> SlotReceiver::wait_for_session() {
  for (;;) {
    if (auto v = borrow()) co_return v;
    // Once the sender is gone the current value is returned as it stands, which may be null.
    if (!co_await changed()) co_return borrow();
  }
}

std::pair<std::shared_ptr<SlotSender>, SlotReceiver> make_session_slot(const net::any_io_executor& ex) {
  auto s = std::make_shared<detail::SlotState>(ex);
  return {std::make_shared<SlotSender>(s), SlotReceiver(s)};
}

// ---- Streams ----

net::awaitable<std::pair<std::uint32_t, StreamReceiver>> open_stream(PeerSessionPtr session) {
  // Ids advance by two, so every stream of one session keeps the parity of the first id.
  std::uint32_t id = session->next_stream_id.fetch_add(2);
  auto [tx, rx] = make_channel<StreamMessage>(co_await net::this_coro::executor, kStreamCapacity);
  StreamSender replaced;
  {
    std::lock_guard lock(session->streams_mutex);
    auto& slot = session->streams[id];
    // Any sender already under this id is moved out and released after the lock, ending its
    // channel.
    replaced = std::exchange(slot, std::move(tx));
  }
  replaced.reset();
  // If the Open frame cannot be queued, the entry is removed again, so the map holds no stream the
  // host never heard of.
  if (!co_await session->frame_tx.send(encode_frame(FrameKind::Open, id, 0))) {
    unregister(*session, id);
    throw Error("tunnel closed");
  }
  co_return std::pair{id, std::move(rx)};
}

net::awaitable<void> close_stream(PeerSessionPtr session, std::uint32_t id) {
  // Only the side that still held the stream sends Close, so a second close, or one after the
  // host's Close, sends nothing; the send's outcome is ignored.
  if (!unregister(*session, id)) co_return;
  (void)co_await session->frame_tx.send(encode_frame(FrameKind::Close, id, 0));
}

// ---- Dispatcher ----

namespace {

// Decodes UTF-8, replacing each maximal invalid subsequence with U+FFFD.
std::string utf8_lossy(std::span<const std::uint8_t> in) {
  // Example: bytes E2 82 41 give E2 needing two continuation bytes; 82 passes, 41 fails, so j-i is
  // 2, not 3, and one U+FFFD is written for E2 82 before 41 is copied as "A".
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
    // C0, C1, F5 to FF and stray continuation bytes fall to the else branch; the narrowed ranges
    // after E0, ED, F0 and F4 reject overlong forms, surrogates and code points above U+10FFFF.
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
      // Input ending mid-sequence stops here and is replaced as one invalid subsequence.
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
  // Parsed without exceptions, so invalid JSON gives a discarded value that is not an object and
  // yields "".
  auto doc = nlohmann::json::parse(version, nullptr, false);
  if (!doc.is_object()) return {};
  auto it = doc.find("Browser");
  if (it == doc.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Used only by the dispatch task, so `partial` and `oversized` need no lock; `current` is the
// session built by the last Hello, null before any.
struct Dispatcher {
  std::string peer;
  Sender<EncodedFrame> frame_tx;
  std::shared_ptr<SlotSender> slot_tx;
  PeerSessionPtr current;
  std::unordered_map<std::uint32_t, std::vector<std::uint8_t>> partial;
  std::unordered_set<std::uint32_t> oversized;

  net::awaitable<void> on_data(const Frame& f) {
    const std::uint32_t id = f.stream_id;
    // Data for a stream this side does not hold, or before any Hello, is dropped.
    if (!current || !current->has_stream(id)) co_return;
    if (oversized.contains(id)) {
      // The rest of an over-long message is skipped until its last chunk.
      if (f.last_chunk()) oversized.erase(id);
      co_return;
    }
    auto part = partial.find(id);
    std::size_t total = (part == partial.end() ? 0 : part->second.size()) + f.payload.size();
    // The check covers what is already buffered plus this chunk, so a message split into small
    // chunks is still bounded.
    if (total > kMaxMessage) {
      if (part != partial.end()) partial.erase(part);
      // Marked only when more chunks follow; a last chunk leaves nothing to skip.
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
    // The sender is copied under the lock and sent to outside it, because the send can suspend
    // while the channel is full.
    StreamSender tx;
    {
      std::lock_guard lock(current->streams_mutex);
      auto it = current->streams.find(id);
      if (it == current->streams.end()) co_return;
      tx = it->second;
    }
    // A failed send means the local end is gone; the stream is only removed here, and no Close
    // frame is sent.
    if (!co_await tx.send(std::move(msg))) unregister(*current, id);
  }

  void on_close(const Frame& f) {
    // The host ended the stream, so no Close is sent back.
    partial.erase(f.stream_id);
    oversized.erase(f.stream_id);
    if (current) unregister(*current, f.stream_id);
  }

  void on_hello(const Frame& f) {
    // The Hello payload is the host's version document, kept as text even if its bytes are not
    // valid UTF-8.
    std::string version = utf8_lossy(f.payload.span());
    log::event(log::Level::Info, log::kSession, {{"peer", peer}}, "vm connected ({})",
               browser_of(version));
    auto fresh = std::make_shared<PeerSession>(std::move(version), frame_tx);
    // The new session is stored before the old one is closed, so readers of the slot never get a
    // closed session from then on.
    if (auto previous = slot_tx->replace(fresh)) previous->close();
    current = std::move(fresh);
    // Half-received messages belong to the session that is gone; the new
    // one numbers its streams from 1 again, so they must not carry over.
    partial.clear();
    oversized.clear();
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
        // Open frames from the host are ignored.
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

// ---- The tunnel task ----

namespace {

using Clock = std::chrono::steady_clock;

// A uniform fraction in [0, 1) from 52 random bits of a per-thread
// generator seeded by the operating system.
double random_fraction() {
  thread_local std::mt19937_64 gen([] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }());
  return static_cast<double>(gen() >> 12) * 0x1p-52;
}

net::awaitable<bool> task_cancelled() {
  auto cs = co_await net::this_coro::cancellation_state;
  co_return cs.cancelled() != net::cancellation_type::none;
}

}  // namespace

net::awaitable<void> serve_session(const TunnelTarget& target, RelayStream stream, NoiseSender sender,
                                   NoiseReceiver receiver, const TunnelTimings& timings) {
  auto ex = co_await net::this_coro::executor;
  // `out` carries encoded frames from the dispatcher and the streams to the tunnel; `in` carries
  // decoded frames from the tunnel to the dispatcher.
  auto [out_tx, out_rx] = make_channel<EncodedFrame>(ex, kFrameCapacity);
  auto [in_tx, in_rx] = make_channel<Frame>(ex, kFrameCapacity);
  co_await race(run_tunnel(std::move(stream), std::move(sender), std::move(receiver), std::move(out_rx),
                           std::move(in_tx), timings),
                dispatch_frames(target.peer.name, std::move(in_rx), std::move(out_tx), target.slot_tx));
}

net::awaitable<void> connect_and_serve(const TunnelTarget& target, const PeerTimings& timings,
                                       Clock::time_point& started) {
  // Written through the reference first, so run_peer measures the attempt from its start even when
  // it throws.
  started = Clock::now();
  const Peer& peer = target.peer;
  auto url = relay_ws_url(peer.relay_url, fmt::format("/v1/ch/{}?role=client", peer.routing_id));
  // The key is decoded before connecting, so a bad key fails without opening a relay connection.
  Key32 peer_key = with_context(fmt::format("peer {}: bad peer_pub", peer.name),
                                [&] { return decode_key(peer.peer_pub); });
  RelayStream stream = co_await with_context("connect relay", connect_relay(url, target.proxy));
  log::event(log::Level::Info, log::kSession, {{"peer", peer.name}}, "connected to relay, waiting for vm");

  std::optional<std::pair<NoiseSender, NoiseReceiver>> halves;
  std::exception_ptr failure;
  try {
    co_await wait_ready(stream, timings.tunnel);
    halves = co_await establish(stream, target.keys.private_key, peer_key, timings.tunnel);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // A cancelled task skips the graceful close; either way the handshake failure is rethrown.
    if (!co_await task_cancelled()) {
      co_await stream.close_within(timings.close_wait);
    }
    std::rethrow_exception(failure);
  }
  log::event(log::Level::Info, log::kSession, {{"peer", peer.name}}, "secure session established");
  co_await serve_session(target, std::move(stream), std::move(halves->first), std::move(halves->second),
                         timings.tunnel);
}

net::awaitable<void> run_peer(TunnelTarget target, PeerTimings timings) {
  const std::string& name = target.peer.name;
  auto backoff = timings.backoff_start;
  for (;;) {
    Clock::time_point started = Clock::now();
    std::exception_ptr failure;
    try {
      co_await connect_and_serve(target, timings, started);
    } catch (...) {
      failure = std::current_exception();
    }
    // An aborted task leaves the slot and the session as they are.
    if (co_await task_cancelled()) {
      if (failure) std::rethrow_exception(failure);
      throw boost::system::system_error(net::error::operation_aborted);
    }

    // Readers that take the slot's value from now on never get the old
    // session; then its streams end with `closed` already set.
    if (auto previous = target.slot_tx->replace(nullptr)) previous->close();

    if (failure) {
      Error e = to_error(failure);
      // A Replaced error ends the loop for good, with exit code 5.
      if (e.is(ErrorKind::Replaced)) {
        throw Error::fatal(
            5, fmt::format("another qor client for peer {} took over (newest wins); stopping", name));
      }
      if (e.is(ErrorKind::SessionRejected)) {
        log::event(log::Level::Warn, log::kSession, {{"peer", name}}, "{}", e.root_message());
      } else {
        log::event(log::Level::Info, log::kSession, {{"peer", name}}, "tunnel ended: {}", e.chain());
      }
    }

    // An attempt that lasted at least reset_after counts as healthy, so the next wait starts small
    // again.
    if (Clock::now() - started >= timings.reset_after) backoff = timings.backoff_start;
    double u = timings.random ? timings.random() : random_fraction();
    auto delay = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double, std::milli>(backoff) * (0.8 + 0.4 * u));
    backoff = std::min(backoff * 2, timings.backoff_max);
    log::event(log::Level::Info, log::kSession, {{"peer", name}}, "reconnecting in {:.1f}s",
               std::chrono::duration<double>(delay).count());
    net::steady_timer t(co_await net::this_coro::executor, delay);
    co_await t.async_wait(net::use_awaitable);
  }
}

}  // namespace qor
