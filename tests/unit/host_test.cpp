// The local host double: its stream handling above the encryption, and its
// Chromium back end.
#include "channel.hpp"
#include "frame.hpp"
#include "tokens.hpp"
#include "host_backend.hpp"
#include "host_chromium.hpp"
#include "host_streams.hpp"
#include "msg.hpp"
#include "noise.hpp"
#include "process.hpp"
#include "relay_server.hpp"
#include "base64.hpp"
#include "ws.hpp"
#include "task.hpp"
#include "tunnel.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>

#include <deque>
#include <filesystem>
#include <string>
#include <vector>

namespace net = boost::asio;
using namespace qor;
using host::Message;

namespace {

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
std::string text_of(const SharedBytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// A back end that ends each stream after its first message, without an answer.
class OneShotBackend final : public host::Backend {
 public:
  std::string version_json() const override { return R"({"Browser":"one-shot"})"; }
  net::awaitable<void> serve_stream(Receiver<Message> in, host::MessageSink) override {
    co_await in.recv();
  }
};

// Drives serve_frames: frames go in as the client would send them, and what
// the host sends back is collected decoded.
struct HostSide {
  net::io_context io;
  Sender<Frame> to_host;
  Receiver<EncodedFrame> from_host;

  explicit HostSide(host::Backend& backend) {
    auto [in_tx, in_rx] = make_channel<Frame>(io.get_executor(), 256);
    auto [out_tx, out_rx] = make_channel<EncodedFrame>(io.get_executor(), 256);
    to_host = std::move(in_tx);
    from_host = std::move(out_rx);
    spawn_detached(io.get_executor(), host::serve_frames(backend, std::move(in_rx), std::move(out_tx)));
  }

  void send(FrameKind kind, std::uint32_t id, std::uint8_t flags = 0, const std::string& payload = {}) {
    run([&]() -> net::awaitable<void> {
      co_await to_host.send(decode_frame(encode_frame(kind, id, flags, bytes_of(payload))));
    });
  }
  void send_message(std::uint32_t id, const std::string& m) {
    run([&]() -> net::awaitable<void> {
      for (EncodedFrame f : data_frames(id, bytes_of(m))) co_await to_host.send(decode_frame(f));
    });
  }
  // The next frame from the host; none when nothing comes within `wait`.
  std::optional<Frame> next(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    if (!draining) {
      draining = true;
      spawn_detached(io.get_executor(), drain());
    }
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (received.empty() && std::chrono::steady_clock::now() < deadline)
      io.run_one_until(deadline);
    if (received.empty()) return std::nullopt;
    auto f = std::move(received.front());
    received.pop_front();
    return f;
  }

  net::awaitable<void> drain() {
    while (auto f = co_await from_host.recv()) received.push_back(decode_frame(*f));
  }
  bool draining = false;
  std::deque<Frame> received;

  template <class F>
  void run(F f) {
    bool done = false;
    net::co_spawn(io, f(), [&](std::exception_ptr ep) {
      done = true;
      if (ep) std::rethrow_exception(ep);
    });
    while (!done) io.run_one_for(std::chrono::seconds(5));
  }
};

}  // namespace

TEST(HostStreams, GreetsThenEchoesMessagesInChunks) {
  auto backend = host::make_echo_backend();
  HostSide h(*backend);
  auto hello = h.next();
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->kind, FrameKind::Hello);
  auto doc = nlohmann::json::parse(text_of(hello->payload));
  EXPECT_TRUE(doc["Browser"].is_string());

