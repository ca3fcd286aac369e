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

// Starts reading `rx`'s next message in a task of its own (true once one
// arrives) and checks that the read waits while everything else settles.
net::awaitable<Task<bool>> held_up_read(Harness& h, StreamReceiver& rx) {
  auto read = spawn(h.io.get_executor(), [](StreamReceiver& rx) -> net::awaitable<bool> {
    co_return (co_await rx.recv()).has_value();
  }(rx));
  co_await settle(h.io);
  EXPECT_FALSE(read.is_finished()) << "the read did not wait";
  co_return read;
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

TEST(Session, StreamEndingMidMessageLetsItsChunksGo) {
  // A half-received message is copied out of the receive buffers as it
  // comes, and goes with its stream however that ends: locally, by the
  // host's Close or with the session.
  enum class End { Local, Host, Session };
  for (End end : {End::Local, End::Host, End::Session}) {
    Harness h;
    std::vector<SharedBytes> buffers;
    std::weak_ptr<OpenStream> registration;
    h.run([&]() -> net::awaitable<void> {
      auto s = co_await hello(h);
      auto [id, rx] = co_await open_stream(s);
      co_await h.next_out();
      registration = s->find_stream(id);
      for (int i = 0; i < 100; ++i) {
        auto f = frame(FrameKind::Data, id, 0, bytes(i % 2 ? "" : "part"));
        buffers.push_back(f.payload);
        co_await h.host.send(std::move(f));
      }
      co_await settle(h.io);
      // Nothing holds the receive buffers of a message still coming.
      for (const auto& b : buffers) EXPECT_EQ(b.use_count(), 1);
      switch (end) {
        case End::Local:
          co_await close_stream(s, id);
          break;
        case End::Host:
          co_await h.host.send(frame(FrameKind::Close, id, 0));
          break;
        case End::Session:
          co_await h.host.send(frame(FrameKind::Hello, 0, 0, bytes("{}")));
          break;
      }
      EXPECT_FALSE(co_await rx.recv());
      // The rest of the message finds no stream and is dropped at once.
      co_await h.host.send(frame(FrameKind::Data, id, LAST_CHUNK, bytes("end")));
      co_await settle(h.io);
      // Checked while the dispatcher still runs.
      for (const auto& b : buffers) EXPECT_EQ(b.use_count(), 1) << static_cast<int>(end);
      EXPECT_TRUE(registration.expired()) << static_cast<int>(end);
      h.host.reset();
    });
  }
}

TEST(Session, ReassemblyKeepsEveryByteInOrder) {
  // Chunk sizes around the block sizes, empty ones included.
  const std::vector<std::size_t> sizes = {0,     1,   65535, 1, 0,       65536, 200000, MAX_CHUNK,
                                          3,     0,   1048576, 1048575, 2, 700000, 1};
  Reassembly r;
  std::vector<std::uint8_t> expected;
  std::uint8_t next = 0;
  for (std::size_t n : sizes) {
    std::vector<std::uint8_t> chunk(n);
    for (auto& b : chunk) b = next++ % 251;
    r.append(chunk);
    expected.insert(expected.end(), chunk.begin(), chunk.end());
    EXPECT_EQ(r.size(), expected.size());
  }
  auto msg = r.finish(bytes("tail"));
  expected.insert(expected.end(), {'t', 'a', 'i', 'l'});
  EXPECT_TRUE(std::equal(msg.begin(), msg.end(), expected.begin(), expected.end()));
  EXPECT_EQ(r.size(), 0u);
  auto again = r.finish({});
  EXPECT_TRUE(again.empty());
}

TEST(Session, ClientThatDoesNotReadHoldsBytesNotJustMessages) {
  // 8 MiB messages (views of one buffer): the first stream's queue takes
  // what fits in its byte budget, then the dispatcher waits, holding up the
  // other streams, until the client reads or goes.
  constexpr std::size_t kBig = 8u * 1024 * 1024;
  constexpr int kSent = 12;
  static_assert(kSent * kBig > kStreamQueueBytes && kSent < static_cast<int>(kStreamCapacity));
  Harness h;
  h.run([&]() -> net::awaitable<void> {
    auto s = co_await hello(h);
    auto [a, rxa] = co_await open_stream(s);
    auto [b, rxb] = co_await open_stream(s);
    auto [c, rxc] = co_await open_stream(s);
    for (int i = 0; i < 3; ++i) co_await h.next_out();
    auto big = SharedBytes::allocate(kBig).first;
    const Frame to_a{FrameKind::Data, a, LAST_CHUNK, big}, to_c{FrameKind::Data, c, LAST_CHUNK, big};
    for (int i = 0; i < kSent; ++i) co_await h.host.send(to_a);
    co_await h.host.send(frame(FrameKind::Data, b, LAST_CHUNK, bytes("b")));
    auto b_got = co_await held_up_read(h, rxb);
    // Reading makes room; everything arrives, in order.
    for (int i = 0; i < kSent; ++i) {
      auto m = co_await rxa.recv();
      EXPECT_TRUE(m && m->size() == kBig);
    }
    EXPECT_TRUE(co_await b_got.join());
    // A client that goes while its queue is full frees the others too.
    for (int i = 0; i < kSent; ++i) co_await h.host.send(to_c);
    co_await h.host.send(frame(FrameKind::Data, b, LAST_CHUNK, bytes("b2")));
    co_await settle(h.io);
    { auto gone = std::move(rxc); }
    auto m = co_await rxb.recv();
    EXPECT_TRUE(m && std::string(m->begin(), m->end()) == "b2");
    EXPECT_FALSE(s->has_stream(c));
    h.host.reset();
  });
}

TEST(Session, BrowserIsLoggedWhenItChangesShortAndRarely) {
  log::install(log::parse_filter("info"), false);
  Harness h;
  StderrCapture cap;
  h.run([&]() -> net::awaitable<void> {
    const std::string_view same = R"({"Browser":"Chrome/120"})", a = R"({"Browser":"A"})", b = R"({"Browser":"B"})";
    for (int i = 0; i < 50; ++i) co_await hello(h, same);
    // A host that keeps changing its name is heard at most about once a second.
    for (int i = 0; i < 100; ++i) co_await hello(h, i % 2 ? a : b);
    h.host.reset();
  });
  cap.restore();
  EXPECT_EQ(cap.count("vm connected (Chrome/120) peer=vm1"), 1) << cap.text();
  EXPECT_LE(cap.count("vm connected"), 4) << cap.text();

  Harness h2;
  StderrCapture cap2;
  // 255 bytes, then a two-byte character across the cut, then 60 kB more.
  const std::string doc = R"({"Browser":")" + std::string(255, 'y') + "\xC3\xA9" + std::string(60000, 'x') + R"("})";
  h2.run([&]() -> net::awaitable<void> {
    co_await hello(h2, doc);
    h2.host.reset();
  });
  cap2.restore();
  const std::string line = cap2.text();
  EXPECT_EQ(cap2.count("vm connected (" + std::string(255, 'y') + "...) peer=vm1"), 1) << line.size();
  EXPECT_LT(line.size(), 500u);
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

TEST(Session, NothingOfAClosedSessionFollowsItsSuccessor) {
  // The sessions of one connection share its frame channel. A send of the
  // old session still waiting for room when it closes must not go in after
  // that: the new session numbers its streams from 1 again.
  Harness h;
  h.run([&]() -> net::awaitable<void> {
    auto first = co_await hello(h);
    auto [id, rx] = co_await open_stream(first);
    auto [other, other_rx] = co_await open_stream(first);
    auto ex = co_await net::this_coro::executor;
    // More frames than the channel has places; nobody reads it yet.
    auto upload = spawn(ex, [](PeerSessionPtr s, std::uint32_t id) -> net::awaitable<int> {
      int sent = 0;
      while (sent < 300 && co_await s->send_frame(encode_frame(FrameKind::Data, id, 0, bytes("old")))) ++sent;
      co_return sent;
    }(first, id));
    co_await settle(h.io);
    // A Close that cannot go in at once waits for room too.
    { auto gone = std::move(other_rx); }
    co_await settle(h.io);
    EXPECT_FALSE(upload.is_finished());

    co_await h.host.send(frame(FrameKind::Hello, 0, 0, bytes("{}")));
    while (h.slot.borrow() == first) co_await h.slot.changed();
    auto second = h.slot.borrow();
    EXPECT_TRUE(first->closed);
    EXPECT_FALSE(co_await first->send_frame(encode_frame(FrameKind::Data, id, 0, bytes("late"))));
    bool refused = false;
    try {
      co_await open_stream(first);
    } catch (const Error&) {
      refused = true;
    }
    EXPECT_TRUE(refused);
    co_await settle(h.io);
    EXPECT_TRUE(upload.is_finished());
    // What went in before the close is all the old session sends...
    for (std::size_t i = 0; i < kFrameCapacity; ++i) {
      auto f = co_await h.out.recv();
      EXPECT_NE(decode_frame(*f).kind, FrameKind::Close);
    }
    // ...so the new session's first frame comes next.
    auto [new_id, new_rx] = co_await open_stream(second);
    auto f = decode_frame(*co_await h.out.recv());
    EXPECT_EQ(f.kind, FrameKind::Open);
    EXPECT_EQ(f.stream_id, new_id);
    if (upload.is_finished()) {
      EXPECT_EQ(co_await upload.join(), static_cast<int>(kFrameCapacity) - 2);
    }
    upload.abort();
    h.host.reset();
  });
}

TEST(Session, AStreamDroppedForAnyReasonIsClosedAtTheHost) {
  // However a stream ends on this side without the host's Close, the host
  // hears of it, once.
  enum class End { ReceiverGone, ReceiverGoneWhileDelivering, DropStream, ReceiverGoneAfterHostClose };
  for (End end : {End::ReceiverGone, End::ReceiverGoneWhileDelivering, End::DropStream,
                  End::ReceiverGoneAfterHostClose}) {
    Harness h;
    std::vector<Decoded> sent;
    h.run([&]() -> net::awaitable<void> {
      auto s = co_await hello(h);
      auto [id, rx] = co_await open_stream(s);
      co_await h.next_out();  // Open
      switch (end) {
        case End::ReceiverGone: {
          auto gone = std::move(rx);
          break;
        }
        case End::ReceiverGoneWhileDelivering: {
          // The client's queue is full; the host goes on writing to it.
          auto big = SharedBytes::allocate(kStreamQueueBytes).first;
          const Frame whole{FrameKind::Data, id, LAST_CHUNK, big};
          co_await h.host.send(whole);
          co_await h.host.send(whole);
          co_await settle(h.io);
          auto gone = std::move(rx);
          co_await h.host.send(frame(FrameKind::Data, id, LAST_CHUNK, bytes("more")));
          break;
        }
        case End::DropStream:
          s->drop_stream(id);
          s->drop_stream(id);
          break;
        case End::ReceiverGoneAfterHostClose: {
          co_await h.host.send(frame(FrameKind::Close, id, 0));
          co_await settle(h.io);
          auto gone = std::move(rx);
          break;
        }
      }
      co_await settle(h.io);
      EXPECT_FALSE(s->has_stream(id));
      // Everything sent so far, up to a marker of the test's own.
      co_await s->frame_tx.send(encode_frame(FrameKind::Open, 999, 0));
      for (;;) {
        auto f = co_await h.next_out();
        if (f.id == 999) break;
        sent.push_back(f);
      }
      h.host.reset();
    });
    const std::size_t closes = end == End::ReceiverGoneAfterHostClose ? 0 : 1;
    ASSERT_EQ(sent.size(), closes) << static_cast<int>(end);
    if (closes) {
      EXPECT_EQ(sent[0].kind, FrameKind::Close);
      EXPECT_EQ(sent[0].id, 1u);
    }
  }
}

TEST(Session, QueueCountsTheMemoryMessagesPinUntilTheyAreGone) {
  // Small messages, each a view of a large block: the client's budget is
  // spent by the blocks, and a message the client has taken but still holds
  // counts as much as a queued one.
  constexpr std::size_t kBlock = 16u * 1024 * 1024;
  constexpr int kFit = kStreamQueueBytes / kBlock;
  Harness h;
  h.run([&]() -> net::awaitable<void> {
    auto s = co_await hello(h);
    auto [id, rx] = co_await open_stream(s);
    co_await h.next_out();
    for (int i = 0; i < kFit + 2; ++i) {
      auto block = SharedBytes::allocate(kBlock).first;
      const Frame small{FrameKind::Data, id, LAST_CHUNK, block.slice(0, 10)};
      co_await h.host.send(small);
    }
    std::vector<StreamMessage> held;
    for (int i = 0; i < kFit; ++i) {
      auto m = co_await rx.recv();
      EXPECT_TRUE(m && m->size() == 10 && m->pinned() == kBlock);
      if (m) held.push_back(std::move(*m));
    }
    auto next = co_await held_up_read(h, rx);
    held.pop_back();  // written to the client, say
    EXPECT_TRUE(co_await next.join());
    h.host.reset();
  });
}

TEST(Session, UnfinishedMessagesAreBoundedAcrossStreams) {
  log::install(log::parse_filter("info"), false);
  Harness h;
  StderrCapture cap;
  constexpr int kStreams = kUnfinishedBytes / kMaxMessage + 1;
  constexpr std::size_t kPerStream = kUnfinishedBytes / kStreams + 8u * 1024 * 1024;
  static_assert(kPerStream < kMaxMessage);
  h.run([&]() -> net::awaitable<void> {
    auto s = co_await hello(h);
    std::vector<std::pair<std::uint32_t, StreamReceiver>> streams;
    for (int i = 0; i < kStreams; ++i) {
      streams.push_back(co_await open_stream(s));
      co_await h.next_out();
    }
    // Each stream gets a message well under the largest size, unfinished;
    // the last one takes them all past the session's bound.
    auto chunk = SharedBytes::allocate(MAX_CHUNK).first;
    for (int i = 0; i < kStreams; ++i) {
      const Frame part{FrameKind::Data, streams[i].first, 0, chunk};
      for (std::size_t n = 0; n < kPerStream; n += MAX_CHUNK) co_await h.host.send(part);
    }
    co_await settle(h.io);
    EXPECT_LE(*s->unfinished, kUnfinishedBytes + 2 * 1024 * 1024);
    // The stream that went over is closed on both sides and told why.
    auto& [last, rx] = streams.back();
    EXPECT_FALSE(co_await rx.recv());
    EXPECT_EQ(rx.refusal(), "unfinished messages from browser exceed 256 MiB");
    auto f = co_await h.next_out();
    EXPECT_EQ(f.kind, FrameKind::Close);
    EXPECT_EQ(f.id, last);
    // The others go on, and finishing one frees its share.
    for (int i = 0; i + 1 < kStreams; ++i) EXPECT_TRUE(s->has_stream(streams[i].first));
    co_await h.host.send(frame(FrameKind::Data, streams[0].first, LAST_CHUNK, bytes("end")));
    auto whole = co_await streams[0].second.recv();
    EXPECT_TRUE(whole && whole->size() > kPerStream);
    EXPECT_TRUE(streams[0].second.refusal().empty());
    EXPECT_LE(*s->unfinished, kUnfinishedBytes - kPerStream);
    whole.reset();
    streams.clear();
    co_await settle(h.io);
    EXPECT_EQ(*s->unfinished, 0u);
    h.host.reset();
  });
  EXPECT_EQ(cap.count("unfinished messages from vm exceed 256 MiB; closing stream"), 1) << cap.text();
}
