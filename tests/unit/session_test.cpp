#include "session.hpp"

#include "log.hpp"
#include "stderr_capture.hpp"
#include "task.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <set>

namespace net = boost::asio;
using namespace qor;

namespace {

Frame frame(FrameKind kind, std::uint32_t id, std::uint8_t flags, std::span<const std::uint8_t> payload = {}) {
  return Frame{kind, id, flags, SharedBytes::copy_of(payload)};
}

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

struct Decoded {
  FrameKind kind;
  std::uint32_t id;
};

Decoded decoded(const EncodedFrame& f) {
  auto d = decode_frame(f);
  EXPECT_TRUE(d.payload.empty());
  EXPECT_EQ(d.flags, 0);
  return {d.kind, d.stream_id};
}

// A dispatcher running on one io_context, fed by the test body through
// `host` (the frames the host sends) and read through `out` (what the
// program sends to the host).
class Harness {
 public:
  Harness() {
    auto [in_tx, in_rx] = make_channel<Frame>(io.get_executor(), kFrameCapacity);
    auto [o_tx, o_rx] = make_channel<EncodedFrame>(io.get_executor(), kFrameCapacity);
    auto [s_tx, s_rx] = make_session_slot(io.get_executor());
    host = std::move(in_tx);
    out = std::move(o_rx);
    slot = std::move(s_rx);
    dispatcher = spawn(io.get_executor(), dispatch_frames("vm1", std::move(in_rx), std::move(o_tx), s_tx));
  }

  // Runs `body` as a coroutine until it and everything it started settle.
  void run(std::function<net::awaitable<void>()> body) {
    spawn_detached(io.get_executor(), body());
    io.run();
    io.restart();
  }

  net::awaitable<Decoded> next_out() {
    auto f = co_await out.recv();
    EXPECT_TRUE(f.has_value());
    co_return f ? decoded(*f) : Decoded{FrameKind::Open, 0};
  }

  net::io_context io;
  Sender<Frame> host;
  Receiver<EncodedFrame> out;
  SlotReceiver slot;
  Task<void> dispatcher;
};

net::awaitable<void> settle(net::io_context& io) {
  // Lets the dispatcher take everything already queued.
  for (int i = 0; i < 50; ++i) co_await net::post(io, net::use_awaitable);
}

net::awaitable<PeerSessionPtr> hello(Harness& h, std::string_view doc = R"({"Browser":"Chrome/120"})") {
  co_await h.host.send(frame(FrameKind::Hello, 0, 0, bytes(doc)));
  co_return co_await h.slot.wait_for_session();
}

}  // namespace

TEST(Session, ConcurrentOpensGetOneAndThree) {
  Harness h;
  h.run([&]() -> net::awaitable<void> {
    auto s = co_await hello(h);
    auto ex = co_await net::this_coro::executor;
    auto a = spawn(ex, open_stream(s));
    auto b = spawn(ex, open_stream(s));
    auto ra = co_await a.join();
    auto rb = co_await b.join();
    std::set<std::uint32_t> ids{ra.first, rb.first};
    EXPECT_EQ(ids, (std::set<std::uint32_t>{1, 3}));
    std::set<std::uint32_t> opened;
    for (int i = 0; i < 2; ++i) {
      auto f = co_await h.next_out();
      EXPECT_EQ(f.kind, FrameKind::Open);
      opened.insert(f.id);
    }
    EXPECT_EQ(opened, ids);
    EXPECT_TRUE(s->has_stream(1) && s->has_stream(3));
    h.host.reset();
  });
  EXPECT_TRUE(h.dispatcher.is_finished());
}