  h.send(FrameKind::Open, 1);
  h.send(FrameKind::Open, 3);
  // Sizes around the chunk size, the empty message, and two streams at once.
  for (std::size_t size : {std::size_t{0}, std::size_t{5}, MAX_CHUNK, MAX_CHUNK + 1, 2 * MAX_CHUNK + 7}) {
    std::string m(size, '\0');
    for (std::size_t i = 0; i < size; ++i) m[i] = static_cast<char>(i * 7 + size);
    h.send_message(3, m);
    h.send_message(1, "x");
    std::string back;
    std::size_t frames = 0;
    for (;;) {
      auto f = h.next();
      ASSERT_TRUE(f) << "size " << size;
      ASSERT_EQ(f->kind, FrameKind::Data);
      ASSERT_EQ(f->stream_id, 3u);
      ++frames;
      back += text_of(f->payload);
      if (f->last_chunk()) break;
    }
    EXPECT_EQ(back, m) << "size " << size;
    EXPECT_EQ(frames, std::max<std::size_t>(1, (size + MAX_CHUNK - 1) / MAX_CHUNK));
    auto other = h.next();
    ASSERT_TRUE(other);
    EXPECT_EQ(other->stream_id, 1u);
    EXPECT_EQ(text_of(other->payload), "x");
  }
}

TEST(HostStreams, HostileEchoPrecedesRepliesWithEmptyChunks) {
  auto backend = host::make_echo_backend({.empty_chunks = 3});
  HostSide h(*backend);
  ASSERT_TRUE(h.next());  // Hello
  h.send(FrameKind::Open, 1);
  h.send_message(1, "ping");
  for (int i = 0; i < 3; ++i) {
    auto f = h.next();
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->kind == FrameKind::Data && f->payload.empty() && !f->last_chunk());
  }
  auto f = h.next();
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->last_chunk());
  EXPECT_EQ(text_of(f->payload), "ping");
}

TEST(HostStreams, ClientCloseEndsStreamSilently) {
  auto backend = host::make_echo_backend();
  HostSide h(*backend);
  ASSERT_TRUE(h.next());  // Hello
  h.send(FrameKind::Open, 5);
  h.send(FrameKind::Data, 5, 0, "half of a message");
  h.send(FrameKind::Close, 5);
  // Neither a Close back nor anything for data that follows the close.
  h.send(FrameKind::Data, 5, LAST_CHUNK, "late");
  h.send(FrameKind::Data, 9, LAST_CHUNK, "never opened");
  EXPECT_FALSE(h.next(std::chrono::milliseconds(300)));
  // The id can be opened again; the dropped half message is gone.
  h.send(FrameKind::Open, 5);
  h.send_message(5, "again");
  auto f = h.next();
  ASSERT_TRUE(f);
  EXPECT_EQ(text_of(f->payload), "again");
}

TEST(HostStreams, BackEndEndingAStreamSendsClose) {
  OneShotBackend backend;
  HostSide h(backend);
  ASSERT_TRUE(h.next());  // Hello
  h.send(FrameKind::Open, 7);
  h.send_message(7, "bye");
  auto f = h.next();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->kind, FrameKind::Close);
  EXPECT_EQ(f->stream_id, 7u);
  EXPECT_TRUE(f->payload.empty());
}

TEST(HostChromium, ServesDevToolsThroughAStreamAndCleansUp) {
  if (!std::filesystem::exists("/usr/bin/chromium")) GTEST_SKIP() << "no /usr/bin/chromium";
  auto browser = std::make_shared<host::Chromium>();
  auto doc = nlohmann::json::parse(browser->version_json());
  EXPECT_TRUE(doc["Browser"].get<std::string>().starts_with("Chrome/"));
  EXPECT_TRUE(browser->ws_path().starts_with("/devtools/browser/"));
  auto dir = browser->dir();
  auto pid = browser->pid();

  auto backend = host::make_chromium_backend(browser);
  {
    HostSide h(*backend);
    auto hello = h.next();
    ASSERT_TRUE(hello);
    EXPECT_EQ(text_of(hello->payload), browser->version_json());
    h.send(FrameKind::Open, 1);
    h.send_message(1, R"({"id":1,"method":"Browser.getVersion"})");
    std::string reply;
    for (;;) {
      auto f = h.next();
      ASSERT_TRUE(f);
      ASSERT_EQ(f->kind, FrameKind::Data);
      reply += text_of(f->payload);
      if (f->last_chunk()) break;
    }
    auto answer = nlohmann::json::parse(reply);
    EXPECT_EQ(answer["id"], 1);
    EXPECT_TRUE(answer["result"]["product"].is_string());
  }

  browser->stop();
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_NE(::kill(pid, 0), 0);
}

