// The host's frames and the session dispatcher: decoded tunnel plaintexts
// from a hostile host, interleaved with local clients opening, closing and
// abandoning streams, all on one io_context run to completion.
//
// Input: a sequence of operations, each chosen by one byte:
//   frame   - kind, a stream (one of the opened ones or any id), flags and a
//             payload, encoded and decoded as the tunnel does
//   raw     - a plaintext as it stands (a bad one ends the feed, as a frame
//             that does not decode ends the tunnel)
//   open    - a local client opens a stream on the current session and reads
//             up to N messages from it (0: until it ends), then goes away
//   close   - a local client closes one of its streams
// Checked: every delivered message is at most 64 MiB, the two UTF-8 checks
// agree on it, every frame sent to the host decodes as Open or Close (or
// Data) of a stream that was handed out, and everything ends once the host
// stops sending and the session is closed.
#include "support.hpp"

#include "error.hpp"
#include "frame.hpp"
#include "log.hpp"
#include "proxy.hpp"
#include "session.hpp"
#include "utf8.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

namespace net = boost::asio;
using namespace qor;

namespace {

struct World {
  std::shared_ptr<SlotSender> slot_tx;
  std::vector<std::uint32_t> opened;  // every id handed out to a local client
  std::size_t readers = 0;            // local readers still running
};

void spawn_checked(net::io_context& io, net::awaitable<void> body) {
  net::co_spawn(io, std::move(body), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      fuzz::fail(std::string("task failed: ") + ex.what());
    }
  });
}

net::awaitable<void> read_stream(std::shared_ptr<World> w, StreamReceiver rx, unsigned limit) {
  unsigned got = 0;
  while (auto msg = co_await rx.recv()) {
    fuzz::check(msg->size() <= kMaxMessage, "message over the limit delivered");
    (void)valid_utf8(std::string_view(reinterpret_cast<const char*>(msg->data()), msg->size()));
    if (limit != 0 && ++got >= limit) break;
  }
  --w->readers;
}

net::awaitable<void> drain_host_side(std::shared_ptr<World> w, Receiver<EncodedFrame> out) {
  while (auto f = co_await out.recv()) {
    Frame frame = decode_frame(*f);
    fuzz::check(frame.kind == FrameKind::Open || frame.kind == FrameKind::Close, "unexpected frame to the host");
    fuzz::check(frame.payload.empty() && frame.flags == 0, "Open/Close with payload or flags");
    bool known = std::find(w->opened.begin(), w->opened.end(), frame.stream_id) != w->opened.end();
    fuzz::check(known, "frame for a stream never handed out");
  }
}

net::awaitable<void> drive(std::shared_ptr<World> w, fuzz::Input in, Sender<Frame> inbound,
                           net::io_context& io) {
  while (!in.empty()) {
    switch (in.byte() % 6) {
      case 0:
      case 1:
      case 2: {
        std::uint8_t kind = in.byte();
        std::uint8_t pick = in.byte();
        std::uint32_t id = (pick < 0xC0 && !w->opened.empty()) ? w->opened[pick % w->opened.size()] : in.u32();
        std::uint8_t flags = in.byte();
        auto payload = in.sized();
        std::optional<Frame> f;
        try {
          f = decode_frame(encode_frame(kind, id, flags, payload));
        } catch (const Error&) {
          co_return;
        }
        fuzz::check(f->stream_id == id && f->flags == flags && f->payload.size() == payload.size(),
                    "frame does not decode to what was encoded");
        if (!co_await inbound.send(std::move(*f))) co_return;
        break;
      }
      case 3: {
        std::optional<Frame> f;
        try {
          f = decode_frame(SharedBytes::copy_of(in.sized()));
        } catch (const Error&) {
          co_return;
        }
        if (!co_await inbound.send(std::move(*f))) co_return;
        break;
      }
      case 4: {
        unsigned limit = in.byte() % 4;
        auto session = w->slot_tx->borrow();
        if (!session) break;
        // The id it will get, noted first: its Open frame may reach the
        // host side before open_stream returns.
        w->opened.push_back(session->next_stream_id);
        try {
          auto [id, rx] = co_await open_stream(session);
          fuzz::check(id == w->opened.back(), "stream id");
          ++w->readers;
          spawn_checked(io, read_stream(w, std::move(rx), limit));
        } catch (const Error&) {
          // The tunnel no longer takes frames.
        }
        break;
      }
      case 5: {
        std::uint8_t pick = in.byte();
        auto session = w->slot_tx->borrow();
        if (!session || w->opened.empty()) break;
        co_await close_stream(session, w->opened[pick % w->opened.size()]);
        break;
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  log::install(log::parse_filter("off"), false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  net::io_context io;
  auto w = std::make_shared<World>();
  auto [slot_tx, slot_rx] = make_session_slot(io.get_executor());
  w->slot_tx = slot_tx;
  auto [out_tx, out_rx] = make_channel<EncodedFrame>(io.get_executor(), kFrameCapacity);
  auto [in_tx, in_rx] = make_channel<Frame>(io.get_executor(), kFrameCapacity);

  bool dispatcher_done = false;
  net::co_spawn(io, dispatch_frames("fuzz", std::move(in_rx), std::move(out_tx), slot_tx),
                [&, slot_tx](std::exception_ptr e) {
                  if (e) fuzz::fail("dispatcher failed");
                  dispatcher_done = true;
                  // What the tunnel task does once a connection has ended.
                  if (auto previous = slot_tx->replace(nullptr)) previous->close();
                });
  spawn_checked(io, drain_host_side(w, std::move(out_rx)));
  spawn_checked(io, drive(w, fuzz::Input(data, size), std::move(in_tx), io));
  slot_tx.reset();
  io.run();
  fuzz::check(dispatcher_done, "dispatcher did not end");
  fuzz::check(w->readers == 0, "a stream did not end with its session");
  fuzz::check(w->slot_tx->borrow() == nullptr, "session left in the slot");
  return 0;
}
