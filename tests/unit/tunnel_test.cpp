// The tunnel stages and the tunnel task against a scripted relay: a WebSocket
// server in the test that plays relay and host at once, so each case can
// make the other side misbehave exactly as it needs.
#include "tunnel.hpp"

#include "base64.hpp"
#include "log.hpp"
#include "msg.hpp"
#include "process.hpp"
#include "host_backend.hpp"
#include "host_tunnel.hpp"
#include "race.hpp"
#include "relay_server.hpp"
#include "scripted_relay.hpp"
#include "session.hpp"
#include "stderr_capture.hpp"
#include "store.hpp"
#include "task.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <list>
#include <sstream>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using net::ip::tcp;
using namespace qor;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// One connection of the scripted relay, which also plays the host.
struct RelayConn : test::RelayConn {
  using test::RelayConn::RelayConn;

  std::optional<NoiseSender> tx;
  std::optional<NoiseReceiver> rx;

  // The host's side of the handshake with `host_private`.
  net::awaitable<void> handshake(const Key32& host_private, const Key32& client_public) {
    auto m1 = co_await recv();
    auto r = respond_handshake(build_responder_handshake(host_private, client_public), m1);
    co_await send_binary(r.message2);
    tx = r.sender;
    rx = r.receiver;
  }
  net::awaitable<void> send_plain(std::span<const std::uint8_t> plaintext) {
    auto ct = encrypt_message(*tx, plaintext);
    co_await send_binary(ct.span());
  }
  net::awaitable<void> send_frame(FrameKind kind, std::uint32_t id, std::uint8_t flags,
                                  std::string_view payload = {}) {
    co_await send_plain(encode_frame(kind, id, flags, bytes(payload)).joined().span());
  }
  net::awaitable<Frame> recv_frame() {
    auto m = co_await recv();
    co_return decode_frame(decrypt_message(*rx, m));
  }
};

using ScriptedRelay = test::ScriptedRelay<RelayConn>;
using Script = ScriptedRelay::Script;

// Reads raw WebSocket frames from the client without answering anything,
// recording when each Ping arrived, until the connection ends or `enough`
// have come.
net::awaitable<void> count_raw_pings(RelayConn& c, std::vector<Clock::time_point>& at,
                                     std::size_t enough = SIZE_MAX) {
  auto& sock = c.ws.next_layer();
  while (at.size() < enough) {
    std::uint8_t head[2];
    auto [ec, n] = co_await net::async_read(sock, net::buffer(head), net::as_tuple(net::use_awaitable));
    if (ec) co_return;
    std::size_t len = head[1] & 0x7F;
    std::size_t ext = len == 126 ? 2 : len == 127 ? 8 : 0;
    std::vector<std::uint8_t> rest(ext + 4);
    co_await net::async_read(sock, net::buffer(rest), net::use_awaitable);
    for (std::size_t i = 0; i < ext; ++i) len = (i ? len : 0) << 8 | rest[i];
    std::vector<std::uint8_t> payload(len);
    if (len) co_await net::async_read(sock, net::buffer(payload), net::use_awaitable);
    if ((head[0] & 0x0F) == 0x9) at.push_back(Clock::now());
  }
}

// Keys of both ends and the peer record the client keeps.
struct Pairing {
  StaticKeypair client = generate_static_keypair();
  StaticKeypair host = generate_static_keypair();
  Peer peer(const std::string& relay_url) const {
    return Peer{"vm1", relay_url, "chan1", encode_key(host.public_key)};
  }
};

// The tunnel task's target for a stored peer, as `cdp` builds it.
TunnelTarget target_of(const Peer& p, std::shared_ptr<SlotSender> slot_tx, const StaticKeypair& keys) {
  return TunnelTarget{p.name, p.relay_url, p.routing_id, peer_key_of(p), std::nullopt, std::move(slot_tx), keys};
}

// Ready, handshake, Hello: the script of a well-behaved relay and host.
net::awaitable<void> greet(RelayConn& c, const Pairing& p, std::string_view browser = "Chrome/1") {
  co_await c.send_text("ready");
  co_await c.handshake(p.host.private_key, p.client.public_key);
  co_await c.send_frame(FrameKind::Hello, 0, 0, fmt::format(R"({{"Browser":"{}"}})", browser));
}

PeerTimings fast_timings() {
  PeerTimings t;
  t.tunnel.ping = 10s;
  t.tunnel.idle = 20s;
  t.tunnel.handshake = 10s;
  t.backoff_start = 20ms;
  t.backoff_max = 20ms;
  t.close_wait = 100ms;
  t.random = [] { return 0.5; };
  return t;
}

// Runs `body` on a fresh io_context with a scripted relay, then stops the
// relay and lets everything settle.
struct Fixture {
  net::io_context io;
  Pairing keys;
  std::unique_ptr<ScriptedRelay> relay;

  void run(std::vector<Script> scripts, std::function<net::awaitable<void>()> body) {
    relay = std::make_unique<ScriptedRelay>(io, std::move(scripts));
    bool done = false;
    spawn_detached(io.get_executor(), [](std::function<net::awaitable<void>()> b, bool* done) -> net::awaitable<void> {
      co_await b();
      *done = true;
    }(body, &done));
    auto deadline = Clock::now() + 30s;
    while (!done && Clock::now() < deadline) io.run_one_for(100ms);
    EXPECT_TRUE(done) << "test body did not finish";
    // Whatever still waits (scripts asleep, connections) is dropped with
    // the io_context.
    relay->stop();
    io.run_for(50ms);
  }

