#include "session.hpp"

#include "buffer_pool.hpp"
#include "error.hpp"
#include "log.hpp"
#include "msg.hpp"
#include "race.hpp"
#include "utf8.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

namespace net = boost::asio;

namespace qor {

// ---- Streams ----

namespace {

// Blocks of a message being reassembled grow with it, so that a small one
// takes little and a large one few allocations; the unused tail of the last
// block stays under kMaxBlock.
constexpr std::size_t kMinBlock = 64 * 1024;
constexpr std::size_t kMaxBlock = 1024 * 1024;

}  // namespace

void Reassembly::append(std::span<const std::uint8_t> chunk, BufferPool* pool) {
  while (!chunk.empty()) {
    if (blocks_.empty() || blocks_.back().used == blocks_.back().capacity) {
      const std::size_t wanted = std::clamp(size_, kMinBlock, kMaxBlock);
      if (pool) {
        auto [bytes, capacity] = pool->take(wanted);
        blocks_.push_back(Block{std::move(bytes), capacity, 0});
      } else {
        blocks_.push_back(Block{std::make_shared_for_overwrite<std::uint8_t[]>(wanted), wanted, 0});
      }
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
  std::vector<Block>().swap(blocks_);
  size_ = 0;
  return message;
}

net::awaitable<std::optional<StreamMessage>> StreamReceiver::recv() {
  auto msg = co_await rx_.recv();
  if (msg && room_) {
    room_->queued -= msg->size();
    (void)room_->wake.try_send(boost::system::error_code{});  // one pending wake-up is enough
  }
  co_return msg;
}

StreamReceiver& StreamReceiver::operator=(StreamReceiver&& o) noexcept {
  if (this != &o) {
    close();
    rx_ = std::move(o.rx_);
    room_ = std::move(o.room_);
  }
  return *this;
}

void StreamReceiver::close() {
  rx_.close();
  if (room_) room_->wake.close();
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
  // Each registration dropped ends its stream channel; the map is empty
  // first, whatever a woken receiver does.
  std::unordered_map<std::uint32_t, OpenStreamPtr> dropped;
  dropped.swap(streams);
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

}  // namespace

net::awaitable<std::pair<std::uint32_t, StreamReceiver>> open_stream(PeerSessionPtr session) {
  std::uint32_t id = session->next_stream_id;
  session->next_stream_id += 2;
  auto ex = co_await net::this_coro::executor;
  auto [tx, rx] = make_channel<StreamMessage>(ex, kStreamCapacity);
  auto stream = std::make_shared<OpenStream>();
  stream->tx = std::move(tx);
  stream->room = std::make_shared<StreamRoom>(ex);
  StreamReceiver receiver(std::move(rx), stream->room);
  OpenStreamPtr replaced = std::exchange(session->streams[id], std::move(stream));
  replaced.reset();
  if (!co_await session->frame_tx.send(encode_frame(FrameKind::Open, id, 0))) {
    unregister(*session, id);
    throw Error("tunnel closed");
  }
  co_return std::pair{id, std::move(receiver)};
}

net::awaitable<void> close_stream(PeerSessionPtr session, std::uint32_t id) {
  if (!unregister(*session, id)) co_return;
  (void)co_await session->frame_tx.send(encode_frame(FrameKind::Close, id, 0));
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

// Queues `msg` for the stream's client. While the queue already holds
// kStreamQueueBytes it first waits for the client to take messages (an
// empty queue takes a message of any size). False when the client is gone.
net::awaitable<bool> deliver(OpenStream& s, StreamMessage msg) {
  const std::size_t n = msg.size();
  StreamRoom& room = *s.room;
  for (;;) {
    const std::size_t queued = room.queued;
    if (queued == 0 || queued + n <= kStreamQueueBytes) break;
    auto [ec] = co_await room.wake.async_receive(net::as_tuple(net::use_awaitable));
    if (ec == net::error::operation_aborted || ec == net::experimental::error::channel_cancelled)
      throw boost::system::system_error(net::error::operation_aborted);
    if (ec) co_return false;  // closed: the receiver is gone
  }
  // Counted before it is queued, so that the receiver never takes off more
  // than was put on.
  room.queued += n;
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
    const std::size_t total = part.size() + f.payload.size();
    if (total > kMaxMessage) {
      log::event(log::Level::Warn, log::kSession, {{"stream", std::to_string(id)}},
                 "message from vm exceeds {} MiB; closing stream", kMaxMessage >> 20);
      co_await close_stream(current, id);
      co_return;
    }
    if (!f.last_chunk()) {
      part.append(f.payload, pool.get());
      co_return;
    }
    // A message in one frame travels on in the buffer it was decrypted in;
    // one in several is joined into a buffer of its exact size.
    StreamMessage msg = part.size() == 0 ? f.payload : part.finish(f.payload, pool.get());
    if (!co_await deliver(*stream, std::move(msg))) unregister(*current, id);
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
