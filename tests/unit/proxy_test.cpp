// The local CDP endpoint against real sockets, with the real session
// dispatcher fed by hand-made host frames instead of a tunnel.
#include "proxy.hpp"

#include "log.hpp"
#include "race.hpp"
#include "session.hpp"
#include "stderr_capture.hpp"
#include "task.hpp"
#include "wait.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace qor {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using net::ip::tcp;
using namespace std::chrono_literals;

constexpr const char* kChromeVersion =
    R"({"Browser":"Chrome/120.0.6099.71","Protocol-Version":"1.3","User-Agent":"Mozilla/5.0",)"
    R"("V8-Version":"12.0.267.8","WebKit-Version":"537.36 @abc","webSocketDebuggerUrl":"ws://localhost:9222/devtools/browser/x"})";

// Log lines as QOR_LOG asks (none by default beyond INFO).
const bool logging_installed = [] {
  qor::log::init_logging(false);
  return true;
}();

SharedBytes bytes_of(std::string_view s) {
  return SharedBytes::copy_of({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

// A CDP endpoint on 127.0.0.1:0 over a session that test code plays the host
// of: frames go in through the dispatcher, frames the program sends come out
// of `outbound`. With `tunnel_stalled` the tunnel holds no frames and takes
// none until tunnel_resumes(): whatever sends one waits until then.
class Endpoint {
 public:
  explicit Endpoint(EndpointLimits limits = {}, bool tunnel_stalled = false) {
    work_.emplace(io_.get_executor());
    auto ex = io_.get_executor();
    auto [slot_tx, slot_rx] = make_session_slot(ex);
    slot_tx_ = slot_tx;
    slot_rx_ = slot_rx;
    auto [in_tx, in_rx] = make_channel<Frame>(ex, kFrameCapacity);
    inbound_ = std::move(in_tx);
    auto [out_tx, out_rx] = make_channel<EncodedFrame>(ex, tunnel_stalled ? 0 : kFrameCapacity);
    outbound_ = std::move(out_rx);
    held_ = tunnel_stalled;
    // Everything the program sends to the host is collected for the test.
    net::co_spawn(ex, [](Endpoint* self) -> net::awaitable<void> {
      for (;;) {
        // The tunnel stalls while the test holds it.
        while (self->held_) co_await park(self->release_);
        auto f = co_await self->outbound_.recv();
        if (!f) break;
        std::lock_guard lock(self->m_);
        self->sent_.push_back(std::move(*f));
        self->cv_.notify_all();
      }
    }(this), net::detached);
    dispatcher_ = spawn(ex, dispatch_frames("test", std::move(in_rx), std::move(out_tx), slot_tx));
    tcp::acceptor listener(ex, {net::ip::make_address("127.0.0.1"), 0});
    port = listener.local_endpoint().port();
    endpoint_task = spawn(ex, serve_cdp_endpoint(std::move(listener), slot_rx, limits));
    // One thread, as the program runs its event loop. From here on the
    // test reaches the program's objects only through the loop (run()).
    threads_.emplace_back([this] { io_.run(); });
  }
  ~Endpoint() {
    run([](Endpoint* self) -> net::awaitable<void> {
      self->endpoint_task.abort();
      self->dispatcher_.abort();
      co_return;
    }(this));
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  template <class T>
  T run(net::awaitable<T> a, std::chrono::seconds limit = 20s) {
    auto f = net::co_spawn(io_, std::move(a), net::use_future);
    if (f.wait_for(limit) != std::future_status::ready) throw std::runtime_error("timed out");
    return f.get();
  }

  // The host sends a frame.
  void host_sends(FrameKind kind, std::uint32_t id, std::uint8_t flags, std::string_view payload = {}) {
    Frame f{kind, id, flags, bytes_of(payload)};
    ASSERT_TRUE(run(inbound_.send(std::move(f))));
  }
  // The host says Hello and the session it creates becomes current.
  PeerSessionPtr hello(std::string_view version = kChromeVersion) {
    auto before = current();
    host_sends(FrameKind::Hello, 0, 0, version);
    PeerSessionPtr now;
    if (!test::eventually([&] { return (now = current()) && now != before; })) throw std::runtime_error("no session");
    return now;
  }
  // The next frame the program sends to the host, or none within `limit`.
  std::optional<EncodedFrame> next_outbound(std::chrono::milliseconds limit = 10000ms) {
    std::unique_lock lock(m_);
    if (!cv_.wait_for(lock, limit, [&] { return !sent_.empty(); })) return std::nullopt;
    auto f = std::move(sent_.front());
    sent_.pop_front();
    return f;
  }
  // Stops taking frames from the program (after at most one more), so that
  // its frame channel fills up, until release_outbound().
  void hold_outbound() {
    run([](Endpoint* self) -> net::awaitable<void> {
      self->held_ = true;
      co_return;
    }(this));
  }
  void release_outbound() {
    net::post(io_, [this] {
      held_ = false;
      release_.cancel();
    });
  }
  // A stalled tunnel (see the constructor) starts taking frames.
  void tunnel_resumes() { release_outbound(); }
  // Drops the program's side of the tunnel: frames are refused from now on.
  void tunnel_refuses_frames() {
    net::post(io_, [this] { outbound_.close(); });
  }
  // The tunnel ended: the session is closed and the slot emptied, as the
  // tunnel task does after every connection attempt.
  void tunnel_ends() {
    run([](Endpoint* self) -> net::awaitable<void> {
      auto old = self->slot_tx_->replace(nullptr);
      if (old) old->close();
      co_return;
    }(this));
  }
  // The session in the slot now.
  PeerSessionPtr current() {
    return run([](Endpoint* self) -> net::awaitable<PeerSessionPtr> { co_return self->slot_rx_.borrow(); }(this));
  }
  // Stops serving, as the program does when it ends the endpoint task.
  void stop_endpoint() {
    run([](Endpoint* self) -> net::awaitable<void> {
      self->endpoint_task.abort();
      co_return;
    }(this));
  }

  // Declared first, so that it outlives every task and handle below.
 private:
  net::io_context io_;

 public:
  std::uint16_t port = 0;
  Task<void> endpoint_task;

 private:
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  std::shared_ptr<SlotSender> slot_tx_;
  SlotReceiver slot_rx_;
  Sender<Frame> inbound_;
  Receiver<EncodedFrame> outbound_;
  Task<void> dispatcher_;
  bool held_ = false;  // on the loop only
  net::steady_timer release_{io_, net::steady_timer::time_point::max()};  // wakes the drain
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<EncodedFrame> sent_;
};

struct FrameView {
  FrameKind kind;
  std::uint32_t id;
  std::uint8_t flags;
  std::string payload;
};
FrameView view(const EncodedFrame& f) {
  auto d = decode_frame(f);
  return {d.kind, d.stream_id, d.flags,
          std::string(reinterpret_cast<const char*>(d.payload.data()), d.payload.size())};
}

// ---- plain HTTP from the client's side ----

struct RawReply {
  unsigned status = 0;
  std::string content_type;
  std::string content_length;
  std::string allow;
  std::string body;
};

// Sends `request` bytes as they are and reads one response.
RawReply raw_request(std::uint16_t port, const std::string& request, bool head = false) {
  net::io_context io;
  tcp::socket s(io);
  s.connect({net::ip::make_address("127.0.0.1"), port});
  net::write(s, net::buffer(request));
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  parser.skip(head);
  http::read(s, buf, parser);
  auto& res = parser.get();
  RawReply r;
  r.status = res.result_int();
  r.content_type = std::string(res[http::field::content_type]);
  r.content_length = std::string(res[http::field::content_length]);
  r.allow = std::string(res[http::field::allow]);
  r.body = res.body();
  return r;
}

std::string get(std::string_view target, std::string_view headers, std::string_view method = "GET") {
  return fmt::format("{} {} HTTP/1.1\r\n{}Connection: close\r\n\r\n", method, target, headers);
}

// ---- WebSocket clients ----

struct Client {
  net::io_context io;
  websocket::stream<tcp::socket> ws{io};
  explicit Client(std::uint16_t port, std::string_view target = "/devtools/browser/abc") {
    ws.next_layer().connect({net::ip::make_address("127.0.0.1"), port});
    ws.read_message_max(0);
    ws.auto_fragment(false);
    ws.handshake(fmt::format("127.0.0.1:{}", port), target);
  }
  // The next message: its bytes and whether it was text. Throws on close.
  std::pair<std::string, bool> read() {
    beast::flat_buffer b;
    ws.read(b);
    return {beast::buffers_to_string(b.data()), ws.got_text()};
  }
  // Reads until the server's Close; returns its reason.
  websocket::close_reason read_close() {
    beast::flat_buffer b;
    boost::system::error_code ec;
    for (;;) {
      ws.read(b, ec);
      if (ec) break;
      b.clear();
    }
    EXPECT_EQ(ec, websocket::error::closed) << ec.message();
    return ws.reason();
  }
  void send_text(std::string_view s) {
    ws.text(true);
    ws.write(net::buffer(s));
  }
  void send_binary(const std::string& s) {
    ws.binary(true);
    ws.write(net::buffer(s));
  }
};

// ---------------------------------------------------------------------------

TEST(HostGuard, OnlyTheEndpointsOwnLoopbackNamesWithoutOrigin) {
  Endpoint ep;
  ep.hello();
  auto p = std::to_string(ep.port);
  struct Case {
    std::string headers;
    unsigned status;
  } cases[] = {
      {"Host: 127.0.0.1:" + p + "\r\n", 200},
      {"Host: localhost:" + p + "\r\n", 200},
      {"Host: LOCALHOST:" + p + "\r\n", 403},
      {"Host: 127.0.0.1\r\n", 403},
      {"Host: 127.0.0.1:0" + p + "\r\n", 403},
      {"Host: [::1]:" + p + "\r\n", 403},
      {"Host: localhost:" + std::to_string(ep.port + 1) + "\r\n", 403},
      {"Host: 127.0.0.1:" + p + "\xC3\xA9\r\n", 403},
      {"Host: \r\n", 403},
      {"", 403},
      // Only the first Host header counts.
      {"Host: 127.0.0.1:" + p + "\r\nHost: evil.example\r\n", 200},
      {"Host: evil.example\r\nHost: 127.0.0.1:" + p + "\r\n", 403},
      // Any Origin, whatever its value.
      {"Host: 127.0.0.1:" + p + "\r\nOrigin: http://127.0.0.1:" + p + "\r\n", 403},
      {"Host: 127.0.0.1:" + p + "\r\nOrigin: null\r\n", 403},
      {"Host: 127.0.0.1:" + p + "\r\nOrigin: \r\n", 403},
  };
  for (const auto& c : cases) {
    auto r = raw_request(ep.port, get("/json/version", c.headers));
    EXPECT_EQ(r.status, c.status) << c.headers;
    if (c.status == 403) {
      EXPECT_EQ(r.body, "");
      EXPECT_EQ(r.content_type, "");
    }
  }
  // An HTTP/1.0 request without Host.
  auto r = raw_request(ep.port, "GET /json/version HTTP/1.0\r\n\r\n");
  EXPECT_EQ(r.status, 403u);
}

TEST(Routes, PathsMethodsAndHead) {
  Endpoint ep;
  ep.hello();
  auto good = fmt::format("Host: 127.0.0.1:{}\r\n", ep.port);
  auto bad = std::string("Host: example.com\r\n");

  auto version = raw_request(ep.port, get("/json/version", good));
  ASSERT_EQ(version.status, 200u);
  EXPECT_EQ(version.content_type, "application/json");
  EXPECT_EQ(raw_request(ep.port, get("/json/version/", good)).body, version.body);
  EXPECT_EQ(raw_request(ep.port, get("/json/version?x=1", good)).body, version.body);

  for (auto path : {"/", "/json", "/json/list", "/JSON/VERSION", "/devtools/browser/", "/devtools/browser/a/b"}) {
    auto r = raw_request(ep.port, get(path, good));
    EXPECT_EQ(r.status, 404u) << path;
    EXPECT_EQ(r.body, "") << path;
    EXPECT_EQ(raw_request(ep.port, get(path, bad)).status, 403u) << path;
  }

  auto post = raw_request(ep.port, get("/json/version", good + "Content-Length: 2\r\n", "POST") + "{}");
  EXPECT_EQ(post.status, 405u);
  EXPECT_EQ(post.allow, "GET,HEAD");
  EXPECT_EQ(post.body, "");
  auto post_bad = raw_request(ep.port, get("/json/version", bad, "DELETE"));
  EXPECT_EQ(post_bad.status, 403u);
  EXPECT_EQ(post_bad.allow, "GET,HEAD");

  auto head = raw_request(ep.port, get("/json/version", good, "HEAD"), /*head=*/true);
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.content_type, "application/json");
  EXPECT_EQ(head.content_length, std::to_string(version.body.size()));
  EXPECT_EQ(head.body, "");

  // HEAD on the WebSocket route is the upgrade layer's 405, without its body.
  auto ws_head = raw_request(ep.port, get("/devtools/browser/x", good, "HEAD"), true);
  EXPECT_EQ(ws_head.status, 405u);
  EXPECT_EQ(ws_head.content_length, "28");
  EXPECT_EQ(ws_head.body, "");
}

TEST(Routes, KeepAliveServesSeveralRequestsOnOneConnection) {
  Endpoint ep;
  ep.hello();
  auto req = fmt::format("GET /json/version HTTP/1.1\r\nHost: localhost:{}\r\n\r\n", ep.port);
  net::io_context io;
  tcp::socket s(io);
  s.connect({net::ip::make_address("127.0.0.1"), ep.port});
  beast::flat_buffer buf;
  for (int i = 0; i < 3; ++i) {
    net::write(s, net::buffer(req));
    http::response<http::string_body> res;
    http::read(s, buf, res);
    EXPECT_EQ(res.result_int(), 200u);
  }
}

TEST(JsonVersion, RewritesTheHostsDocument) {
  net::io_context io;
  auto [slot_tx, slot_rx] = make_session_slot(io.get_executor());
  ProxyState state{slot_rx, 9222};

  auto none = json_version(state);
  EXPECT_EQ(none.result_int(), 503u);
  EXPECT_EQ(none.body(), R"({"error":"vm not connected"})");
  EXPECT_EQ(none[http::field::content_type], "application/json");

  const std::string url = R"("webSocketDebuggerUrl":"ws://127.0.0.1:9222/devtools/browser/qor")";
  struct Case {
    std::string version;
    std::string body;
  } cases[] = {
      {kChromeVersion,
       R"({"Browser":"Chrome/120.0.6099.71","Protocol-Version":"1.3","User-Agent":"Mozilla/5.0",)"
       R"("V8-Version":"12.0.267.8","WebKit-Version":"537.36 @abc",)" + url + "}"},
      {"[]", "{" + url + "}"},
      {"7", "{" + url + "}"},
      {"", "{" + url + "}"},
      {"{", "{" + url + "}"},
      {"{} x", "{" + url + "}"},
      {std::string(200, '[') + std::string(200, ']'), "{" + url + "}"},
      {" {\"b\":1,\"a\":{\"z\":[1,2.5],\"Y\":null},\"b\":\"last\"} \n",
       R"({"a":{"Y":null,"z":[1,2.5]},"b":"last",)" + url + "}"},
      {R"({"s":"a/b\"\\\n\u0001é"})", R"({"s":"a/b\"\\\n\u0001é",)" + url + "}"},
  };
  for (const auto& c : cases) {
    slot_tx->replace(std::make_shared<PeerSession>(c.version, Sender<EncodedFrame>{}));
    auto r = json_version(state);
    EXPECT_EQ(r.result_int(), 200u);
    EXPECT_EQ(r[http::field::content_type], "application/json");
    EXPECT_EQ(r.body(), c.body) << c.version;
  }
}

TEST(BrowserWebSocket, RefusalsAndNoSession) {
  Endpoint ep;
  auto host = fmt::format("Host: 127.0.0.1:{}\r\n", ep.port);
  auto upgrade = host +
                 "Connection: keep-alive, Upgrade\r\nUpgrade: WebSocket\r\n"
                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
  // Without the upgrade headers the WebSocket layer refuses, host or no host.
  auto plain = raw_request(ep.port, get("/devtools/browser/x", host));
  EXPECT_EQ(plain.status, 400u);
  EXPECT_EQ(plain.body, "Connection header did not include 'upgrade'");
  EXPECT_EQ(plain.content_type, "text/plain; charset=utf-8");

  auto none = raw_request(ep.port, fmt::format("GET /devtools/browser/x HTTP/1.1\r\n{}\r\n", upgrade));
  EXPECT_EQ(none.status, 503u);
  EXPECT_EQ(none.body, R"({"error":"vm not connected"})");
  EXPECT_EQ(raw_request(ep.port, get("/json/version", host)).status, 503u);

  ep.hello();
  EXPECT_EQ(raw_request(ep.port, get("/devtools/browser/x", host)).status, 400u);
  const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  const std::string v13 = "Sec-WebSocket-Version: 13\r\n";
  const std::string bad_key = "The WebSocket handshake Sec-WebSocket-Key field is invalid";
  struct Case {
    std::string headers;
    unsigned status;
    std::string body;
    std::string http_version = "1.1";
  } cases[] = {
      {host + "Connection: close\r\nUpgrade: websocket\r\n", 400, "Connection header did not include 'upgrade'"},
      // Connection is a list of tokens, not text to search.
      {host + "Connection: x-upgrade-x\r\nUpgrade: websocket\r\n" + key + v13, 400,
       "Connection header did not include 'upgrade'"},
      {host + "Connection: upgrade\r\nUpgrade: h2c\r\n", 400, "`Upgrade` header did not include 'websocket'"},
      {host + "Connection: upgrade\r\nUpgrade: websocket\r\n", 400, "`Sec-WebSocket-Key` header missing"},
      // The key is 16 bytes in base64, nothing longer, shorter or else.
      {host + "Connection: upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==x\r\n" + v13,
       400, bad_key},
      {host + "Connection: upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Key: a\r\n" + v13, 400, bad_key},
      {host + "Connection: upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ!=\r\n" + v13,
       400, bad_key},
      {host + "Connection: upgrade\r\nUpgrade: websocket\r\n" + key + "Sec-WebSocket-Version: 8\r\n", 400,
       "`Sec-WebSocket-Version` header did not include '13'"},
      {host + "Connection: upgrade\r\nUpgrade: websocket\r\n" + key + v13, 426,
       "WebSocket request couldn't be upgraded since no upgrade state was present", "1.0"},
  };
  for (const auto& c : cases) {
    auto r = raw_request(ep.port,
                         fmt::format("GET /devtools/browser/x HTTP/{}\r\n{}\r\n", c.http_version, c.headers));
    EXPECT_EQ(r.status, c.status) << c.headers;
    EXPECT_EQ(r.body, c.body) << c.headers;
  }
  // No stream was opened for any of these: no frame went to the host, and
  // the next client gets the session's first stream.
  EXPECT_FALSE(ep.next_outbound(200ms));
  Client a(ep.port);
  auto open = ep.next_outbound();
  ASSERT_TRUE(open);
  EXPECT_EQ(view(*open).id, 1u);
}

// A WebSocket upgrade request for the browser route, as a client writes it.
std::string upgrade_request(std::uint16_t port) {
  return fmt::format(
      "GET /devtools/browser/x HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
      port);
}

// One masked text frame holding a whole message, as a client writes it.
std::string client_frame(std::string_view payload) {
  std::string f{'\x81'};
  if (payload.size() < 126) {
    f += static_cast<char>(0x80 | payload.size());
  } else {
    f += static_cast<char>(0x80 | 126);
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size() & 0xFF);
  }
  const char mask[4] = {'\x12', '\x34', '\x56', '\x78'};
  f.append(mask, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ mask[i % 4]);
  return f;
}

TEST(BrowserWebSocket, AClientGoneBeforeItsAnswerHasItsStreamClosedAtTheHost) {
  // The client resets the connection, or closes it, while the 101 waits for
  // the Open frame to get into the tunnel.
  for (bool reset : {true, false}) {
    Endpoint ep({}, /*tunnel_stalled=*/true);
    auto session = ep.hello();
    net::io_context io;
    tcp::socket s(io);
    s.connect({net::ip::make_address("127.0.0.1"), ep.port});
    net::write(s, net::buffer(upgrade_request(ep.port)));
    auto registered = [&] {
      return ep.run([](PeerSessionPtr s) -> net::awaitable<bool> { co_return s->has_stream(1); }(session));
    };
    ASSERT_TRUE(test::eventually(registered));
    if (reset) s.set_option(tcp::socket::linger(true, 0));
    s.close();
    std::this_thread::sleep_for(100ms);  // the endpoint's socket has heard of it
    ep.tunnel_resumes();

    auto open = ep.next_outbound();
    ASSERT_TRUE(open) << reset;
    EXPECT_EQ(view(*open).kind, FrameKind::Open);
    auto close = ep.next_outbound();
    ASSERT_TRUE(close) << reset;
    EXPECT_EQ(view(*close).kind, FrameKind::Close);
    EXPECT_EQ(view(*close).id, 1u);
    EXPECT_FALSE(registered());
  }
}

TEST(BrowserWebSocket, FramesSentWithTheUpgradeRequestReachTheHost) {
  Endpoint ep;
  ep.hello();
  net::io_context io;
  std::uint32_t id = 1;
  // A small first message, and one larger than the WebSocket layer's own
  // read buffer; each with a second message in the same write.
  for (const std::string& first : {std::string(R"({"id":1})"), std::string(10000, 'b')}) {
    tcp::socket s(io);
    s.connect({net::ip::make_address("127.0.0.1"), ep.port});
    net::write(s, net::buffer(upgrade_request(ep.port) + client_frame(first) + client_frame("second")));
    beast::flat_buffer buf;
    http::response_parser<http::empty_body> answer;
    http::read(s, buf, answer);
    EXPECT_EQ(answer.get().result_int(), 101u);
    // Later frames come from the socket, after those read with the request.
    net::write(s, net::buffer(client_frame("third")));

    auto open = ep.next_outbound();
    ASSERT_TRUE(open);
    EXPECT_EQ(view(*open).kind, FrameKind::Open);
    EXPECT_EQ(view(*open).id, id);
    for (const std::string& expected : {first, std::string("second"), std::string("third")}) {
      auto data = ep.next_outbound();
      ASSERT_TRUE(data) << expected.size();
      EXPECT_EQ(view(*data).kind, FrameKind::Data);
      EXPECT_EQ(view(*data).id, id);
      EXPECT_TRUE(view(*data).payload == expected) << "a message of " << expected.size() << " bytes";
    }
    s.close();
    auto close = ep.next_outbound();
    ASSERT_TRUE(close);
    EXPECT_EQ(view(*close).kind, FrameKind::Close);
    id += 2;
  }
}

TEST(Bridge, StreamsCarryMessagesBothWays) {
  Endpoint ep;
  ep.hello();
  Client a(ep.port);
  auto open = view(*ep.next_outbound());
  EXPECT_EQ(open.kind, FrameKind::Open);
  EXPECT_EQ(open.id, 1u);
  Client b(ep.port);
  EXPECT_EQ(view(*ep.next_outbound()).id, 3u);

  // Client to host: text and binary travel alike, cut into Data frames.
  a.send_text(R"({"id":1,"method":"Browser.getVersion"})");
  auto d = view(*ep.next_outbound());
  EXPECT_EQ(d.kind, FrameKind::Data);
  EXPECT_EQ(d.id, 1u);
  EXPECT_EQ(d.flags, LAST_CHUNK);
  EXPECT_EQ(d.payload, R"({"id":1,"method":"Browser.getVersion"})");
  a.send_text("");
  d = view(*ep.next_outbound());
  EXPECT_EQ(d.payload, "");
  EXPECT_EQ(d.flags, LAST_CHUNK);
  b.send_binary(std::string(65514, 'x'));
  d = view(*ep.next_outbound());
  EXPECT_EQ(d.id, 3u);
  EXPECT_EQ(d.payload.size(), 65513u);
  EXPECT_EQ(d.flags, 0);
  d = view(*ep.next_outbound());
  EXPECT_EQ(d.payload.size(), 1u);
  EXPECT_EQ(d.flags, LAST_CHUNK);

  // Host to client: UTF-8 arrives as text, anything else as binary.
  ep.host_sends(FrameKind::Data, 1, 0, R"({"id":1,)");
  ep.host_sends(FrameKind::Data, 1, LAST_CHUNK, R"("result":{}})");
  EXPECT_EQ(a.read(), std::make_pair(std::string(R"({"id":1,"result":{}})"), true));
  ep.host_sends(FrameKind::Data, 1, LAST_CHUNK, "caf\xC3\xA9");
  EXPECT_EQ(a.read(), std::make_pair(std::string("caf\xC3\xA9"), true));
  ep.host_sends(FrameKind::Data, 1, LAST_CHUNK, std::string_view("\xFF\x00\x01", 3));
  EXPECT_EQ(a.read(), std::make_pair(std::string("\xFF\x00\x01", 3), false));
  ep.host_sends(FrameKind::Data, 3, LAST_CHUNK, "");
  EXPECT_EQ(b.read(), std::make_pair(std::string(), true));

  // A Ping is answered by the WebSocket layer and never reaches the host.
  std::string pong;
  a.ws.control_callback([&](websocket::frame_type kind, std::string_view payload) {
    if (kind == websocket::frame_type::pong) pong = payload;
  });
  a.ws.ping("p1");
  a.send_text("x");
  EXPECT_EQ(view(*ep.next_outbound()).payload, "x");  // only the message, not the Ping
  ep.host_sends(FrameKind::Data, 1, LAST_CHUNK, "after");
  EXPECT_EQ(a.read().first, "after");
  EXPECT_EQ(pong, "p1");
  EXPECT_FALSE(ep.next_outbound(200ms));
}

TEST(Bridge, HowEachSideEnds) {
  Endpoint ep;
  ep.hello();

  // The host closes stream 1: Close 1000 to the client, nothing back.
  Client a(ep.port);
  ep.next_outbound();
  ep.host_sends(FrameKind::Close, 1, 0);
  auto why = a.read_close();
  EXPECT_EQ(why.code, 1000);
  EXPECT_EQ(why.reason, "browser closed");
  EXPECT_FALSE(ep.next_outbound(300ms));

  // The client closes stream 3 first: exactly one Close frame for it.
  {
    Client b(ep.port);
    ep.next_outbound();
    b.ws.close(websocket::close_code::normal);
    auto c = view(*ep.next_outbound());
    EXPECT_EQ(c.kind, FrameKind::Close);
    EXPECT_EQ(c.id, 3u);
    EXPECT_EQ(c.payload, "");
  }
  EXPECT_FALSE(ep.next_outbound(300ms));

  // A host message the session gives up (over 64 MiB) ends the stream too,
  // and the client is told why.
  Client c(ep.port);
  EXPECT_EQ(view(*ep.next_outbound()).id, 5u);
  std::string chunk(MAX_CHUNK, 'y');
  {
    StderrCapture cap;
    for (std::size_t sent = 0; sent <= kMaxMessage; sent += chunk.size()) ep.host_sends(FrameKind::Data, 5, 0, chunk);
    EXPECT_EQ(view(*ep.next_outbound()).kind, FrameKind::Close);  // the session's Close to the host
    why = c.read_close();
    cap.restore();
    EXPECT_EQ(cap.count("WARN"), 1) << cap.text();
    EXPECT_EQ(cap.count("message from vm exceeds 64 MiB; closing stream stream=5"), 1) << cap.text();
  }
  EXPECT_EQ(why.code, 1009);
  EXPECT_EQ(why.reason, "message from browser exceeds 64 MiB");

  // A new Hello replaces the session: its clients get 1011.
  Client d(ep.port);
  EXPECT_EQ(view(*ep.next_outbound()).id, 7u);
  ep.hello();
  why = d.read_close();
  EXPECT_EQ(why.code, 1011);
  EXPECT_EQ(why.reason, "tunnel down");
  Client e(ep.port);
  EXPECT_EQ(view(*ep.next_outbound()).id, 1u);  // the new session counts from 1

  // The tunnel ends: every client of the session gets 1011.
  ep.tunnel_ends();
  why = e.read_close();
  EXPECT_EQ(why.code, 1011);
  EXPECT_EQ(why.reason, "tunnel down");
}

TEST(Bridge, TunnelRefusingFramesClosesTheClient) {
  Endpoint ep;
  ep.hello();
  Client a(ep.port);
  ep.next_outbound();
  ep.tunnel_refuses_frames();
  a.send_text("{}");
  auto why = a.read_close();
  EXPECT_EQ(why.code, 1011);
  EXPECT_EQ(why.reason, "tunnel down");
}

TEST(Bridge, SixtyFourMebibytesExactlyPassOneByteMoreEndsTheStream) {
  Endpoint ep;
  ep.hello();
  Client a(ep.port);
  ep.next_outbound();
  std::string big(kMaxMessage, 'z');
  a.send_binary(big);
  std::size_t frames = 0, bytes = 0;
  for (;;) {
    auto f = view(*ep.next_outbound());
    ASSERT_EQ(f.kind, FrameKind::Data);
    ++frames;
    bytes += f.payload.size();
    if (f.flags & LAST_CHUNK) break;
  }
  EXPECT_EQ(frames, 1025u);
  EXPECT_EQ(bytes, kMaxMessage);

  big.push_back('z');
  boost::system::error_code ec;
  a.ws.binary(true);
  StderrCapture cap;
  a.ws.write(net::buffer(big), ec);
  // The bridge only tells the host; the client gets no Close of the bridge's.
  auto c = view(*ep.next_outbound());
  EXPECT_EQ(c.kind, FrameKind::Close);
  EXPECT_EQ(c.id, 1u);
  cap.restore();
  EXPECT_EQ(cap.count("WARN"), 1) << cap.text();
  EXPECT_EQ(cap.count("message from local client exceeds 64 MiB; closing stream stream=1"), 1) << cap.text();
  if (!ec) {
    a.read_close();
    EXPECT_NE(a.ws.reason().code, 1000);
    EXPECT_NE(a.ws.reason().code, 1011);
  }
}

TEST(Bridge, AReplacedSessionSendsNoMoreOfAnUpload) {
  // A new Hello comes while a client's large message is going out; the new
  // session's first client gets stream id 1 again. Nothing of the old
  // client's message may follow that stream's Open.
  Endpoint ep;
  ep.hello();
  Client a(ep.port);
  ep.next_outbound();  // Open 1
  ep.hold_outbound();
  // More frames than the tunnel's channel has places: the bridge waits.
  a.send_binary(std::string(20 * MAX_CHUNK * 20, 'A'));
  std::this_thread::sleep_for(300ms);
  ep.hello();
  auto b_connected = std::async(std::launch::async, [&] {
    auto b = std::make_unique<Client>(ep.port);
    b->send_text("b-message");
    return b;
  });
  std::this_thread::sleep_for(100ms);
  ep.release_outbound();
  bool b_opened = false;
  std::size_t old_after_open = 0;
  for (;;) {
    auto f = ep.next_outbound();
    ASSERT_TRUE(f);
    auto v = view(*f);
    if (v.kind == FrameKind::Open) {
      EXPECT_FALSE(b_opened);
      EXPECT_EQ(v.id, 1u);
      b_opened = true;
    } else if (b_opened && v.kind == FrameKind::Data && v.payload.find('A') != std::string::npos) {
      ++old_after_open;
    }
    if (v.payload == "b-message") break;
  }
  EXPECT_EQ(old_after_open, 0u);
  EXPECT_TRUE(b_opened);
  // The old client is told the tunnel went down.
  auto why = a.read_close();
  EXPECT_EQ(why.code, 1011);
  EXPECT_EQ(why.reason, "tunnel down");
  b_connected.get();
}

TEST(BrowserWebSocket, NoStreamStaysOpenAtTheHostForAFailedUpgrade) {
  Endpoint ep;
  ep.hello();
  auto host = fmt::format("Host: 127.0.0.1:{}\r\n", ep.port);
  const std::string key = "Sec-WebSocket-Version: 13\r\nUpgrade: websocket\r\n";
  // Requests that pass the route's checks but not the WebSocket layer's.
  for (const std::string& headers :
       {host + key + "Connection: upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==dGhlIHNhbXBsZQ==\r\n",
        host + key + "Connection: x-upgrade-x\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"}) {
    auto r = raw_request(ep.port, fmt::format("GET /devtools/browser/x HTTP/1.1\r\n{}\r\n", headers));
    EXPECT_EQ(r.status, 400u) << headers;
  }
  // A client that resets its connection before the upgrade is answered.
  for (int i = 0; i < 5; ++i) {
    net::io_context io;
    tcp::socket s(io);
    s.connect({net::ip::make_address("127.0.0.1"), ep.port});
    net::write(s, net::buffer(fmt::format("GET /devtools/browser/x HTTP/1.1\r\n{}{}Connection: upgrade\r\n"
                                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
                                          host, key)));
    s.set_option(net::socket_base::linger(true, 0));
    s.close();
  }
  // Every stream opened at the host was closed again.
  std::map<std::uint32_t, int> open;
  while (auto f = ep.next_outbound(2000ms)) {
    auto v = view(*f);
    if (v.kind == FrameKind::Open) ++open[v.id];
    if (v.kind == FrameKind::Close) --open[v.id];
  }
  for (auto [id, n] : open) EXPECT_EQ(n, 0) << "stream " << id;
}

TEST(Endpoint, CancelClosesHttpConnectionsButNotWebSockets) {
  Endpoint ep;
  ep.hello();
  Client a(ep.port);
  ep.next_outbound();

  // An idle keep-alive connection, after one request.
  net::io_context io;
  tcp::socket idle(io);
  idle.connect({net::ip::make_address("127.0.0.1"), ep.port});
  net::write(idle, net::buffer(fmt::format("GET /json/version HTTP/1.1\r\nHost: localhost:{}\r\n\r\n", ep.port)));
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(idle, buf, res);
  ASSERT_EQ(res.result_int(), 200u);

  ep.stop_endpoint();
  // The idle HTTP connection is closed...
  char byte;
  boost::system::error_code ec;
  net::read(idle, net::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, net::error::eof);
  // ...no new one is accepted once the listener has gone...
  EXPECT_TRUE(test::eventually([&] {
    tcp::socket late(io);
    late.connect({net::ip::make_address("127.0.0.1"), ep.port}, ec);
    return ec == net::error::connection_refused;
  }));
  // ...and the WebSocket carries on.
  a.send_text("still here");
  EXPECT_EQ(view(*ep.next_outbound()).payload, "still here");
  ep.host_sends(FrameKind::Data, 1, LAST_CHUNK, "yes");
  EXPECT_EQ(a.read().first, "yes");
}

// A connection that only sends the start of a request head, one byte at a
// time, until the endpoint hangs up. Returns the bytes it got out.
std::size_t trickle(std::uint16_t port, std::string head_start, std::chrono::seconds limit) {
  net::io_context io;
  tcp::socket s(io);
  s.connect({net::ip::make_address("127.0.0.1"), port});
  net::write(s, net::buffer(head_start));
  std::size_t sent = head_start.size();
  auto give_up = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < give_up) {
    boost::system::error_code ec;
    // Each byte is one more header byte that never ends the head.
    net::write(s, net::buffer("a", 1), ec);
    if (ec) break;
    ++sent;
    // Has the endpoint hung up?
    s.non_blocking(true);
    char byte;
    s.read_some(net::buffer(&byte, 1), ec);
    s.non_blocking(false);
    if (ec && ec != net::error::would_block) break;
    std::this_thread::sleep_for(50ms);  // the pace of a slow client
  }
  return sent;
}