  TunnelTarget target(std::shared_ptr<SlotSender> slot_tx, std::optional<Peer> peer = std::nullopt) {
    return target_of(peer ? *peer : keys.peer(relay->url()), std::move(slot_tx), keys.client);
  }

  net::awaitable<RelayStream> connect() {
    co_return co_await connect_relay(relay_ws_url(relay->url(), "/v1/ch/chan1?role=client"), std::nullopt);
  }
};

// Waits until `pred` holds, looking every few milliseconds.
net::awaitable<void> until(std::function<bool()> pred, Clock::duration limit = 10s) {
  auto end = Clock::now() + limit;
  while (!pred() && Clock::now() < end) co_await sleep_for(5ms);
  EXPECT_TRUE(pred()) << "condition not reached in time";
}

// The session published after `first`, once the clean-up has ended that
// one: the slot, emptied on the way, never shows `first` again.
net::awaitable<PeerSessionPtr> next_session(SlotReceiver& watcher, const PeerSessionPtr& first) {
  for (;;) {
    if (!co_await watcher.changed()) {
      ADD_FAILURE() << "the slot closed";
      co_return nullptr;
    }
    auto now = watcher.borrow();
    EXPECT_NE(now, first);
    if (now && now != first) co_return now;
  }
}

std::string error_of(std::exception_ptr ep) { return ep ? to_error(ep).chain() : std::string("(none)"); }

// How the wait for "ready" ends: "" when it came, else the error's chain.
net::awaitable<std::string> ready_or_error(RelayStream& stream, const TunnelTimings& t) {
  std::exception_ptr failure;
  try {
    co_await wait_ready(stream, t);
  } catch (...) {
    failure = std::current_exception();
  }
  co_return failure ? error_of(failure) : "";
}

// Ping k goes out no earlier than k periods after `start`, however late the
// machine lets it be.
void expect_none_early(const std::vector<Clock::time_point>& pings, Clock::time_point start,
                       std::chrono::milliseconds period) {
  for (std::size_t i = 0; i < pings.size(); ++i)
    EXPECT_GE(pings[i] - start, static_cast<int>(i + 1) * period) << "ping " << i;
}

}  // namespace

// ---- wait_ready ----

TEST(WaitReady, OnlyTheExactWordEndsTheWaitAndAnyItemRestartsTheIdleLimit) {
  Fixture f;
  TunnelTimings t;
  t.idle = 800ms;
  Clock::time_point sent_ready;
  f.run({[&](RelayConn& c) -> net::awaitable<void> {
          co_await c.send_text("ready ");
          co_await c.send_text("READY");
          // Binary messages and pings for longer than the idle limit, each
          // far within it.
          for (int i = 0; i < 8; ++i) {
            co_await sleep_for(150ms);
            if (i % 2) co_await c.ws.async_ping({}, net::use_awaitable);
            else co_await c.send_binary(bytes("x"));
          }
          sent_ready = Clock::now();
          co_await c.send_text("ready");
        }},
        [&]() -> net::awaitable<void> {
          auto stream = co_await f.connect();
          EXPECT_EQ(co_await ready_or_error(stream, t), "");
          EXPECT_GE(Clock::now(), sent_ready);
        });
}

