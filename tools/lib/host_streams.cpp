#include "host_streams.hpp"

#include "buffer_pool.hpp"
#include "log.hpp"
#include "race.hpp"
#include "task.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

#include <cstdint>
#include <cstring>
#include <span>
#include <unordered_map>
#include <vector>

namespace qor::host {
namespace {

constexpr std::string_view kTarget = "host::streams";

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The open streams of one connection. Each registration carries a serial
// number so that a stream task never unregisters a newer stream that reused
// its id. Used on the one thread of the event loop only.
struct StreamTable {
  struct Entry {
    Sender<Message> tx;
    std::uint64_t serial;
  };
  std::unordered_map<std::uint32_t, Entry> open;
  std::uint64_t next_serial = 1;

  std::uint64_t add(std::uint32_t id, Sender<Message> tx) {
    auto serial = next_serial++;
    open.insert_or_assign(id, Entry{std::move(tx), serial});
    return serial;
  }
  bool has(std::uint32_t id, std::uint64_t serial) {
    auto it = open.find(id);
    return it != open.end() && it->second.serial == serial;
  }
  // Removes the registration; true if it was still there.
  bool remove(std::uint32_t id, std::uint64_t serial) {
    auto it = open.find(id);
    if (it == open.end() || it->second.serial != serial) return false;
    open.erase(it);
    return true;
  }
  // Removes whatever is under `id`.
  bool remove(std::uint32_t id) {
    return open.erase(id) != 0;
  }
  // The sender and serial under `id`, if any.
  std::optional<Entry> find(std::uint32_t id) {
    auto it = open.find(id);
    if (it == open.end()) return std::nullopt;
    return it->second;
  }
  void clear() {
    open.clear();
  }
};

// How a reply goes out, besides its bytes.
struct ReplyShape {
  std::size_t empty_chunks = 0;
  bool unfinished = false;
  std::chrono::milliseconds last_chunk_delay{0};
};

net::awaitable<bool> send_message(const Sender<EncodedFrame>& outbound, std::uint32_t id, const Message& m,
                                  ReplyShape shape) {
  for (std::size_t i = 0; i < shape.empty_chunks; ++i) {
    if (!co_await outbound.send(encode_frame(FrameKind::Data, id, 0))) co_return false;
  }
  for (EncodedFrame f : data_frames(id, m)) {
    if (decode_frame(f).last_chunk()) {
      // A hostile host keeps the end waiting, or leaves it out.
      if (shape.last_chunk_delay.count() > 0) {
        co_await sleep_for(shape.last_chunk_delay);
      }
      if (shape.unfinished) f = encode_frame(FrameKind::Data, id, 0, f.payload());
    }
    if (!co_await outbound.send(std::move(f))) co_return false;
  }
  co_return true;
}

// One stream: the back end serves it; if it ends the stream while the client
// still has it open, a Close frame says so.
net::awaitable<void> run_stream(Backend& backend, std::shared_ptr<StreamTable> table, std::uint32_t id,
                                std::uint64_t serial, Receiver<Message> in, Sender<EncodedFrame> outbound) {
  MessageSink sink = [table, id, serial, outbound,
                      shape = ReplyShape{backend.empty_chunks_per_reply(), backend.unfinished_replies(),
                                         backend.last_chunk_delay()}](Message m) -> net::awaitable<bool> {
    if (!table->has(id, serial)) co_return false;
    co_return co_await send_message(outbound, id, m, shape);
  };
  try {
    co_await backend.serve_stream(std::move(in), std::move(sink));
  } catch (const std::exception& e) {
    log::warn(kTarget, "stream {} failed: {}", id, e.what());
  }
  if (table->remove(id, serial)) {
    log::debug(kTarget, "stream {} ended by the back end", id);
    co_await outbound.send(encode_frame(FrameKind::Close, id, 0));
  }
}

}  // namespace

net::awaitable<void> serve_frames(Backend& backend, Receiver<Frame> inbound, Sender<EncodedFrame> outbound) {
  auto ex = co_await net::this_coro::executor;
  auto table = std::make_shared<StreamTable>();
  // The chunks of each message still coming (views of their decrypted
  // buffers), joined into a block of `pool` once the last one is in; a
  // message of one chunk travels on in its own buffer.
  struct Partial {
    std::vector<SharedBytes> chunks;
    std::size_t size = 0;
  };
  std::unordered_map<std::uint32_t, Partial> partial;
  BufferPool pool(ex);
  std::unordered_map<std::uint32_t, bool> oversized;

  auto hello = backend.version_json();
  if (!co_await outbound.send(encode_frame(FrameKind::Hello, 0, 0, bytes_of(hello)))) co_return;

  while (auto frame = co_await inbound.recv()) {
    auto id = frame->stream_id;
    switch (frame->kind) {
      case FrameKind::Open: {
        auto [tx, rx] = make_channel<Message>(ex, kStreamQueue);
        auto serial = table->add(id, std::move(tx));
        partial.erase(id);
        oversized.erase(id);
        log::debug(kTarget, "stream {} opened", id);
        spawn_detached(ex, run_stream(backend, table, id, serial, std::move(rx), outbound));
        break;
      }
      case FrameKind::Data: {
        auto entry = table->find(id);
        if (!entry) break;
        if (oversized.contains(id)) {
          if (frame->last_chunk()) oversized.erase(id);
          break;
        }
        auto& part = partial[id];
        if (part.size + frame->payload.size() > kMaxMessage) {
          log::warn(kTarget, "message on stream {} exceeds {} MiB; closing stream", id, kMaxMessage >> 20);
          partial.erase(id);
          if (!frame->last_chunk()) oversized[id] = true;
          if (table->remove(id, entry->serial)) co_await outbound.send(encode_frame(FrameKind::Close, id, 0));
          break;
        }
        part.chunks.push_back(frame->payload);
        part.size += frame->payload.size();
        if (!frame->last_chunk()) break;
        Message msg = part.chunks.front();
        if (part.chunks.size() > 1) {
          auto [joined, out] = pool.allocate(part.size);
          for (const SharedBytes& c : part.chunks) {
            if (!c.empty()) std::memcpy(out, c.data(), c.size());
            out += c.size();
          }
          msg = std::move(joined);
        }
        partial.erase(id);
        if (!co_await entry->tx.send(std::move(msg))) table->remove(id, entry->serial);
        break;
      }
      case FrameKind::Close:
        partial.erase(id);
        oversized.erase(id);
        if (table->remove(id)) log::debug(kTarget, "stream {} closed by the client", id);
        break;
      case FrameKind::Hello:
        break;
    }
  }
  table->clear();
}

}  // namespace qor::host