TEST(Session, MessageLimitIsInclusive) {
  log::install(log::parse_filter("info"), false);
  Harness h;
  StderrCapture cap;
  h.run([&]() -> net::awaitable<void> {
    auto s = co_await hello(h);
    auto [id, rx] = co_await open_stream(s);
    co_await h.next_out();  // Open
    // Exactly 64 MiB in four chunks: delivered whole.
    std::vector<std::uint8_t> chunk(kMaxMessage / 4, 0xAB);
    for (int i = 0; i < 4; ++i) co_await h.host.send(frame(FrameKind::Data, id, i == 3 ? LAST_CHUNK : 0, chunk));
    auto msg = co_await rx.recv();
    EXPECT_TRUE(msg && msg->size() == kMaxMessage);
    EXPECT_EQ(cap.count("exceeds 64 MiB"), 0);
    // One byte more, found before the last chunk: one warning, one Close,
    // the stream ends, the rest of the message is skipped quietly.
    for (int i = 0; i < 4; ++i) co_await h.host.send(frame(FrameKind::Data, id, 0, chunk));
    std::vector<std::uint8_t> one{1};
    co_await h.host.send(frame(FrameKind::Data, id, 0, one));
    co_await h.host.send(frame(FrameKind::Data, id, 0, chunk));
    co_await h.host.send(frame(FrameKind::Data, id, LAST_CHUNK, chunk));
    EXPECT_FALSE(co_await rx.recv());
    auto f = co_await h.next_out();
    EXPECT_EQ(f.kind, FrameKind::Close);
    EXPECT_EQ(f.id, id);
    EXPECT_FALSE(s->closed);
    co_await settle(h.io);
    h.host.reset();
  });
  EXPECT_EQ(cap.count("message from vm exceeds 64 MiB; closing stream"), 1);
  EXPECT_EQ(cap.count("stream=1"), 1);
}

TEST(Session, OverrunOnLastChunkAndEmptyMessage) {
  Harness h;
  StderrCapture cap;
  h.run([&]() -> net::awaitable<void> {
    auto s = co_await hello(h);
    auto [a, rxa] = co_await open_stream(s);
    auto [b, rxb] = co_await open_stream(s);
    co_await h.next_out();
    co_await h.next_out();
    // An empty last chunk is an empty message.
    co_await h.host.send(frame(FrameKind::Data, b, LAST_CHUNK));
    auto empty = co_await rxb.recv();
    EXPECT_TRUE(empty && empty->empty());
    // Over the limit on the flagged chunk: no oversized mark is left, so
    // a later message on another stream id still flows normally.
    std::vector<std::uint8_t> big(kMaxMessage, 1), one{2};
    co_await h.host.send(frame(FrameKind::Data, a, 0, big));
    co_await h.host.send(frame(FrameKind::Data, a, LAST_CHUNK, one));
    EXPECT_FALSE(co_await rxa.recv());
    auto f = co_await h.next_out();
    EXPECT_EQ(f.kind, FrameKind::Close);
    co_await h.host.send(frame(FrameKind::Data, b, LAST_CHUNK, bytes("hi")));
    auto hi = co_await rxb.recv();
    EXPECT_TRUE(hi && std::vector<std::uint8_t>(hi->begin(), hi->end()) == std::vector<std::uint8_t>({'h', 'i'}));
    h.host.reset();
  });
  EXPECT_EQ(cap.count("exceeds 64 MiB"), 1);
}

TEST(Session, SecondHelloClosesPreviousSession) {
  Harness h;
  h.run([&]() -> net::awaitable<void> {
    auto first = co_await hello(h);
    auto [id, rx] = co_await open_stream(first);
    co_await h.next_out();
    // A reader waiting on the slot wakes with the new session.
    auto ex = co_await net::this_coro::executor;
    SlotReceiver watcher = h.slot;
    auto waiter = spawn(ex, [](SlotReceiver w) -> net::awaitable<bool> { co_return co_await w.changed(); }(watcher));
    co_await h.host.send(frame(FrameKind::Hello, 7, 1, bytes("{}")));
    EXPECT_FALSE(co_await rx.recv());
    EXPECT_TRUE(first->closed);
    EXPECT_TRUE(first->streams.empty());
    EXPECT_TRUE(co_await waiter.join());
    auto second = h.slot.borrow();
    EXPECT_NE(second, first);
    EXPECT_FALSE(second->closed);
    EXPECT_EQ(second->version_json, "{}");
    auto [id2, rx2] = co_await open_stream(second);
    EXPECT_EQ(id2, 1u);
    h.host.reset();
  });
}