TEST(WaitReady, SilentRelayGetsPingsOnScheduleThenIdleFails) {
  struct Case {
    const char* name;
    std::chrono::milliseconds ping, idle;
    std::size_t ready_after;  // the relay says "ready" after this many pings; 0: never
    std::string outcome;
  };
  const Case cases[] = {
      {"ready after the third ping", 100ms, 10min, 3, ""},
      // The shortened limit (the default one would say 60s), counted from
      // the last item received: the pings sent meanwhile are none.
      {"silent", 200ms, 900ms, 0, "relay connection idle for 0s"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Fixture f;
    TunnelTimings t;
    t.ping = k.ping;
    t.idle = k.idle;
    std::vector<Clock::time_point> pings;
    Clock::time_point start, end;
    f.run({[&](RelayConn& c) -> net::awaitable<void> {
            co_await count_raw_pings(c, pings, k.ready_after ? k.ready_after : SIZE_MAX);
            const std::uint8_t ready[] = {0x81, 5, 'r', 'e', 'a', 'd', 'y'};
            if (k.ready_after) co_await net::async_write(c.ws.next_layer(), net::buffer(ready), net::use_awaitable);
          }},
          [&]() -> net::awaitable<void> {
            auto stream = co_await f.connect();
            start = Clock::now();
            EXPECT_EQ(co_await ready_or_error(stream, t), k.outcome);
            end = Clock::now();
          });
    if (k.ready_after) EXPECT_EQ(pings.size(), k.ready_after);
    else EXPECT_GE(end - start, t.idle);
    expect_none_early(pings, start, t.ping);
  }
}

TEST(WaitReady, StreamEndsBecomeRelayEndErrors) {
  struct Case {
    std::uint16_t code;
    std::string expected;
    bool replaced;
  };
  for (const Case& k : {Case{4001, "another connection for this pairing took over (newest wins)", true},
                        Case{1000, "relay closed connection: code 1000", false}}) {
    Fixture f;
    f.run({[&](RelayConn& c) -> net::awaitable<void> { co_await c.close(k.code); }},
          [&]() -> net::awaitable<void> {
            auto stream = co_await f.connect();
            try {
              co_await wait_ready(stream);
              ADD_FAILURE() << "no error";
            } catch (const Error& e) {
              EXPECT_EQ(e.chain(), k.expected);
              EXPECT_EQ(e.is(ErrorKind::Replaced), k.replaced);
            }
          });
  }
}

// ---- noise_handshake ----

TEST(NoiseHandshakeOverRelay, OutcomesOfWaitingForMessageTwo) {
  // What the host does once message 1 has come.
  using Answer = std::function<net::awaitable<void>(RelayConn&, const Pairing&, std::vector<std::uint8_t>)>;
  // A proper answer (after messages that are not binary ones), then one
  // transport message "hi"; with `tamper`, message 2's last byte flipped.
  auto respond = [](bool tamper) -> Answer {
    return [tamper](RelayConn& c, const Pairing& p, std::vector<std::uint8_t> m1) -> net::awaitable<void> {
      EXPECT_EQ(m1.size(), 48u);
      auto r = respond_handshake(build_responder_handshake(p.host.private_key, p.client.public_key), m1);
      if (tamper) r.message2.back() ^= 1;
      co_await c.send_text("ready");
      co_await c.ws.async_ping({}, net::use_awaitable);
      co_await c.send_binary(r.message2);
      c.tx = r.sender;
      co_await c.send_plain(bytes("hi"));
    };
  };
  struct Case {
    const char* name;
    Answer answer;
    std::string expected;
  };
  const Case cases[] = {
      {"host answers", respond(false), "ok: hi"},
      {"message 2 does not verify", respond(true), "session rejected: peer key mismatch [SessionRejected]"},
      {"relay closes with 4001 while waiting",
       [](RelayConn& c, const Pairing&, std::vector<std::uint8_t>) -> net::awaitable<void> {
         co_await c.ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(4001), "replaced"),
                                   net::use_awaitable);
       },
       "connection closed: code 4001 (replaced)"},
      {"message 2 too short",
       [](RelayConn& c, const Pairing&, std::vector<std::uint8_t> m1) -> net::awaitable<void> {
         m1.resize(47);
         co_await c.send_binary(m1);
       },
       "session rejected: peer key mismatch [SessionRejected]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    std::string result = "not finished";
    f.run({[&](RelayConn& conn) -> net::awaitable<void> { co_await c.answer(conn, f.keys, co_await conn.recv()); }},
          [&]() -> net::awaitable<void> {
            auto stream = co_await f.connect();
            try {
              auto [tx, rx] = co_await noise_handshake(stream, f.keys.client.private_key, f.keys.host.public_key);
              EXPECT_EQ(tx.nonce, 0u);
              auto next = co_await recv_binary(stream);
              SharedBytes pt = decrypt_message(rx, next);
              result = "ok: " + std::string(pt.begin(), pt.end());
            } catch (const Error& e) {
              result = e.chain() + (e.is(ErrorKind::SessionRejected) ? " [SessionRejected]" : "");
            }
          });
    EXPECT_EQ(result, c.expected);
  }
}

// ---- establish ----

TEST(Establish, DeadlineFailsWithoutTheHangUpWarning) {
  Fixture f;
  StderrCapture cap;
  TunnelTimings t;
  t.handshake = 200ms;
  f.run({[&](RelayConn& c) -> net::awaitable<void> {
          co_await c.recv();  // message 1, never answered
          co_await sleep_for(5s);
        }},
        [&]() -> net::awaitable<void> {
          auto stream = co_await f.connect();
          auto start = Clock::now();
          std::string err;
          try {
            co_await establish(stream, f.keys.client.private_key, f.keys.host.public_key, t);
          } catch (...) {
            err = error_of(std::current_exception());
          }
          EXPECT_EQ(err, "handshake timed out");
          EXPECT_GE(Clock::now() - start, 200ms);
        });
  EXPECT_EQ(cap.count("hung up"), 0);
}

// ---- run_tunnel ----

TEST(RunTunnel, PingsFromTheWriterStartAndCarriesFramesBothWays) {
  Fixture f;
  TunnelTimings t;
  t.ping = 200ms;
  RelayConn* conn = nullptr;
  bool got_close = false;
  Clock::time_point started;
  f.run({[&](RelayConn& c) -> net::awaitable<void> {
          conn = &c;
          co_await c.handshake(f.keys.host.private_key, f.keys.client.public_key);
          auto fr = co_await c.recv_frame();
          EXPECT_EQ(fr.kind, FrameKind::Open);
          EXPECT_EQ(fr.stream_id, 7u);
          co_await c.send_frame(FrameKind::Data, 7, LAST_CHUNK, "pong");
          // A frame queued after keep-alive ticks still goes out, behind them.
          fr = co_await c.recv_frame();
          EXPECT_EQ(fr.kind, FrameKind::Close);
          EXPECT_GE(c.pings.size(), 3u);
          got_close = true;
        }},
        [&]() -> net::awaitable<void> {
          auto ex = co_await net::this_coro::executor;
          auto stream = co_await f.connect();
          auto [tx, rx] = co_await establish(stream, f.keys.client.private_key, f.keys.host.public_key, t);
          auto [out_tx, out_rx] = make_channel<EncodedFrame>(ex, 256);
          auto [in_tx, in_rx] = make_channel<Frame>(ex, 256);
          started = Clock::now();
          auto task = spawn(ex, run_tunnel(std::move(stream), tx, rx, std::move(out_rx), std::move(in_tx), t));
          co_await out_tx.send(encode_frame(FrameKind::Open, 7, 0));
          auto got = co_await in_rx.recv();
          EXPECT_TRUE(got && got->kind == FrameKind::Data && got->last_chunk());
          EXPECT_EQ(std::string(got->payload.begin(), got->payload.end()), "pong");
          co_await until([&] { return conn->pings.size() >= 3; });
          co_await out_tx.send(encode_frame(FrameKind::Close, 7, 0));
          co_await until([&] { return got_close; });
          task.abort();
        });
  // One every 200 ms from the writer's start, none early.
  ASSERT_TRUE(conn);
  expect_none_early(conn->pings, started, t.ping);
}