// Reads until the endpoint closes the connection; false when it did not
// within `limit`.
bool closed_by_endpoint(tcp::socket& s, std::chrono::milliseconds limit) {
  auto give_up = std::chrono::steady_clock::now() + limit;
  s.non_blocking(true);
  while (std::chrono::steady_clock::now() < give_up) {
    char buf[256];
    boost::system::error_code ec;
    s.read_some(net::buffer(buf), ec);
    if (ec == net::error::would_block) {
      pollfd p{s.native_handle(), POLLIN, 0};
      ::poll(&p, 1, 50);
      continue;
    }
    if (ec) return true;
  }
  return false;
}

TEST(Endpoint, SlowAndIdleClientsAreCutOffWhileOthersAreServed) {
  EndpointLimits limits;
  limits.idle_timeout = 1s;
  limits.request_timeout = 2s;
  Endpoint ep(limits);
  ep.hello();
  auto host = fmt::format("Host: 127.0.0.1:{}\r\n", ep.port);

  // A client that takes for ever over its request head...
  std::atomic<std::size_t> slow_sent{0};
  std::thread slow([&] {
    slow_sent = trickle(ep.port, "GET /json/version HTTP/1.1\r\n" + host + "X-Slow: ", 60s);
  });
  // ...and one that connects and says nothing, do not keep others waiting.
  net::io_context io;
  tcp::socket silent(io);
  silent.connect({net::ip::make_address("127.0.0.1"), ep.port});
  EXPECT_EQ(raw_request(ep.port, get("/json/version", host)).status, 200u);

  // Both are cut off, well before the slow head could ever end.
  EXPECT_TRUE(closed_by_endpoint(silent, 30s));
  slow.join();
  EXPECT_LT(slow_sent.load(), 1000u);

  // A kept-alive connection is closed once it has been idle for a while.
  tcp::socket kept(io);
  kept.connect({net::ip::make_address("127.0.0.1"), ep.port});
  net::write(kept, net::buffer(fmt::format("GET /json/version HTTP/1.1\r\n{}\r\n", host)));
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(kept, buf, res);
  EXPECT_EQ(res.result_int(), 200u);
  EXPECT_TRUE(closed_by_endpoint(kept, 30s));
}