TEST(Session, NewHelloStartsReassemblyAfresh) {
  // Stream ids start again at 1 with every session: nothing half-received in
  // the previous one may reach (or hold back) the new session's streams.
  Harness h;
  h.run([&]() -> net::awaitable<void> {
    auto first = co_await hello(h);
    auto [a, rxa] = co_await open_stream(first);  // 1
    auto [b, rxb] = co_await open_stream(first);  // 3
    co_await h.next_out();
    co_await h.next_out();
    // Stream 1 stops half-way through a message; stream 3 is over the limit
    // before its last chunk, so the rest of that message would be skipped.
    co_await h.host.send(frame(FrameKind::Data, a, 0, bytes("OLD-SESSION-SECRET|")));
    std::vector<std::uint8_t> big(kMaxMessage + 1, 1);
    co_await h.host.send(frame(FrameKind::Data, b, 0, big));
    EXPECT_EQ((co_await h.next_out()).kind, FrameKind::Close);

    co_await h.host.send(frame(FrameKind::Hello, 0, 0, bytes("{}")));
    while (h.slot.borrow() == first) co_await h.slot.changed();
    auto second = h.slot.borrow();
    EXPECT_TRUE(second);
    auto [a2, rxa2] = co_await open_stream(second);
    auto [b2, rxb2] = co_await open_stream(second);
    EXPECT_EQ(a2, a);
    EXPECT_EQ(b2, b);
    co_await h.next_out();
    co_await h.next_out();
    co_await h.host.send(frame(FrameKind::Data, a2, LAST_CHUNK, bytes("new-message")));
    co_await h.host.send(frame(FrameKind::Data, b2, LAST_CHUNK, bytes("first")));
    co_await h.host.send(frame(FrameKind::Data, b2, LAST_CHUNK, bytes("second")));
    auto m1 = co_await rxa2.recv();
    EXPECT_TRUE(m1 && std::string(m1->begin(), m1->end()) == "new-message");
    auto m3 = co_await rxb2.recv();
    EXPECT_TRUE(m3 && std::string(m3->begin(), m3->end()) == "first");
    h.host.reset();
  });
}

TEST(Session, HostCloseEndsStreamWithoutReply) {
  Harness h;
  h.run([&]() -> net::awaitable<void> {
    auto s = co_await hello(h);
    auto [id, rx] = co_await open_stream(s);
    co_await h.next_out();
    co_await h.host.send(frame(FrameKind::Close, id, 0));
    EXPECT_FALSE(co_await rx.recv());
    EXPECT_FALSE(s->closed);
    // Nothing was sent back, and close_stream now sends nothing either.
    co_await close_stream(s, id);
    auto [id2, rx2] = co_await open_stream(s);
    auto f = co_await h.next_out();
    EXPECT_EQ(f.kind, FrameKind::Open);
    EXPECT_EQ(f.id, id2);
    // A local close of a live stream sends one Close frame.
    co_await close_stream(s, id2);
    f = co_await h.next_out();
    EXPECT_EQ(f.kind, FrameKind::Close);
    EXPECT_EQ(f.id, id2);
    h.host.reset();
  });
}

TEST(Session, DataForUnknownStreamsChangesNothing) {
  Harness h;
  h.run([&]() -> net::awaitable<void> {
    // Before any Hello, and for ids never opened or already closed.
    co_await h.host.send(frame(FrameKind::Data, 1, LAST_CHUNK, bytes("early")));
    auto s = co_await hello(h);
    co_await h.host.send(frame(FrameKind::Data, 5, 0, bytes("nobody")));
    co_await h.host.send(frame(FrameKind::Open, 1, 0));
    auto [id, rx] = co_await open_stream(s);
    co_await h.next_out();
    // Stream 1 was not open when "early" came, so nothing is pending for it.
    co_await h.host.send(frame(FrameKind::Data, id, LAST_CHUNK, bytes("x")));
    auto m = co_await rx.recv();
    EXPECT_TRUE(m && std::vector<std::uint8_t>(m->begin(), m->end()) == std::vector<std::uint8_t>{'x'});
    EXPECT_EQ(s->streams.size(), 1u);
    h.host.reset();
  });
}