TEST(RunTunnel, BadMessagesEndTheConnection) {
  struct Case {
    std::string name;
    std::function<net::awaitable<void>(RelayConn&)> misbehave;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"replayed",
       [](RelayConn& c) -> net::awaitable<void> {
         auto ct = encrypt_message(*c.tx, encode_frame(FrameKind::Close, 1, 0));
         co_await c.send_binary(ct.span());
         co_await c.send_binary(ct.span());
       },
       "transport decrypt failed"},
      {"corrupted",
       [](RelayConn& c) -> net::awaitable<void> {
         auto ct = encrypt_message(*c.tx, encode_frame(FrameKind::Close, 1, 0));
         std::vector<std::uint8_t> bad(ct.begin(), ct.end());
         bad[3] ^= 1;
         co_await c.send_binary(bad);
       },
       "transport decrypt failed"},
      {"15 bytes", [](RelayConn& c) -> net::awaitable<void> { co_await c.send_binary(std::vector<std::uint8_t>(15)); },
       "bad transport message length"},
      {"unknown kind",
       [](RelayConn& c) -> net::awaitable<void> {
         const std::uint8_t plain[] = {9, 0, 0, 0, 1, 0};
         co_await c.send_plain(plain);
       },
       "unknown frame kind 9"},
      {"short frame",
       [](RelayConn& c) -> net::awaitable<void> {
         const std::uint8_t plain[] = {static_cast<std::uint8_t>(FrameKind::Data), 0, 0};
         co_await c.send_plain(plain);
       },
       "frame too short"},
  };
  for (const auto& k : cases) {
    Fixture f;
    int delivered = 0;
    f.run({[&](RelayConn& c) -> net::awaitable<void> {
            co_await c.handshake(f.keys.host.private_key, f.keys.client.public_key);
            co_await k.misbehave(c);
          }},
          [&]() -> net::awaitable<void> {
            auto ex = co_await net::this_coro::executor;
            auto stream = co_await f.connect();
            auto [tx, rx] = co_await establish(stream, f.keys.client.private_key, f.keys.host.public_key);
            auto [out_tx, out_rx] = make_channel<EncodedFrame>(ex, 256);
            auto [in_tx, in_rx] = make_channel<Frame>(ex, 256);
            auto counter = spawn(ex, [](Receiver<Frame> r, int* n) -> net::awaitable<void> {
              while (co_await r.recv()) ++*n;
            }(std::move(in_rx), &delivered));
            std::string err;
            try {
              co_await run_tunnel(std::move(stream), tx, rx, std::move(out_rx), std::move(in_tx));
            } catch (...) {
              err = error_of(std::current_exception());
            }
            EXPECT_EQ(err, k.expected) << k.name;
            co_await counter.join();
          });
    // A replayed message is the second copy: the first one got through.
    EXPECT_EQ(delivered, k.name == "replayed" ? 1 : 0) << k.name;
  }
}

TEST(RunTunnel, IdleLimitCountsFromTheLastItem) {
  Fixture f;
  TunnelTimings t;
  t.idle = 300ms;
  Clock::time_point last_sent;
  f.run({[&](RelayConn& c) -> net::awaitable<void> {
          co_await c.handshake(f.keys.host.private_key, f.keys.client.public_key);
          co_await sleep_for(200ms);
          last_sent = Clock::now();
          co_await c.send_frame(FrameKind::Close, 1, 0);
          // Silent from here on, pings included: nothing is read.
          co_await sleep_for(5s);
        }},
        [&]() -> net::awaitable<void> {
          auto ex = co_await net::this_coro::executor;
          auto stream = co_await f.connect();
          auto [tx, rx] = co_await establish(stream, f.keys.client.private_key, f.keys.host.public_key, t);
          auto [out_tx, out_rx] = make_channel<EncodedFrame>(ex, 256);
          auto [in_tx, in_rx] = make_channel<Frame>(ex, 256);
          std::string err;
          try {
            co_await run_tunnel(std::move(stream), tx, rx, std::move(out_rx), std::move(in_tx), t);
          } catch (...) {
            err = error_of(std::current_exception());
          }
          EXPECT_EQ(err, "relay connection idle for 0s");
          // The full limit again after the last item, not what was left of it.
          EXPECT_NE(last_sent, Clock::time_point{});
          EXPECT_GE(Clock::now() - last_sent, 300ms);
        });
}

// ---- run_peer ----

