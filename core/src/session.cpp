#include "session.hpp"

#include "buffer_pool.hpp"
#include "error.hpp"
#include "log.hpp"
#include "msg.hpp"
#include "race.hpp"
#include "task.hpp"
#include "utf8.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <tuple>
#include <vector>

namespace net = boost::asio;

namespace qor {

// ---- Streams ----

namespace {

// Blocks of a message being reassembled grow with it, so that a small one
// takes little and a large one few allocations; the unused tail of the last
// block stays under kMaxBlock.
constexpr std::size_t kMinBlock = 4 * 1024;
constexpr std::size_t kMaxBlock = 1024 * 1024;

}  // namespace

StreamMessage& StreamMessage::operator=(StreamMessage&& o) noexcept {
  if (this != &o) {
    uncount();
    SharedBytes::operator=(std::move(o));
    room_ = std::move(o.room_);
    counted_ = std::exchange(o.counted_, 0);
  }
  return *this;
}

void StreamMessage::count_in(std::shared_ptr<StreamRoom> room) {
  uncount();
  counted_ = pinned();
  room->queued += counted_;
  room_ = std::move(room);
}

void StreamMessage::uncount() noexcept {
  if (!room_) return;
  room_->queued -= counted_;
  (void)room_->wake.try_send(boost::system::error_code{});  // one pending wake-up is enough
  room_.reset();
  counted_ = 0;
}

void Reassembly::append(std::span<const std::uint8_t> chunk, BufferPool* pool) {
  while (!chunk.empty()) {
    if (blocks_.empty() || blocks_.back().used == blocks_.back().capacity) {
      const std::size_t wanted = std::clamp(std::max(size_, chunk.size()), kMinBlock, kMaxBlock);
      Block b{nullptr, wanted, 0};
      if (pool) std::tie(b.bytes, b.capacity) = pool->take(wanted);
      else b.bytes = std::make_shared_for_overwrite<std::uint8_t[]>(wanted);
      blocks_.push_back(std::move(b));
      pinned_ += blocks_.back().capacity;
      if (held_) *held_ += blocks_.back().capacity;
    }
    Block& b = blocks_.back();
    const std::size_t n = std::min(chunk.size(), b.capacity - b.used);
    std::memcpy(b.bytes.get() + b.used, chunk.data(), n);
    b.used += n;
    size_ += n;
    chunk = chunk.subspan(n);
  }
}

SharedBytes Reassembly::finish(std::span<const std::uint8_t> last, BufferPool* pool) {
  auto [message, out] = pool ? pool->allocate(size_ + last.size()) : SharedBytes::allocate(size_ + last.size());
  for (const Block& b : blocks_) {
    std::memcpy(out, b.bytes.get(), b.used);
    out += b.used;
  }
  if (!last.empty()) std::memcpy(out, last.data(), last.size());
  clear();
  return message;
}

void Reassembly::clear() noexcept {
  std::vector<Block>().swap(blocks_);
  if (held_) *held_ -= pinned_;
  size_ = pinned_ = 0;
}

net::awaitable<std::optional<StreamMessage>> StreamReceiver::recv() { co_return co_await rx_.recv(); }

StreamReceiver& StreamReceiver::operator=(StreamReceiver&& o) noexcept {
  if (this != &o) {
    close();
    rx_ = std::move(o.rx_);
    room_ = std::move(o.room_);
    session_ = std::move(o.session_);
    id_ = o.id_;
  }
  return *this;
}

void StreamReceiver::close() noexcept {
  rx_.close();
  if (room_) room_->wake.close();
  if (auto s = session_.lock()) {
    // Only its own registration: the id may have been taken again since.
    OpenStreamPtr registered = s->find_stream(id_);
    if (registered && registered->room == room_) s->drop_stream(id_);
  }
  session_.reset();
  room_.reset();
}

// ---- PeerSession ----

bool PeerSession::has_stream(std::uint32_t id) { return streams.contains(id); }

OpenStreamPtr PeerSession::find_stream(std::uint32_t id) {
  auto it = streams.find(id);
  return it == streams.end() ? nullptr : it->second;
}

void PeerSession::close() {
  closed = true;
  // Sends still waiting for room give up: once they are in the channel,
  // they would follow frames of the session that replaced this one.
  // (Their completions are posted, so none runs in here.)
  std::vector<net::cancellation_signal*> waiting;
  waiting.swap(waiting_);
  for (auto* stop : waiting) stop->emit(net::cancellation_type::terminal);
  // Each registration dropped ends its stream channel; the map is empty
  // first, whatever a woken receiver does.
  std::unordered_map<std::uint32_t, OpenStreamPtr> dropped;
  dropped.swap(streams);
}

net::awaitable<bool> PeerSession::send_frame(EncodedFrame frame) {
  if (closed) co_return false;
  net::cancellation_signal stop;
  waiting_.push_back(&stop);
  struct Unlist {
    std::vector<net::cancellation_signal*>& waiting;
    net::cancellation_signal* stop;
    ~Unlist() { std::erase(waiting, stop); }
  } unlist{waiting_, &stop};
  co_return co_await frame_tx.send(std::move(frame), stop);
}

namespace {

// Removes `id` from the session's streams; the registration is released
// once the entry is gone. True when there was an entry.
bool unregister(PeerSession& s, std::uint32_t id) {
  auto it = s.streams.find(id);
  if (it == s.streams.end()) return false;
  OpenStreamPtr removed = std::move(it->second);
  s.streams.erase(it);
  return true;
}

// Sends a Close frame that could not go in at once, as soon as there is room.
net::awaitable<void> send_close_later(PeerSessionPtr session, EncodedFrame close) {
  try {
    (void)co_await session->send_frame(std::move(close));
  } catch (const boost::system::system_error&) {
    // The loop is stopping.
  }
}

}  // namespace

void PeerSession::drop_stream(std::uint32_t id) {
  if (!unregister(*this, id) || closed) return;
  EncodedFrame close = encode_frame(FrameKind::Close, id, 0);
  if (frame_tx.try_send(close)) return;
  spawn_detached(frame_tx.get_executor(), send_close_later(shared_from_this(), std::move(close)));
}

net::awaitable<std::pair<std::uint32_t, StreamReceiver>> open_stream(PeerSessionPtr session) {
  // A closed session opens nothing: its Open would follow the frames of the
  // session that replaced it.
  if (session->closed) throw Error("tunnel closed");
  std::uint32_t id = session->next_stream_id;
  session->next_stream_id += 2;
  auto ex = co_await net::this_coro::executor;
  auto [tx, rx] = make_channel<StreamMessage>(ex, kStreamCapacity);
  auto stream = std::make_shared<OpenStream>(session->unfinished);
  stream->tx = std::move(tx);
  stream->room = std::make_shared<StreamRoom>(ex);
  StreamReceiver receiver(std::move(rx), stream->room, session, id);
  OpenStreamPtr replaced = std::exchange(session->streams[id], std::move(stream));
  replaced.reset();
  bool sent = false;
  try {
    sent = co_await session->send_frame(encode_frame(FrameKind::Open, id, 0));
  } catch (...) {
    unregister(*session, id);  // before the receiver goes: no Close for a stream never opened
    throw;
  }
  if (!sent) {
    unregister(*session, id);
    throw Error("tunnel closed");
  }
  co_return std::pair{id, std::move(receiver)};
}

net::awaitable<void> close_stream(PeerSessionPtr session, std::uint32_t id) {
  if (!unregister(*session, id)) co_return;
  (void)co_await session->send_frame(encode_frame(FrameKind::Close, id, 0));
}

// ---- Dispatcher ----

namespace {

// The "Browser" member of a version document, or "" when there is none.
std::string browser_of(const std::string& version) {
  auto doc = nlohmann::json::parse(version, nullptr, false);
  if (!doc.is_object()) return {};
  auto it = doc.find("Browser");
  if (it == doc.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// What a client whose host message was refused is told, naming the limit.
constexpr std::string_view kTooLargeReason = "message from browser exceeds 64 MiB";
constexpr std::string_view kTooMuchReason = "unfinished messages from browser exceed 256 MiB";
static_assert(kMaxMessage == 64u << 20 && kUnfinishedBytes == 256u << 20);

// The host names its browser in every Hello, and may send any number of
// them: the name is logged only when it changes, at most once per interval,
// and cut to a length that fits a log line.
constexpr std::size_t kLoggedBrowserMax = 256;
constexpr std::chrono::seconds kHelloLogInterval{1};

// `text` (valid UTF-8) cut to at most kLoggedBrowserMax bytes on a character
// boundary, with "..." when something was cut.
std::string shortened(std::string text) {
  if (text.size() <= kLoggedBrowserMax) return text;
  std::size_t end = kLoggedBrowserMax;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text + "...";
}

// Queues `msg` for the stream's client. While the messages not yet written
// to the client already hold kStreamQueueBytes it first waits for the client
// to take some (an empty budget takes a message of any size). False when the
// client is gone.
net::awaitable<bool> deliver(OpenStream& s, StreamMessage msg) {
  const std::size_t n = msg.pinned();
  StreamRoom& room = *s.room;
  for (;;) {
    const std::size_t queued = room.queued;
    if (queued == 0 || queued + n <= kStreamQueueBytes) break;
    auto [ec] = co_await room.wake.async_receive(use_tuple);
    throw_if_cancelled(ec);
    if (ec) co_return false;  // closed: the receiver is gone
  }
  // Counted before it is queued, until the message is gone (written or
  // dropped), so that the budget covers it all the way to the client.
  msg.count_in(s.room);
  co_return co_await s.tx.send(std::move(msg));
}

struct Dispatcher {
  std::string peer;
  Sender<EncodedFrame> frame_tx;
  std::shared_ptr<SlotSender> slot_tx;
  PeerSessionPtr current;
  // Where joined messages are put together: blocks come back once the
  // message has been written to its client. Each session hands it on to
  // its streams' bridges, which read their clients' messages into it too.
  std::shared_ptr<BufferPool> pool;
  // The browser name last logged, and when.
  std::optional<std::string> logged_browser;
  std::chrono::steady_clock::time_point logged_at;

  net::awaitable<void> on_data(const Frame& f) {
    const std::uint32_t id = f.stream_id;
    // A stream that is not (or no longer) registered has nothing pending:
    // its half-received message went with its registration, and so do the
    // rest of that message's chunks.
    OpenStreamPtr stream = current ? current->find_stream(id) : nullptr;
    if (!stream) co_return;
    Reassembly& part = stream->partial;
    if (part.size() + f.payload.size() > kMaxMessage) {
      log::event(log::Level::Warn, log::kSession, {{"stream", std::to_string(id)}},
                 "message from vm exceeds {} MiB; closing stream", kMaxMessage >> 20);
      co_await refuse(*stream, id, kTooLargeReason);
      co_return;
    }
    if (!f.last_chunk()) {
      // What the chunk takes beyond the room left in the last block. (The
      // next block may be larger than that, so the bound can be passed by
      // the unused part of one block.)
      const std::size_t more = f.payload.size() - std::min(f.payload.size(), part.room());
      if (more > 0 && *current->unfinished + more > kUnfinishedBytes) {
        log::event(log::Level::Warn, log::kSession, {{"stream", std::to_string(id)}},
                   "unfinished messages from vm exceed {} MiB; closing stream", kUnfinishedBytes >> 20);
        co_await refuse(*stream, id, kTooMuchReason);
        co_return;
      }
      part.append(f.payload, pool.get());
      co_return;
    }
    // A message in one frame travels on in the buffer it was decrypted in;
    // one in several is joined into a buffer of its exact size.
    StreamMessage msg = part.size() == 0 ? f.payload : part.finish(f.payload, pool.get());
    // A client that is gone gets its stream closed at the host too.
    if (!co_await deliver(*stream, std::move(msg))) co_await close_stream(current, id);
  }

  // Gives up the stream's message: what came of it goes, the client is told
  // why, and the stream is closed on both sides; the rest of the message
  // then finds no stream.
  net::awaitable<void> refuse(OpenStream& s, std::uint32_t id, std::string_view reason) {
    s.partial.clear();
    s.room->refusal = reason;
    co_await close_stream(current, id);
  }

  void on_close(const Frame& f) {
    if (current) unregister(*current, f.stream_id);
  }

  void on_hello(const Frame& f) {
    std::string version = lossy_utf8(f.payload.span());
    log_browser(shortened(browser_of(version)));
    auto fresh = std::make_shared<PeerSession>(std::move(version), frame_tx);
    fresh->buffers = pool;
    // The previous session's streams, and with them their half-received
    // messages, end here: the new one numbers its streams from 1 again.
    if (auto previous = slot_tx->replace(fresh)) previous->close();
    current = std::move(fresh);
  }

  void log_browser(std::string browser) {
    if (logged_browser == browser) return;
    const auto now = std::chrono::steady_clock::now();
    // A change that comes too soon is logged by a later Hello, if it lasts.
    if (logged_browser && now - logged_at < kHelloLogInterval) return;
    log::event(log::Level::Info, log::kSession, {{"peer", peer}}, "vm connected ({})", browser);
    logged_browser = std::move(browser);
    logged_at = now;
  }
};

}  // namespace

net::awaitable<void> dispatch_frames(std::string peer, Receiver<Frame> inbound,
                                     Sender<EncodedFrame> frame_tx,
                                     std::shared_ptr<SlotSender> slot_tx) {
  auto pool = std::make_shared<BufferPool>(co_await net::this_coro::executor);
  Dispatcher d{std::move(peer), std::move(frame_tx), std::move(slot_tx), {}, std::move(pool), {}, {}};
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