TEST(Session, SlowReaderHoldsUpDeliveryWithoutLoss) {
  Harness h;
  constexpr int kCount = 1000;  // well beyond both channels' 256 places
  h.run([&]() -> net::awaitable<void> {
    auto s = co_await hello(h);
    auto [id, rx] = co_await open_stream(s);
    co_await h.next_out();
    auto ex = co_await net::this_coro::executor;
    auto feeder = spawn(ex, [](Sender<Frame> tx, std::uint32_t id) -> net::awaitable<void> {
      for (int i = 0; i < kCount; ++i) {
        auto text = std::to_string(i);
        co_await tx.send(frame(FrameKind::Data, id, 0, bytes(text.substr(0, 1))));
        co_await tx.send(frame(FrameKind::Data, id, LAST_CHUNK, bytes(text.substr(1))));
      }
    }(h.host, id));
    for (int i = 0; i < kCount; ++i) {
      if (i % 100 == 0) co_await settle(h.io);  // let the channels fill up
      auto m = co_await rx.recv();
      EXPECT_TRUE(m);
      if (!m) break;
      EXPECT_EQ(std::string(m->begin(), m->end()), std::to_string(i));
    }
    co_await feeder.join();
    h.host.reset();
  });
}

TEST(Session, HelloLogsBrowserMember) {
  struct Case {
    std::string payload;
    std::string logged;
  };
  const Case cases[] = {
      {R"({"Browser":"Chrome/120.0","Protocol-Version":"1.3"})", "vm connected (Chrome/120.0)"},
      {R"({"Browser":42})", "vm connected ()"},
      {R"({"Product":"x"})", "vm connected ()"},
      {R"(["Browser"])", "vm connected ()"},
      {"not json \xff", "vm connected ()"},
  };
  for (const auto& c : cases) {
    Harness h;
    StderrCapture cap;
    PeerSessionPtr s;
    h.run([&]() -> net::awaitable<void> {
      s = co_await hello(h, c.payload);
      h.host.reset();
    });
    cap.restore();
    EXPECT_EQ(cap.count(c.logged + " peer=vm1"), 1) << c.payload << "\n" << cap.text();
    ASSERT_TRUE(s);
    if (c.payload.back() == '\xff')
      EXPECT_EQ(s->version_json, "not json \xEF\xBF\xBD");
    else
      EXPECT_EQ(s->version_json, c.payload);
  }
}

TEST(SessionSlot, EveryWriteWakesWaitersAndEndWakesToo) {
  net::io_context io;
  auto [tx, rx] = make_session_slot(io.get_executor());
  std::vector<bool> got;
  int woken = 0;
  std::shared_ptr<SlotSender> sender = tx;
  tx.reset();
  // The coroutine refers to the lambda's captures: the lambda must outlive it.
  auto body = [&]() -> net::awaitable<void> {
    auto ex = co_await net::this_coro::executor;
    SlotReceiver a = rx, b = rx;
    auto wa = spawn(ex, [](SlotReceiver r, int* woken) -> net::awaitable<void> {
      while (co_await r.changed()) ++*woken;
    }(a, &woken));
    auto wb = spawn(ex, [](SlotReceiver r) -> net::awaitable<PeerSessionPtr> {
      co_return co_await r.wait_for_session();
    }(b));
    co_await settle(io);
    sender->replace(nullptr);  // none -> none still wakes
    co_await settle(io);
    EXPECT_EQ(woken, 1);
    EXPECT_FALSE(wb.is_finished());
    auto [ftx, frx] = make_channel<EncodedFrame>(ex, 1);
    auto s = std::make_shared<PeerSession>("{}", ftx);
    sender->replace(s);
    EXPECT_EQ(co_await wb.join(), s);
    EXPECT_EQ(rx.borrow(), s);
    co_await settle(io);
    sender.reset();  // the slot closes: the waiter's loop ends
    co_await wa.join();
    EXPECT_EQ(woken, 2);
  };
  spawn_detached(io.get_executor(), body());
  io.run();
  EXPECT_EQ(woken, 2);
}