TEST(RunPeer, ServesSessionsAndEndsForGoodWhenReplaced) {
  Fixture f;
  StderrCapture cap;
  auto [slot_tx, slot] = make_session_slot(f.io.get_executor());
  std::string fatal;
  int fatal_code = 0;
  f.run({[&](RelayConn& c) -> net::awaitable<void> {
          co_await greet(c, f.keys);
          auto open = co_await c.recv_frame();
          EXPECT_EQ(open.kind, FrameKind::Open);
          co_await c.send_frame(FrameKind::Data, open.stream_id, LAST_CHUNK, "hello");
          co_await sleep_for(100ms);
          co_await c.close(4001);
        }},
        [&]() -> net::awaitable<void> {
          auto ex = co_await net::this_coro::executor;
          auto task = spawn(ex, run_peer(f.target(slot_tx), fast_timings()));
          slot_tx.reset();
          auto session = co_await slot.wait_for_session();
          EXPECT_TRUE(session);
          if (!session) co_return;
          EXPECT_EQ(session->version_json, R"({"Browser":"Chrome/1"})");
          auto [id, rx] = co_await open_stream(session);
          EXPECT_EQ(id, 1u);
          auto msg = co_await rx.recv();
          EXPECT_TRUE(msg && std::string(msg->begin(), msg->end()) == "hello");
          EXPECT_FALSE(co_await rx.recv());
          EXPECT_TRUE(session->closed);
          EXPECT_FALSE(slot.borrow());
          try {
            co_await task.join();
          } catch (const Error& e) {
            fatal = e.chain();
            fatal_code = exit_code_of(e);
          }
        });
  EXPECT_EQ(fatal, "another qor client for peer vm1 took over (newest wins); stopping");
  EXPECT_EQ(fatal_code, 5);
  EXPECT_EQ(f.relay->connections(), 1);
  EXPECT_EQ(f.relay->conns().front().target, "/v1/ch/chan1?role=client");
  EXPECT_EQ(cap.count("connected to relay, waiting for vm peer=vm1"), 1);
  EXPECT_EQ(cap.count("secure session established peer=vm1"), 1);
  EXPECT_EQ(cap.count("vm connected (Chrome/1) peer=vm1"), 1);
  EXPECT_EQ(cap.count("tunnel ended"), 0);
  EXPECT_EQ(cap.count("reconnecting"), 0);
}

TEST(RunPeer, ReplacedWhileWaitingForReadyIsFatal) {
  Fixture f;
  auto [slot_tx, slot] = make_session_slot(f.io.get_executor());
  std::string fatal;
  f.run({[&](RelayConn& c) -> net::awaitable<void> { co_await c.close(4001); }},
        [&]() -> net::awaitable<void> {
          try {
            co_await run_peer(f.target(slot_tx), fast_timings());
          } catch (const Error& e) {
            fatal = e.chain();
          }
        });
  EXPECT_EQ(fatal, "another qor client for peer vm1 took over (newest wins); stopping");
}

TEST(RunPeer, AttemptFailuresAreLoggedAndRetried) {
  struct Case {
    std::string name;
    Script first;
    std::string ended;  // the "tunnel ended: ..." text, or "" for none
    int hang_up_warnings;
    int rejected_warnings;
  };
  const std::vector<Case> cases = {
      {"4001 during the handshake",
       [](RelayConn& c) -> net::awaitable<void> {
         co_await c.send_text("ready");
         co_await c.recv();
         co_await c.close(4001);
       },
       "tunnel ended: connection closed: code 4001", 1, 0},
      {"silent relay",
       [](RelayConn& c) -> net::awaitable<void> {
         std::vector<Clock::time_point> pings;
         co_await count_raw_pings(c, pings);  // never answers, not even a close
       },
       "tunnel ended: relay connection idle for 2s", 0, 0},
      {"handshake deadline",
       [](RelayConn& c) -> net::awaitable<void> {
         co_await c.send_text("ready");
         co_await c.recv();
         co_await sleep_for(5s);
       },
       "tunnel ended: handshake timed out", 0, 0},
      {"relay that accepts the connection and never answers the upgrade", nullptr,
       "tunnel ended: connect relay: timed out after 2s", 0, 0},
      {"host with another key",
       [](RelayConn& c) -> net::awaitable<void> {
         co_await c.send_text("ready");
         co_await c.recv();
         // A second message that does not verify, as from a host with other keys.
         co_await c.send_binary(std::vector<std::uint8_t>(48, 7));
       },
       "", 0, 1},
  };
  for (const auto& k : cases) {
    Fixture f;
    StderrCapture cap;
    auto [slot_tx, slot] = make_session_slot(f.io.get_executor());
    auto timings = fast_timings();
    // Short enough for the failing attempt, long enough that the second one
    // (connect, ready, handshake and Hello at once) holds on a loaded machine
    // and under a sanitizer.
    timings.tunnel.handshake = 2s;
    timings.tunnel.idle = 2s;
    // Only the relay that never answers the upgrade waits out the connect
    // limit; every other first attempt gets all the time a loaded machine
    // may need.
    timings.tunnel.connect = k.first ? 20s : 2s;
    f.run({k.first, [&](RelayConn& c) -> net::awaitable<void> { co_await greet(c, f.keys); }},
          [&]() -> net::awaitable<void> {
            auto task = spawn(co_await net::this_coro::executor, run_peer(f.target(slot_tx), timings));
            // The second attempt serves.
            auto s = co_await slot.wait_for_session();
            EXPECT_TRUE(s);
            task.abort();
            EXPECT_THROW(co_await task.join(), Error);
          });
    cap.restore();
    SCOPED_TRACE(k.name + "\n" + cap.text());
    EXPECT_EQ(f.relay->connections(), 2);
    EXPECT_EQ(cap.count("the host hung up during the handshake; if this keeps happening it does not "
                        "recognise this device's key (re-pair both sides)"),
              k.hang_up_warnings);
    EXPECT_EQ(cap.count(" WARN session rejected: peer key mismatch peer=vm1"), k.rejected_warnings);
    if (k.ended.empty()) {
      EXPECT_EQ(cap.count("tunnel ended"), 0);
    } else {
      EXPECT_EQ(cap.count(k.ended + " peer=vm1"), 1);
    }
    EXPECT_EQ(cap.count("reconnecting in 0.0s peer=vm1"), 1);
  }
}