// (That connections with a request in progress keep their places at the
// cap is the server loop's rule, tested in http_serve_test.cpp.)
TEST(Endpoint, AtTheCapIdleConnectionsMakeRoomAndWebSocketsTakeNone) {
  EndpointLimits limits;
  limits.max_connections = 3;
  Endpoint ep(limits);
  ep.hello();
  StderrCapture cap;
  const auto host = fmt::format("Host: 127.0.0.1:{}\r\n", ep.port);
  const auto request = get("/json/version", host);

  // Upgraded WebSockets are bridges, not HTTP connections: they take no place.
  std::vector<std::unique_ptr<Client>> sockets;
  for (int i = 0; i < 4; ++i) sockets.push_back(std::make_unique<Client>(ep.port));
  EXPECT_EQ(raw_request(ep.port, request).status, 200u);

  // Many more silent connections than places: each new one closes the
  // oldest, and a client is served at once.
  net::io_context io;
  std::vector<tcp::socket> silent;
  for (int i = 0; i < 50; ++i) {
    silent.emplace_back(io);
    silent.back().connect({net::ip::make_address("127.0.0.1"), ep.port});
  }
  auto served = std::async(std::launch::async, [&] { return raw_request(ep.port, request).status; });
  ASSERT_EQ(served.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(served.get(), 200u);
  EXPECT_TRUE(closed_by_endpoint(silent.front(), 5s));
  silent.clear();

  // The WebSockets carried on.
  sockets[0]->send_text("still here");
  for (;;) {
    auto f = ep.next_outbound();
    ASSERT_TRUE(f);
    if (view(*f).kind == FrameKind::Data) {
      EXPECT_EQ(view(*f).payload, "still here");
      break;
    }
  }
  cap.restore();
  EXPECT_EQ(cap.count("accept error"), 0) << cap.text();
}

}  // namespace
}  // namespace qor