// --- The host program on a relay --------------------------------------------

namespace {

// The client's end of a tunnel, built from the transport library's pieces.
struct TunnelClient {
  RelayStream stream;
  NoiseSender tx;
  NoiseReceiver rx;

  static net::awaitable<TunnelClient> connect(std::string base, std::string channel, StaticKeypair keys,
                                              Key32 host_pub) {
    auto stream = co_await connect_relay(relay_ws_url(base, "/v1/ch/" + channel + "?role=client"), std::nullopt);
    for (;;) {
      auto item = co_await stream.recv();
      if (item.ends_stream()) throw relay_end_error(item);
      if (item.kind == RelayItem::Kind::Text && item.text() == "ready") break;
    }
    auto [tx, rx] = co_await noise_handshake(stream, keys.private_key, host_pub);
    co_return TunnelClient{std::move(stream), std::move(tx), std::move(rx)};
  }

  net::awaitable<void> send(const EncodedFrame& f) {
    auto m = encrypt_message(tx, f);
    co_await send_binary(stream, m.span());
  }
  net::awaitable<Frame> recv() {
    auto m = co_await recv_binary(stream);
    co_return decode_frame(decrypt_message(rx, m));
  }
  // One whole message of stream `id`, reassembled.
  net::awaitable<std::string> recv_message(std::uint32_t id) {
    std::string out;
    for (;;) {
      auto f = co_await recv();
      EXPECT_EQ(f.kind, FrameKind::Data);
      EXPECT_EQ(f.stream_id, id);
      out += text_of(f.payload);
      if (f.last_chunk()) co_return out;
    }
  }
  net::awaitable<void> send_message(std::uint32_t id, const std::string& m) {
    for (EncodedFrame f : data_frames(id, bytes_of(m))) co_await send(f);
  }
};

// Runs `a` on `io` (which must outlive everything made on it) until done.
template <class T>
T block_on(net::io_context& io, net::awaitable<T> a) {
  std::optional<T> out;
  std::exception_ptr failure;
  bool done = false;
  net::co_spawn(io, std::move(a), [&](std::exception_ptr ep, T v) {
    done = true;
    failure = ep;
    if (!ep) out.emplace(std::move(v));
  });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done && std::chrono::steady_clock::now() < deadline) io.run_one_until(deadline);
  if (failure) std::rethrow_exception(failure);
  if (!done) throw std::runtime_error("timed out");
  return std::move(*out);
}

struct HostProcess {
  net::io_context io;  // the client's
  tools::RelayServer relay;
  StaticKeypair host_keys = generate_static_keypair();
  StaticKeypair client_keys = generate_static_keypair();
  std::string channel = "chan";
  std::unique_ptr<test::Child> child;

  void start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"serve", "--relay", relay.base_url(), "--routing-id", channel,
                                     "--key", encode_key(host_keys.private_key),
                                     "--client-pub", encode_key(client_keys.public_key)};
    args.insert(args.end(), extra.begin(), extra.end());
    run(args);
  }
  // The host of a gateway session: channel and keys come from the token.
  void start_token(const std::string& token) {
    auto keys = derive_session_keys(token);
    channel = keys.routing_id;
    host_keys = keys.host_static;
    client_keys = keys.client_static;
    run({"serve", "--relay", relay.base_url(), "--token", token});
  }
  void run(const std::vector<std::string>& args) {
    child = std::make_unique<test::Child>(std::string(QOR_TOOLS_DIR) + "/host", args);
    ASSERT_TRUE(child->wait_for([](auto& out, auto&) { return out == "host ready\n"; },
                                std::chrono::seconds(40)))
        << child->err();
  }
  TunnelClient connect() {
    return block_on(io, TunnelClient::connect(relay.base_url(), channel, client_keys, host_keys.public_key));
  }
};

// Hello, then one message echoed on stream 1.
net::awaitable<int> echo_once(TunnelClient& c) {
  EXPECT_EQ((co_await c.recv()).kind, FrameKind::Hello);
  co_await c.send(encode_frame(FrameKind::Open, 1, 0));
  co_await c.send_message(1, "ping");
  EXPECT_EQ(co_await c.recv_message(1), "ping");
  co_return 0;
}

}  // namespace