namespace {

// What a test does with a stream of the first session until that session is
// to end.
using FirstSessionUse = std::function<net::awaitable<void>(const PeerSessionPtr&, std::uint32_t, StreamReceiver&)>;

// Runs the tunnel task against a relay whose first connection runs `first`
// and whose second serves a session from a host that calls itself "Second".
// The first session ends after `use`: its stream ends with it (the clean-up),
// the slot is emptied and then holds the second session, and the log gives
// `ended` as what ended the first connection.
void expect_next_session_after(Fixture& f, Script first, FirstSessionUse use, const std::string& ended) {
  StderrCapture cap;
  auto [slot_tx, slot] = make_session_slot(f.io.get_executor());
  f.run({std::move(first), [&](RelayConn& c) -> net::awaitable<void> { co_await greet(c, f.keys, "Second"); }},
        [&]() -> net::awaitable<void> {
          auto task = spawn(co_await net::this_coro::executor, run_peer(f.target(slot_tx), fast_timings()));
          SlotReceiver watcher = slot;
          auto first = co_await slot.wait_for_session();
          EXPECT_TRUE(first);
          if (!first) co_return;
          auto [id, rx] = co_await open_stream(first);
          co_await use(first, id, rx);
          EXPECT_FALSE(co_await rx.recv());  // ended by the clean-up...
          EXPECT_TRUE(first->closed);        // ...with the session marked closed
          auto second = co_await next_session(watcher, first);
          EXPECT_EQ(second ? second->version_json : "", R"({"Browser":"Second"})");
          task.abort();
        });
  EXPECT_EQ(f.relay->connections(), 2);
  EXPECT_EQ(cap.count(ended + " peer=vm1"), 1) << cap.text();
  EXPECT_EQ(cap.count("secure session established"), 2);
}

}  // namespace

TEST(RunPeer, ReplayedMessageClosesTheSessionAndTheNextHandshakeServes) {
  Fixture f;
  expect_next_session_after(
      f,
      [&](RelayConn& c) -> net::awaitable<void> {
        co_await c.send_text("ready");
        co_await c.handshake(f.keys.host.private_key, f.keys.client.public_key);
        auto hello = encrypt_message(*c.tx, encode_frame(FrameKind::Hello, 0, 0, bytes(R"({"Browser":"First"})")));
        co_await c.send_binary(hello.span());
        co_await c.recv_frame();               // Open
        co_await c.send_binary(hello.span());  // replayed
      },
      [](const PeerSessionPtr&, std::uint32_t, StreamReceiver&) -> net::awaitable<void> { co_return; },
      "tunnel ended: transport decrypt failed");
}

TEST(RunPeer, ReadyWhileServingEndsTheSessionOtherTextDoesNot) {
  Fixture f;
  expect_next_session_after(
      f,
      [&](RelayConn& c) -> net::awaitable<void> {
        co_await greet(c, f.keys, "First");
        auto open = co_await c.recv_frame();
        // Text that is not exactly "ready" changes nothing: the echo behind
        // it still arrives.
        for (auto text : {"ready ", "READY", "rea", "ping"}) co_await c.send_text(text);
        co_await c.send_frame(FrameKind::Data, open.stream_id, LAST_CHUNK, "still here");
        co_await c.recv_frame();  // the client's next message: it has read all of the above
        co_await c.send_text("ready");
      },
      [](const PeerSessionPtr& first, std::uint32_t id, StreamReceiver& rx) -> net::awaitable<void> {
        auto msg = co_await rx.recv();
        EXPECT_TRUE(msg && std::string(msg->begin(), msg->end()) == "still here");
        for (EncodedFrame fr : data_frames(id, bytes("next"))) co_await first->frame_tx.send(fr);
        // "ready" ends the session as a lost connection would, and the next
        // connection starts with a new handshake.
      },
      "tunnel ended: vm rejoined the relay channel");
}

