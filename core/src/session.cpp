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

#include <cstring>
#include <unordered_set>
#include <vector>

namespace net = boost::asio;

namespace qor {

// ---- PeerSession ----

bool PeerSession::has_stream(std::uint32_t id) { return streams.contains(id); }

void PeerSession::close() {
  closed = true;
  // Each sender dropped ends its stream channel; the map is empty first,
  // whatever a woken receiver does.
  std::unordered_map<std::uint32_t, StreamSender> dropped;
  dropped.swap(streams);
}

namespace {

// Removes `id` from the session's streams; the sender is released once the
// entry is gone. True when there was an entry.
bool unregister(PeerSession& s, std::uint32_t id) {
  auto it = s.streams.find(id);
  if (it == s.streams.end()) return false;
  StreamSender removed = std::move(it->second);
  s.streams.erase(it);
  return true;
}

}  // namespace

// ---- Streams ----

net::awaitable<std::pair<std::uint32_t, StreamReceiver>> open_stream(PeerSessionPtr session) {
  std::uint32_t id = session->next_stream_id;
  session->next_stream_id += 2;
  auto [tx, rx] = make_channel<StreamMessage>(co_await net::this_coro::executor, kStreamCapacity);
  StreamSender replaced = std::exchange(session->streams[id], std::move(tx));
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
  // The chunks of each message still coming, as they arrived (views of
  // their decrypted buffers); joined once the last one is in.
  struct Partial {
    std::vector<SharedBytes> chunks;
    std::size_t size = 0;
  };
  std::unordered_map<std::uint32_t, Partial> partial;
  std::unordered_set<std::uint32_t> oversized;
  // Where joined messages are put together: blocks come back once the
  // message has been written to its client. Each session hands it on to
  // its streams' bridges, which read their clients' messages into it too.
  std::shared_ptr<BufferPool> pool;

  net::awaitable<void> on_data(const Frame& f) {
    const std::uint32_t id = f.stream_id;
    if (!current || !current->has_stream(id)) co_return;
    if (oversized.contains(id)) {
      if (f.last_chunk()) oversized.erase(id);
      co_return;
    }
    auto part = partial.find(id);
    std::size_t total = (part == partial.end() ? 0 : part->second.size) + f.payload.size();
    if (total > kMaxMessage) {
      if (part != partial.end()) partial.erase(part);
      if (!f.last_chunk()) oversized.insert(id);
      log::event(log::Level::Warn, log::kSession, {{"stream", std::to_string(id)}},
                 "message from vm exceeds 64 MiB; closing stream");
      co_await close_stream(current, id);
      co_return;
    }
    if (!f.last_chunk()) {
      auto& p = part == partial.end() ? partial[id] : part->second;
      p.chunks.push_back(f.payload);
      p.size = total;
      co_return;
    }
    // A message in one frame travels on in the buffer it was decrypted in;
    // one in several is joined into a buffer of its exact size.
    StreamMessage msg = f.payload;
    if (part != partial.end()) {
      auto [joined, out] = pool->allocate(total);
      for (const SharedBytes& c : part->second.chunks) {
        if (!c.empty()) std::memcpy(out, c.data(), c.size());
        out += c.size();
      }
      if (!f.payload.empty()) std::memcpy(out, f.payload.data(), f.payload.size());
      partial.erase(part);
      msg = std::move(joined);
    }
    auto it = current->streams.find(id);
    if (it == current->streams.end()) co_return;
    StreamSender tx = it->second;
    if (!co_await tx.send(std::move(msg))) unregister(*current, id);
  }

  void on_close(const Frame& f) {
    partial.erase(f.stream_id);
    oversized.erase(f.stream_id);
    if (current) unregister(*current, f.stream_id);
  }

  void on_hello(const Frame& f) {
    std::string version = lossy_utf8(f.payload.span());
    log::event(log::Level::Info, log::kSession, {{"peer", peer}}, "vm connected ({})",
               browser_of(version));
    auto fresh = std::make_shared<PeerSession>(std::move(version), frame_tx);
    fresh->buffers = pool;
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
  auto pool = std::make_shared<BufferPool>(co_await net::this_coro::executor);
  Dispatcher d{std::move(peer), std::move(frame_tx), std::move(slot_tx), {}, {}, {}, std::move(pool)};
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