TEST(HostProgram, EchoesStreamsAndServesEachNewClient) {
  HostProcess h;
  h.start();
  // Two clients one after the other: each gets its own Hello and session.
  for (int round = 0; round < 2; ++round) {
    auto c = h.connect();
    block_on(h.io, [](TunnelClient& c) -> net::awaitable<int> {
      auto hello = co_await c.recv();
      EXPECT_EQ(hello.kind, FrameKind::Hello);
      EXPECT_TRUE(nlohmann::json::parse(text_of(hello.payload))["Browser"].is_string());
      co_await c.send(encode_frame(FrameKind::Open, 1, 0));
      std::string big(3 * MAX_CHUNK + 11, 'q');
      co_await c.send_message(1, big);
      EXPECT_EQ(co_await c.recv_message(1), big);
      co_return 0;
    }(c));
  }
  h.child->signal(SIGTERM);
  auto r = h.child->finish();
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

// A token session: the host listens on the token's channel with the
// "host-static" key pair and expects the "client-static" key (Noise KK
// fails with any other pair).
TEST(HostProgram, ServesATokenSession) {
  HostProcess h;
  h.start_token("qor_aaaqeayeaudaocajbifqydiob4ibceqtcqkrmfyydenbwha5dypq");
  auto c = h.connect();
  block_on(h.io, echo_once(c));
  h.child->signal(SIGTERM);
  EXPECT_EQ(h.child->finish().exit_code, 0);
}

TEST(HostProgram, ChromiumHelloAndCleanUpOnSigterm) {
  if (!std::filesystem::exists("/usr/bin/chromium")) GTEST_SKIP() << "no /usr/bin/chromium";
  HostProcess h;
  h.start({"--backend", "chromium"});
  auto c = h.connect();
  auto hello = block_on(h.io, c.recv());
  auto doc = nlohmann::json::parse(text_of(hello.payload));
  EXPECT_TRUE(doc["Browser"].get<std::string>().starts_with("Chrome/"));
  EXPECT_TRUE(doc["webSocketDebuggerUrl"].get<std::string>().starts_with("ws://127.0.0.1:"));

  h.child->signal(SIGTERM);
  auto r = h.child->finish();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The log names the browser's pid and profile; both must be gone.
  auto at = r.err.find("(pid ");
  ASSERT_NE(at, std::string::npos) << r.err;
  auto pid = std::stoi(r.err.substr(at + 5));
  auto dir_at = r.err.find("profile in ", at);
  auto dir = r.err.substr(dir_at + 11, r.err.find(')', dir_at) - dir_at - 11);
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_FALSE(std::filesystem::exists(dir)) << dir;
}

TEST(HostProgram, ReconnectsWhenDroppedAndStopsWhenReplaced) {
  HostProcess h;
  h.start();
  auto first = h.connect();
  block_on(h.io, echo_once(first));

  // The relay closes the host's connection, then drops one without a close:
  // each time the host comes back and serves the next client.
  // (A client that came before the host is back would meet the old one.)
  auto reconnected = [&](int times) {
    return h.child->wait_for([&](auto&, auto& err) {
      int n = 0;
      for (auto at = err.find("connected to ws://"); at != std::string::npos; at = err.find("connected to ws://", at + 1))
        ++n;
      return n > times;
    });
  };
  h.relay.close_channel_side("chan", "host", 1001, "going away");
  ASSERT_TRUE(reconnected(1));
  auto second = h.connect();
  block_on(h.io, echo_once(second));
  h.relay.drop_channel_side("chan", "host");
  ASSERT_TRUE(reconnected(2));
  auto third = h.connect();
  block_on(h.io, echo_once(third));

  // Another host takes the channel over: this one stops with exit code 5.
  h.relay.close_channel_side("chan", "host", 4001, "replaced");
  auto r = h.child->finish();
  EXPECT_EQ(r.exit_code, 5) << r.err;
  EXPECT_NE(r.err.find("error: another host took over the channel"), std::string::npos) << r.err;
}