TEST(RunPeer, BadPeerKeyFailsEveryAttemptBeforeAnyTrafficAndWakesReaders) {
  Fixture f;
  StderrCapture cap;
  auto [slot_tx, slot] = make_session_slot(f.io.get_executor());
  int wakes = 0;
  f.run({[](RelayConn&) -> net::awaitable<void> { co_return; }},
        [&]() -> net::awaitable<void> {
          auto peer = f.keys.peer(f.relay->url());
          peer.peer_pub = "AAAA";
          auto task = spawn(co_await net::this_coro::executor, run_peer(f.target(slot_tx, peer), fast_timings()));
          for (int i = 0; i < 3; ++i) {
            EXPECT_TRUE(co_await slot.changed());
            EXPECT_FALSE(slot.borrow());
            ++wakes;
          }
          task.abort();
        });
  EXPECT_EQ(wakes, 3);
  EXPECT_EQ(f.relay->connections(), 0);
  EXPECT_GE(cap.count("tunnel ended: peer vm1: bad peer_pub: invalid 32-byte base64 key peer=vm1"), 3);
}

TEST(RunPeer, BackoffDoublesToItsCapAndResetsAfterALongAttempt) {
  Fixture f;
  StderrCapture cap;
  auto [slot_tx, slot] = make_session_slot(f.io.get_executor());
  auto timings = fast_timings();
  timings.backoff_start = 100ms;
  timings.backoff_max = 400ms;
  // Wide margins on both sides of the reset threshold, so a loaded machine
  // cannot turn a quick attempt into a long one or the other way round.
  timings.reset_after = 1s;
  auto fail = [](RelayConn& c) -> net::awaitable<void> { co_await c.close(1000); };
  auto fail_late = [](RelayConn& c) -> net::awaitable<void> {
    co_await sleep_for(1300ms);
    co_await c.close(1000);
  };
  auto fail_soon = [](RelayConn& c) -> net::awaitable<void> {
    co_await sleep_for(100ms);
    co_await c.close(1000);
  };
  f.run({fail, fail, fail, fail, fail_late, fail_soon, fail, fail},
        [&]() -> net::awaitable<void> {
          auto task = spawn(co_await net::this_coro::executor, run_peer(f.target(slot_tx), timings));
          co_await until([&] { return f.relay->connections() >= 8; }, 20s);
          task.abort();
        });
  cap.restore();
  std::vector<std::string> delays;
  std::istringstream in(cap.text());
  for (std::string line; std::getline(in, line);) {
    auto at = line.find("reconnecting in ");
    if (at != std::string::npos) delays.push_back(line.substr(at + 16, line.find(' ', at + 16) - at - 16));
  }
  ASSERT_GE(delays.size(), 7u) << cap.text();
  delays.resize(7);
  EXPECT_EQ(delays, (std::vector<std::string>{"0.1s", "0.2s", "0.4s", "0.4s", "0.1s", "0.2s", "0.4s"}));
  EXPECT_GE(cap.count("tunnel ended: relay closed connection: code 1000 peer=vm1"), 7);
}

TEST(RunPeer, JitterFactorSpansPointEightToOnePointTwo) {
  // An unreachable relay: every attempt fails at once.
  net::io_context io;
  tcp::acceptor probe(io, {net::ip::make_address("127.0.0.1"), 0});
  auto port = probe.local_endpoint().port();
  probe.close();
  for (auto [u, logged] : {std::pair{0.0, "8.0s"}, std::pair{0.999999, "12.0s"}, std::pair{0.5, "10.0s"}}) {
    StderrCapture cap;
    auto [slot_tx, slot] = make_session_slot(io.get_executor());
    PeerTimings timings;
    timings.backoff_start = 10s;
    timings.random = [u = u] { return u; };
    Pairing keys;
    TunnelTarget target = target_of(keys.peer(fmt::format("http://127.0.0.1:{}", port)), slot_tx, keys.client);
    auto task = spawn(io.get_executor(), run_peer(target, timings));
    // Until the first wait is under way; it lasts far longer than that takes.
    auto deadline = Clock::now() + 20s;
    while (cap.count("reconnecting in") == 0 && Clock::now() < deadline) io.run_one_for(10ms);
    task.abort();
    io.run_for(50ms);
    io.restart();
    cap.restore();
    EXPECT_EQ(cap.count(fmt::format("reconnecting in {} peer=vm1", logged)), 1) << cap.text();
    EXPECT_EQ(cap.count(fmt::format("tunnel ended: connect relay: connect 127.0.0.1:{}: ", port)), 1)
        << cap.text();
  }
}

TEST(RunPeer, AbortSkipsTheCleanUp) {
  Fixture f;
  auto [slot_tx, slot] = make_session_slot(f.io.get_executor());
  PeerSessionPtr session;
  f.run({[&](RelayConn& c) -> net::awaitable<void> { co_await greet(c, f.keys); }},
        [&]() -> net::awaitable<void> {
          auto task = spawn(co_await net::this_coro::executor, run_peer(f.target(slot_tx), fast_timings()));
          session = co_await slot.wait_for_session();
          task.abort();
          EXPECT_THROW(co_await task.join(), Error);
        });
  ASSERT_TRUE(session);
  EXPECT_EQ(slot.borrow(), session);
  EXPECT_FALSE(session->closed);
}

// ---- With the local relay and host doubles ----

// The relay stand-in keeps the client's connection while the host is away
// and says "ready" again when it is back: the restarted host is reached
// with a new handshake within the first backoff, and what was in progress
// on the old session ends.
TEST(RunPeer, HostRestartedBehindTheLocalRelayIsReachedAgain) {
  tools::RelayServer relay;
  Pairing keys;
  auto backend = host::make_echo_backend();
  const host::HostConfig config{relay.base_url(), "chan1", keys.host, keys.client.public_key};
  net::io_context io;
  auto [slot_tx, slot] = make_session_slot(io.get_executor());
  TunnelTarget target = target_of(keys.peer(relay.base_url()), slot_tx, keys.client);
  slot_tx.reset();
  // The product's timers: the reconnect waits its real first backoff.
  PeerTimings timings;
  timings.random = [] { return 0.5; };
  bool done = false;
  auto body = [&]() -> net::awaitable<void> {
    auto ex = co_await net::this_coro::executor;
    // A stream's next message (nothing once it has ended), or nothing at all
    // when `wait` passes first.
    auto next = [](StreamReceiver& rx,
                   Clock::duration wait) -> net::awaitable<std::optional<std::optional<StreamMessage>>> {
      auto got = co_await race(rx.recv(), sleep_until(Clock::now() + wait));
      if (got.index() == 1) co_return std::nullopt;
      co_return std::move(std::get<0>(got));
    };
    auto round_trip = [&](const PeerSessionPtr& session, std::string_view text) -> net::awaitable<bool> {
      auto [id, rx] = co_await open_stream(session);
      for (EncodedFrame fr : data_frames(id, bytes(text))) co_await session->frame_tx.send(fr);
      auto back = co_await next(rx, 5s);
      co_return back && *back && std::string((*back)->begin(), (*back)->end()) == text;
    };

    auto host_task = spawn(ex, host::run_host(config, *backend));
    auto tunnel = spawn(ex, run_peer(target, timings));
    SlotReceiver watcher = slot;
    auto first = co_await slot.wait_for_session();
    EXPECT_TRUE(first);
    if (!first) co_return;
    EXPECT_TRUE(co_await round_trip(first, "before"));
    auto [id, rx] = co_await open_stream(first);

    // The host goes and comes back; the client stays connected to the relay.
    host_task.abort();
    EXPECT_THROW(co_await host_task.join(), Error);
    host_task = spawn(ex, host::run_host(config, *backend));
    auto restarted = Clock::now();

    // The stream that was open on the old session ends...
    auto old = co_await next(rx, 10s);
    EXPECT_TRUE(old && !*old) << "the old session's stream did not end";
    EXPECT_TRUE(first->closed);
    // ...and a new client gets through within a few seconds.
    PeerSessionPtr second;
    while ((!second || second == first) && Clock::now() - restarted < 10s) {
      co_await race(watcher.changed(), sleep_until(Clock::now() + 100ms));
      second = watcher.borrow();
    }
    EXPECT_TRUE(second && second != first) << "no new session";
    if (second && second != first) {
      EXPECT_TRUE(co_await round_trip(second, "after"));
    }
    EXPECT_LT(Clock::now() - restarted, 5s);
    tunnel.abort();
    host_task.abort();
    done = true;
  };
  spawn_detached(io.get_executor(), body());
  for (auto end = Clock::now() + 30s; !done && Clock::now() < end;) io.run_one_for(100ms);
  EXPECT_TRUE(done);
  io.run_for(50ms);
}

TEST(RunPeer, EchoHostThroughTheLocalRelayUntilTakenOver) {
  tools::RelayServer relay;
  Pairing keys;
  test::Child host(QOR_TOOLS_DIR "/host",
                   {"serve", "--relay", relay.base_url(), "--routing-id", "chan1", "--key",
                    encode_key(keys.host.private_key), "--client-pub", encode_key(keys.client.public_key),
                    "--backend", "echo"});
  ASSERT_TRUE(host.wait_for([](const std::string& out, const std::string&) {
    return out.find("host ready") != std::string::npos;
  })) << "host did not start";

  net::io_context io;
  auto [slot_tx, slot] = make_session_slot(io.get_executor());
  TunnelTarget target = target_of(keys.peer(relay.base_url()), slot_tx, keys.client);
  slot_tx.reset();
  std::string ended;
  int code = 0;
  spawn_detached(io.get_executor(), [](TunnelTarget target, SlotReceiver slot, tools::RelayServer* relay,
                                       std::string* ended, int* code) -> net::awaitable<void> {
    auto task = spawn(co_await net::this_coro::executor, run_peer(std::move(target), fast_timings()));
    auto session = co_await slot.wait_for_session();
    EXPECT_TRUE(session);
    if (!session) co_return;
    auto [id, rx] = co_await open_stream(session);
    // Several chunks each way, then an empty message.
    std::vector<std::uint8_t> big(3 * MAX_CHUNK + 17);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
    for (const std::vector<std::uint8_t>& msg : {big, std::vector<std::uint8_t>{}}) {
      for (EncodedFrame f : data_frames(id, msg)) co_await session->frame_tx.send(f);
      auto back = co_await rx.recv();
      EXPECT_TRUE(back && std::equal(back->begin(), back->end(), msg.begin(), msg.end()));
    }
    relay->close_channel_side("chan1", "client", 4001);
    EXPECT_FALSE(co_await rx.recv());
    EXPECT_TRUE(session->closed);
    try {
      co_await task.join();
    } catch (const Error& e) {
      *ended = e.chain();
      *code = exit_code_of(e);
    }
  }(std::move(target), slot, &relay, &ended, &code));
  io.run_for(20s);
  EXPECT_EQ(ended, "another qor client for peer vm1 took over (newest wins); stopping");
  EXPECT_EQ(code, 5);
  host.signal(SIGTERM);
  host.finish();
}
