#include "ws.hpp"

#include "async_run.hpp"
#include "connect_proxy.hpp"
#include "error.hpp"
#include "msg.hpp"
#include "process.hpp"
#include "race.hpp"
#include "relay_server.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket/error.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "error_of.hpp"

#include <cstdlib>
#include <functional>
#include <thread>
#include <optional>
#include <string>
#include <vector>

namespace net = boost::asio;
using namespace std::chrono_literals;
using namespace net::experimental::awaitable_operators;
using qor::Error;
using qor::RelayItem;
using qor::RelayStream;
using qor::tools::RelayServer;

namespace {

using qor::test::error_of;

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

net::awaitable<RelayStream> connect(const std::string& url, std::optional<std::string> proxy = {}) {
  std::optional<qor::Url> p;
  if (proxy) p = qor::parse_url(*proxy);
  co_return co_await qor::connect_relay(qor::parse_url(url), p);
}

// Runs `body` and returns the error chain it ends with ("" on success).
std::string run_error(net::awaitable<void> body) {
  try {
    run_async(std::move(body));
  } catch (const Error& e) {
    return e.chain();
  }
  return "";
}

class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~EnvVar() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// --- Relay address and proxy rules -----------------------------------------

struct UrlCase {
  std::string base;
  std::string route;
  std::string want;  // the URL, or "error: " and the chain
};

TEST(RelayWsUrl, Cases) {
  const UrlCase cases[] = {
      {"https://192.0.2.10", "/v1/pair/1234", "wss://192.0.2.10/v1/pair/1234"},
      {"https://192.0.2.10/base/", "/v1/ch/abc?role=client", "wss://192.0.2.10/base/v1/ch/abc?role=client"},
      {"https://192.0.2.10/base//", "/v1/ch/abc?role=client", "wss://192.0.2.10/base/v1/ch/abc?role=client"},
      {"https://192.0.2.10:443/x?y=1#z", "/v1/pair/1234", "wss://192.0.2.10/x/v1/pair/1234"},
      {"https://192.0.2.10:8443", "/v1/pair/1234", "wss://192.0.2.10:8443/v1/pair/1234"},
      {"wss://Relay.Example.COM/", "/v1/pair/1", "wss://relay.example.com/v1/pair/1"},
      {"HTTPS://192.0.2.10", "/v1/pair/1", "wss://192.0.2.10/v1/pair/1"},
      {"https://user:secret@192.0.2.10", "/v1/pair/1", "wss://192.0.2.10/v1/pair/1"},
      {"http://127.0.0.1:8080", "/v1/pair/1234", "ws://127.0.0.1:8080/v1/pair/1234"},
      {"http://LOCALHOST:8080", "/v1/pair/1234", "ws://localhost:8080/v1/pair/1234"},
      {"ws://127.0.0.1:80/", "/v1/pair/1", "ws://127.0.0.1/v1/pair/1"},
      {"http://127.1:8080", "/v1/pair/1", "ws://127.0.0.1:8080/v1/pair/1"},
      {"http://0x7f.0.0.1", "/v1/pair/1", "ws://127.0.0.1/v1/pair/1"},
      {"https://192.0.2.10/a/./b/../c", "/v1/pair/1", "wss://192.0.2.10/a/c/v1/pair/1"},
      {"  https://192.0.2.10 \t", "/v1/pair/1", "wss://192.0.2.10/v1/pair/1"},
      {"\xC2\xA0https://192.0.2.10\xE2\x80\x83", "/v1/pair/1", "wss://192.0.2.10/v1/pair/1"},
      {"http://192.168.1.5:8080", "/v1/pair/1", "error: refusing non-TLS relay URL"},
      {"http://[::1]:8080", "/v1/pair/1", "error: refusing non-TLS relay URL"},
      {"ws://192.0.2.10", "/v1/pair/1", "error: refusing non-TLS relay URL"},
      {"ftp://192.0.2.10", "/v1/pair/1", "error: unsupported relay URL scheme ftp"},
      {"192.0.2.10", "/v1/pair/1", "error: invalid relay URL 192.0.2.10: relative URL without a base"},
      {" 192.0.2.10 ", "/v1/pair/1", "error: invalid relay URL  192.0.2.10 : relative URL without a base"},
      {"https://192.0.2.10:70000", "/v1/pair/1", "error: invalid relay URL https://192.0.2.10:70000: invalid port number"},
      {"https://", "/v1/pair/1", "error: invalid relay URL https://: empty host"},
      {"https://1.2.3.256", "/v1/pair/1", "error: invalid relay URL https://1.2.3.256: invalid IPv4 address"},
      {"https://a%25b", "/v1/pair/1", "error: invalid relay URL https://a%25b: invalid domain character"},
      {"https://exa mple.com", "/v1/pair/1", "error: invalid relay URL https://exa mple.com: invalid domain character"},
      {"https://h:x", "/v1/pair/1", "error: invalid relay URL https://h:x: invalid port number"},
      {"https://[zz]", "/v1/pair/1", "error: invalid relay URL https://[zz]: invalid IPv6 address"},
      {"https://b\xC3\xBC" "cher.de", "/v1/pair/1",
       "error: invalid relay URL https://b\xC3\xBC" "cher.de: invalid international domain name"},
      {"https://[0:0:0:0:0:0:0:1]:8443/", "/v1/pair/1", "wss://[::1]:8443/v1/pair/1"},
      {"https://u:p@[::1]", "/v1/pair/1", "wss://[::1]/v1/pair/1"},
      {"https:\\\\192.0.2.10\\a", "/v1/pair/1", "wss://192.0.2.10/a/v1/pair/1"},
      {"https:192.0.2.10", "/v1/pair/1", "wss://192.0.2.10/v1/pair/1"},
      {"https://192.0.2.10/a b", "/v1/pair/1", "wss://192.0.2.10/a%20b/v1/pair/1"},
      {"https://192.0.2.10/a{%", "/v1/pair/1", "wss://192.0.2.10/a%7B%25/v1/pair/1"},
      {"file:///etc", "/v1/pair/1", "error: unsupported relay URL scheme file"},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      got = std::string(qor::relay_ws_url(c.base, c.route).buffer());
    } catch (const Error& e) {
      got = "error: " + e.chain();
    }
    EXPECT_EQ(got, c.want) << "base " << c.base;
  }
}

struct ProxyCase {
  std::optional<std::string> option;
  const char* https_proxy_upper;
  const char* https_proxy_lower;
  std::string want;  // "none", the URL, or "error: " and the chain
};

TEST(ResolveProxy, Cases) {
  const ProxyCase cases[] = {
      {std::nullopt, nullptr, nullptr, "none"},
      {"", "http://192.0.2.20:3128", nullptr, "none"},
      {"   ", "http://192.0.2.20:3128", nullptr, "none"},
      {std::nullopt, "", "http://192.0.2.20:3128", "none"},
      {std::nullopt, " ", "http://192.0.2.20:3128", "none"},
      {std::nullopt, nullptr, "192.0.2.21:8080", "http://192.0.2.21:8080/"},
      {std::nullopt, "192.0.2.20:3128", "192.0.2.21:8080", "http://192.0.2.20:3128/"},
      {"192.0.2.20:3128", "192.0.2.21:8080", nullptr, "http://192.0.2.20:3128/"},
      {"HTTP://192.0.2.20:3128", nullptr, nullptr, "http://192.0.2.20:3128/"},
      {"http://192.0.2.20:3128  ", nullptr, nullptr, "http://192.0.2.20:3128/"},
      {"http://u%40x:p@192.0.2.20", nullptr, nullptr, "http://u%40x:p@192.0.2.20/"},
      {"https://192.0.2.20:3128", nullptr, nullptr, "error: only http:// proxies are supported"},
      {"socks5://192.0.2.20:1080", nullptr, nullptr, "error: only http:// proxies are supported"},
      {" 192.0.2.20:3128", nullptr, nullptr, "error: invalid proxy URL http:// 192.0.2.20:3128: "},
      {"192.0.2.20:99999", nullptr, nullptr, "error: invalid proxy URL http://192.0.2.20:99999: invalid port number"},
  };
  for (const auto& c : cases) {
    EnvVar upper("HTTPS_PROXY", c.https_proxy_upper);
    EnvVar lower("https_proxy", c.https_proxy_lower);
    std::string got;
    try {
      auto p = qor::resolve_proxy(c.option);
      got = p ? std::string(p->buffer()) : "none";
    } catch (const Error& e) {
      got = "error: " + e.chain();
    }
    if (c.want.ends_with(": "))
      EXPECT_TRUE(got.starts_with(c.want)) << got;
    else
      EXPECT_EQ(got, c.want) << "option " << c.option.value_or("(none)");
  }
}

TEST(ResolveProxy, EnvironmentValueThatIsNotUnicodeIsPassedOver) {
  EnvVar upper("HTTPS_PROXY", "\xff\xfe");
  EnvVar lower("https_proxy", "192.0.2.21:8080");
  auto p = qor::resolve_proxy(std::nullopt);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->buffer(), "http://192.0.2.21:8080/");
}

// --- CONNECT helpers ----------------------------------------------------------

TEST(ConnectStatus, Cases) {
  EXPECT_EQ(qor::connect_status("HTTP/1.1 200 Connection established\r\n\r\n"), 200);
  EXPECT_EQ(qor::connect_status("HTTP/1.0 200 OK\r\n\r\n"), 200);
  EXPECT_EQ(qor::connect_status("  HTTP/1.1\t \t407 x"), 407);
  EXPECT_EQ(qor::connect_status("HTTP/1.1 +201"), 201);
  EXPECT_EQ(qor::connect_status("HTTP/1.1\xE2\x80\x83" "0200"), 200);  // em space separates
  EXPECT_EQ(qor::connect_status("HTTP/1.1 65535"), 65535);
  for (const char* bad : {"HTTP/1.1", "HTTP/1.1 OK 200", "HTTP/1.1 65536", "HTTP/1.1 -1", "HTTP/1.1 +",
                          "HTTP/1.1 ++2", "HTTP/1.1 2OO", "HTTP/1.1 \xEF\xBF\xBD" "200", ""}) {
    EXPECT_EQ(error_of([&] { qor::connect_status(bad); }), "malformed HTTP response") << bad;
  }
}

TEST(PercentDecode, Cases) {
  EXPECT_EQ(qor::percent_decode("user%40example.com"), "user@example.com");
  EXPECT_EQ(qor::percent_decode("a+b"), "a b");
  EXPECT_EQ(qor::percent_decode("pass&word"), "pass");
  EXPECT_EQ(qor::percent_decode("p%26ss"), "p&ss");
  EXPECT_EQ(qor::percent_decode("100%"), "100%");
  EXPECT_EQ(qor::percent_decode("%zz%4"), "%zz%4");
  EXPECT_EQ(qor::percent_decode("x=y"), "x=y");
  EXPECT_EQ(qor::percent_decode("%C3%A9"), "\xC3\xA9");
  EXPECT_EQ(qor::percent_decode("%FF"), "\xEF\xBF\xBD");
  EXPECT_EQ(qor::percent_decode("%E2%82A"), "\xEF\xBF\xBD" "A");  // one replacement per broken sequence
}

TEST(RelayRefused, NamesTheStatus) {
  namespace websocket = boost::beast::websocket;
  boost::system::error_code declined = websocket::error::upgrade_declined;
  EXPECT_EQ(qor::relay_refused(declined, 404).chain(), "relay refused connection: HTTP 404 Not Found");
  EXPECT_EQ(qor::relay_refused(declined, 599).chain(), "relay refused connection: HTTP 599 <unknown status code>");
  boost::system::error_code other = net::error::connection_reset;
  EXPECT_EQ(qor::relay_refused(other, 0).chain(), other.message());
}

// The phrases where the HTTP library's table says otherwise, or knows codes
// that are no standard ones.
TEST(RelayRefused, PhrasesAsTheyHaveAlwaysRead) {
  boost::system::error_code declined = boost::beast::websocket::error::upgrade_declined;
  const std::pair<unsigned, std::string_view> cases[] = {
      {203, "Non Authoritative Information"}, {418, "I'm a teapot"}, {421, "Misdirected Request"},
      {444, "<unknown status code>"}, {499, "<unknown status code>"}, {103, "<unknown status code>"},
      {511, "Network Authentication Required"}, {999, "<unknown status code>"},
  };
  for (const auto& [status, phrase] : cases)
    EXPECT_EQ(qor::relay_refused(declined, status).chain(), fmt::format("relay refused connection: HTTP {} {}", status, phrase));
}

// --- Connection through the local relay ---------------------------------------

TEST(ConnectRelay, UpgradeRequestAndRefusals) {
  // A stand-in relay that records the request head and answers with `reply`.
  struct Case {
    std::string reply;
    std::string want;  // error chain
  };
  const Case cases[] = {
      {"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n",
       "relay refused connection: HTTP 500 Internal Server Error"},
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 5\r\n\r\nnope\n", "relay refused connection: HTTP 404 Not Found"},
      {"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n",
       boost::system::error_code(boost::beast::websocket::error::no_sec_accept).message()},
  };
  for (const auto& c : cases) {
    ConnectProxy relay({c.reply});
    auto port = std::to_string(relay.port());
    EXPECT_EQ(run_error([](std::string url) -> net::awaitable<void> { co_await connect(url); }(
                  "ws://127.0.0.1:" + port + "/v1/ch/abc?role=client")),
              c.want);
    std::string head = relay.request();
    std::string key = "Sec-WebSocket-Key: ";
    auto at = head.find(key);
    ASSERT_NE(at, std::string::npos) << head;
    EXPECT_EQ(head.substr(at + key.size() + 24, 4), "\r\n\r\n");  // 16 bytes in base64
    EXPECT_EQ(head.substr(0, at), "GET /v1/ch/abc?role=client HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                                      "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                                      "Sec-WebSocket-Version: 13\r\n");
  }
}

TEST(ConnectRelay, PairingChannelPassesBinaryMessagesBothWaysInOrder) {
  RelayServer relay;
  auto url = relay.base_url() + "/v1/pair/1234";
  run_async([](std::string url) -> net::awaitable<void> {
    // The first end sends before the second is there.
    auto a = co_await connect(url);
    co_await qor::send_binary(a, bytes("one"));
    co_await qor::send_binary(a, bytes(""));
    co_await qor::send_binary(a, bytes("three"));
    auto b = co_await connect(url);
    EXPECT_EQ(co_await qor::recv_binary(b), bytes("one"));
    EXPECT_EQ(co_await qor::recv_binary(b), bytes(""));
    EXPECT_EQ(co_await qor::recv_binary(b), bytes("three"));
    std::vector<std::uint8_t> all(256);
    for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
    co_await qor::send_binary(b, all);
    EXPECT_EQ(co_await qor::recv_binary(a), all);
  }(url));
}

TEST(ConnectRelay, ChannelSaysReadyToBothEnds) {
  RelayServer relay;
  run_async([](std::string base) -> net::awaitable<void> {
    auto client = co_await connect(base + "/v1/ch/abc?role=client");
    auto host = co_await connect(base + "/v1/ch/abc?role=host");
    for (auto* s : {&client, &host}) {
      auto item = co_await s->recv();
      EXPECT_EQ(item.kind, RelayItem::Kind::Text);
      EXPECT_EQ(item.text(), "ready");
    }
    co_await qor::send_binary(host, bytes("hello"));
    EXPECT_EQ(co_await qor::recv_binary(client), bytes("hello"));
  }(relay.base_url()));
}

TEST(ConnectRelay, RelayHookCanDropMessages) {
  qor::tools::RelayOptions options;
  options.on_binary = [](std::string_view channel, std::string_view from, std::string_view message) {
    EXPECT_EQ(channel, "ch/abc");
    EXPECT_EQ(from, "host");
    return message != "drop me";
  };
  RelayServer relay(options);
  run_async([](std::string base) -> net::awaitable<void> {
    auto client = co_await connect(base + "/v1/ch/abc?role=client");
    auto host = co_await connect(base + "/v1/ch/abc?role=host");
    co_await qor::send_binary(host, bytes("drop me"));
    co_await qor::send_binary(host, bytes("keep me"));
    EXPECT_EQ(co_await qor::recv_binary(client), bytes("keep me"));
  }(relay.base_url()));
}

TEST(ConnectRelay, PongArrivesAsAnItem) {
  RelayServer relay;
  run_async([](std::string url) -> net::awaitable<void> {
    auto s = co_await connect(url);
    co_await s.send_ping();
    auto item = co_await s.recv();
    EXPECT_EQ(item.kind, RelayItem::Kind::Pong);
  }(relay.base_url() + "/v1/pair/9"));
}

TEST(ConnectRelay, NewerConnectionOfARoleReplacesTheOlder) {
  RelayServer relay;
  run_async([](std::string base) -> net::awaitable<void> {
    auto older = co_await connect(base + "/v1/ch/abc?role=client");
    auto newer = co_await connect(base + "/v1/ch/abc?role=client");
    auto item = co_await older.recv();
    EXPECT_EQ(item.kind, RelayItem::Kind::Close);
    EXPECT_EQ(item.close.value_or(qor::CloseFrame{}).code, 4001);
    EXPECT_TRUE(qor::relay_end_error(item).is(qor::ErrorKind::Replaced));
    // The stream has ended: what follows is the end.
    EXPECT_EQ((co_await older.recv()).kind, RelayItem::Kind::End);
  }(relay.base_url()));
}

TEST(ConnectRelay, RecvBinaryReportsTheCloseWithItsCode) {
  RelayServer relay;
  std::string e = run_error([](RelayServer& relay) -> net::awaitable<void> {
    auto s = co_await connect(relay.base_url() + "/v1/ch/xyz?role=client");
    relay.close_channel_side("xyz", "client", 4001, "newest wins");
    co_await qor::recv_binary(s);
  }(relay));
  EXPECT_EQ(e, "connection closed: code 4001 (newest wins)");
}

TEST(ConnectRelay, MessageLimit) {
  RelayServer relay;
  run_async([](std::string url) -> net::awaitable<void> {
    auto a = co_await connect(url);
    auto b = co_await connect(url);
    std::vector<std::uint8_t> limit(70000, 'x');
    co_await qor::send_binary(a, limit);
    EXPECT_EQ((co_await qor::recv_binary(b)).size(), 70000u);
    std::vector<std::uint8_t> over(70001, 'y');
    co_await qor::send_binary(a, over);
    auto item = co_await b.recv();
    EXPECT_EQ(item.kind, RelayItem::Kind::Error);
    EXPECT_EQ(qor::relay_end_error(item).chain(), "relay connection error: " + item.error.message());
    EXPECT_EQ((co_await b.recv()).kind, RelayItem::Kind::End);
  }(relay.base_url() + "/v1/pair/77"));
}

TEST(ConnectRelay, UnknownRouteIsRefusedWith404) {
  RelayServer relay;
  EXPECT_EQ(run_error([](std::string url) -> net::awaitable<void> { co_await connect(url); }(
                relay.base_url() + "/v2/nothing")),
            "relay refused connection: HTTP 404 Not Found");
}

TEST(ConnectRelay, UrlsWithoutHostOrPort) {
  struct Case {
    std::string url;
    std::optional<std::string> proxy;
    std::string want;
  };
  const Case cases[] = {
      {"ws:/v1/pair/1", std::nullopt, "URL has no host"},
      {"ws:/v1/pair/1", "http://127.0.0.1:9", "URL has no host"},
      {"foo://127.0.0.1/v1/pair/1", std::nullopt, "URL has no port"},
      {"wss://192.0.2.10/v1/pair/1", "http:/x", "proxy URL has no host"},
  };
  for (const auto& c : cases) {
    auto e = run_error([](const Case& c) -> net::awaitable<void> {
      std::optional<qor::Url> proxy;
      if (c.proxy) proxy = qor::Url(*c.proxy);
      co_await qor::connect_relay(qor::Url(c.url), proxy);
    }(c));
    EXPECT_EQ(e, c.want) << c.url;
  }
}

TEST(ConnectRelay, ConnectionRefusedNamesTheTarget) {
  std::uint16_t port;
  {
    RelayServer gone;
    port = gone.port();
  }
  auto url = "ws://127.0.0.1:" + std::to_string(port) + "/v1/pair/1";
  auto e = run_error([](std::string url) -> net::awaitable<void> { co_await connect(url); }(url));
  EXPECT_EQ(e, "connect 127.0.0.1:" + std::to_string(port) + ": Connection refused");
}

// A relay (or proxy) that accepts the connection and then says nothing: the
// attempt ends at its deadline instead of waiting for ever, whichever step
// it is stuck in.
TEST(ConnectRelay, DeadlineEndsAStalledAttempt) {
  net::io_context io;
  net::ip::tcp::acceptor silent(io, {net::ip::address_v4::loopback(), 0});
  std::vector<net::ip::tcp::socket> accepted;
  std::function<void()> accept_next = [&] {
    silent.async_accept([&](boost::system::error_code ec, net::ip::tcp::socket s) {
      if (ec) return;
      accepted.push_back(std::move(s));
      accept_next();
    });
  };
  accept_next();
  std::thread server([&io] { io.run(); });
  std::string at = "127.0.0.1:" + std::to_string(silent.local_endpoint().port());
  struct Case {
    std::string url;
    std::optional<std::string> proxy;
  } cases[] = {
      {"ws://" + at + "/v1/pair/1", std::nullopt},              // no upgrade answer
      {"wss://" + at + "/v1/pair/1", std::nullopt},             // no TLS answer
      {"wss://192.0.2.10/v1/pair/1", "http://" + at},           // no CONNECT answer
  };
  for (const auto& c : cases) {
    auto e = run_error([](Case c) -> net::awaitable<void> {
      std::optional<qor::Url> p;
      if (c.proxy) p = qor::parse_url(*c.proxy);
      co_await qor::connect_relay(qor::parse_url(c.url), p, 200ms);
    }(c));
    EXPECT_EQ(e, "timed out after 0.2s") << c.url;
  }
  net::post(io, [&] {
    silent.close();
    accepted.clear();
  });
  server.join();
}

TEST(ConnectRelay, AbandonedReceivesLoseNothing) {
  RelayServer relay;
  run_async([](std::string url) -> net::awaitable<void> {
    auto a = co_await connect(url);
    auto b = co_await connect(url);
    auto [tx, rx] = std::move(b).split();
    constexpr int kCount = 200;
    auto sender = [](RelayStream& a) -> net::awaitable<void> {
      for (int i = 0; i < kCount; ++i) {
        co_await qor::send_binary(a, bytes(std::to_string(i)));
        if (i % 20 == 0) {
          net::steady_timer t(co_await net::this_coro::executor, 2ms);
          co_await t.async_wait(net::use_awaitable);
        }
      }
    };
    auto receiver = [](qor::RelayReceiver& rx) -> net::awaitable<void> {
      int next = 0;
      while (next < kCount) {
        net::steady_timer t(co_await net::this_coro::executor, 100us);
        auto r = co_await (rx.recv() || t.async_wait(net::use_awaitable));
        if (r.index() != 0) continue;
        auto& item = std::get<0>(r);
        if (item.kind == RelayItem::Kind::Binary) {
          EXPECT_EQ(item.text(), std::to_string(next++));
        }
      }
    };
    co_await (sender(a) && receiver(rx));
  }(relay.base_url() + "/v1/pair/55"));
}

TEST(ConnectRelay, HalvesWorkAtTheSameTime) {
  RelayServer relay;
  run_async(
      [](std::string url) -> net::awaitable<void> {
        auto a = co_await connect(url);
        auto b = co_await connect(url);
        auto [atx, arx] = std::move(a).split();
        auto [btx, brx] = std::move(b).split();
        constexpr int kCount = 300;
        auto send = [](qor::RelaySender& tx) -> net::awaitable<void> {
          std::vector<std::uint8_t> msg(1000, 'm');
          for (int i = 0; i < kCount; ++i) co_await qor::send_binary(tx, msg);
        };
        auto recv = [](qor::RelayReceiver& rx) -> net::awaitable<void> {
          for (int i = 0; i < kCount; ++i) EXPECT_EQ((co_await qor::recv_binary(rx)).size(), 1000u);
        };
        co_await (send(atx) && recv(arx) && send(btx) && recv(brx));
      }(relay.base_url() + "/v1/pair/56"));
}

TEST(ConnectRelay, EndOfStreamWhenThePartnerLeaves) {
  RelayServer relay;
  run_async([](std::string url) -> net::awaitable<void> {
    auto a = co_await connect(url);
    {
      auto b = co_await connect(url);
      co_await qor::send_binary(b, bytes("x"));
    }
    // The relay closes the remaining end of a pairing channel (1000).
    EXPECT_EQ(co_await qor::recv_binary(a), bytes("x"));
    auto item = co_await a.recv();
    EXPECT_EQ(item.kind, RelayItem::Kind::Close);
    EXPECT_EQ(qor::relay_end_error(item).chain(), "relay closed connection: code 1000");
  }(relay.base_url() + "/v1/pair/57"));
}

// A relay whose last message and close frame arrive together, answered by
// our own close the moment the message is taken: the two closes cross while
// the close frame waits in the read buffer, and ours must still finish
// rather than wait for an answer that is never read.
TEST(ConnectRelay, CloseThatCrossesTheRelaysCloseFinishes) {
  // On the loop itself, as the program runs (a strand would order the
  // handlers otherwise).
  net::io_context io(1);
  auto done = net::co_spawn(io, []() -> net::awaitable<void> {
    auto ex = co_await net::this_coro::executor;
    net::ip::tcp::acceptor acceptor(ex, {net::ip::address_v4::loopback(), 0});
    auto relay = [&]() -> net::awaitable<void> {
      boost::beast::websocket::stream<net::ip::tcp::socket> ws(co_await acceptor.async_accept(net::use_awaitable));
      co_await ws.async_accept(net::use_awaitable);
      auto& socket = ws.next_layer();
      // Binary "hi", then close 1000, in one write.
      const std::uint8_t frames[] = {0x82, 0x02, 'h', 'i', 0x88, 0x02, 0x03, 0xe8};
      co_await net::async_write(socket, net::buffer(frames), net::use_awaitable);
      // The client's close frame arrives: the server ends the connection.
      std::uint8_t in[64];
      co_await socket.async_read_some(net::buffer(in), net::as_tuple(net::use_awaitable));
      socket.close();
    };
    auto client = [&]() -> net::awaitable<void> {
      auto url = "ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/v1/pair/1";
      auto stream = co_await connect(url);
      EXPECT_EQ(co_await qor::recv_binary(stream), bytes("hi"));
      auto close = [&]() -> net::awaitable<void> {
        try {
          co_await stream.send_close(1000);
        } catch (const std::exception&) {
          // Ended either way.
        }
      };
      auto finished = co_await qor::race(close(), qor::sleep_for(20s));
      EXPECT_EQ(finished.index(), 0u) << "the close stalled";
    };
    co_await (relay() && client());
  }(), net::use_future);
  io.run_for(30s);
  ASSERT_EQ(done.wait_for(0s), std::future_status::ready);
  done.get();
}

TEST(RelayTool, PrintsItsPortAndServes) {
  qor::test::Child relay(QOR_TOOLS_DIR "/relay", {"--port", "0", "--ready-text", "go"});
  std::string line;
  ASSERT_TRUE(relay.wait_for([&](const std::string& out, const std::string&) {
    if (out.find('\n') == std::string::npos) return false;
    line = out.substr(0, out.find('\n'));
    return true;
  }));
  ASSERT_TRUE(line.starts_with("listening on 127.0.0.1:")) << line;
  std::string base = "ws://" + line.substr(std::string("listening on ").size());
  run_async([](std::string base) -> net::awaitable<void> {
    auto client = co_await connect(base + "/v1/ch/t?role=client");
    auto host = co_await connect(base + "/v1/ch/t?role=host");
    EXPECT_EQ((co_await client.recv()).text(), "go");
    co_await qor::send_binary(host, bytes("hi"));
    EXPECT_EQ(co_await qor::recv_binary(client), bytes("hi"));
  }(base));
  relay.signal(SIGTERM);
  EXPECT_EQ(relay.finish().exit_code, 0);
}

// --- Through a CONNECT proxy ---------------------------------------------------

TEST(ConnectProxyExchange, RequestBytes) {
  struct Case {
    std::string userinfo;
    std::string auth;  // expected authorization line, "" for none
  };
  const Case cases[] = {
      {"", ""},
      {"user:pass", "Proxy-Authorization: Basic dXNlcjpwYXNz\r\n"},                // user:pass
      {"user", "Proxy-Authorization: Basic dXNlcjo=\r\n"},                         // user:
      {":pass", ""},
      {"me%40corp:p+w&x", "Proxy-Authorization: Basic bWVAY29ycDpwIHc=\r\n"},      // me@corp:p w
  };
  for (const auto& c : cases) {
    ConnectProxy proxy({"HTTP/1.1 403 Forbidden\r\n\r\n"});
    auto e = run_error([](std::string p) -> net::awaitable<void> {
      co_await connect("wss://192.0.2.10/v1/pair/1234", p);
    }(proxy.url(c.userinfo)));
    EXPECT_EQ(e, "proxy CONNECT failed with HTTP 403");
    EXPECT_EQ(proxy.request(), "CONNECT 192.0.2.10:443 HTTP/1.1\r\nHost: 192.0.2.10:443\r\n" + c.auth + "\r\n")
        << c.userinfo;
  }
}

TEST(ConnectProxyExchange, Replies) {
  const std::string big_pad(16385 - std::string("HTTP/1.1 200 OK\r\nX: \r\n\r\n").size(), 'a');
  struct Case {
    std::string reply;
    std::string want;  // error chain
  };
  const Case cases[] = {
      {"HTTP/1.1 201 Created\r\n\r\n", "proxy CONNECT failed with HTTP 201"},
      {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", "proxy requires unsupported auth"},
      {"HTTP/1.1 abc Nope\r\n\r\n", "malformed HTTP response"},
      {"HTTP/1.1 200 OK\r\nX: y\r\n", "proxy CONNECT: connection closed during response"},
      {std::string(16385, 'a'), "proxy CONNECT: response header too large"},
      {"HTTP/1.1 200 OK\r\nX: " + big_pad + "\r\n\rZ", "proxy CONNECT: response header too large"},
  };
  for (const auto& c : cases) {
    ConnectProxy proxy({c.reply});
    auto e = run_error([](std::string p) -> net::awaitable<void> {
      co_await connect("ws://127.0.0.1:9/v1/pair/1", p);
    }(proxy.url()));
    EXPECT_EQ(e, c.want) << c.reply.substr(0, 40);
  }
}

TEST(ConnectProxyExchange, TunnelsToTheRelay) {
  RelayServer relay;
  const std::string pad(16385 - std::string("HTTP/1.1 200 OK\r\nX: \r\n\r\n").size(), 'a');
  for (std::string reply : {std::string("HTTP/1.1 200 Connection established\r\n\r\n"),
                            std::string("HTTP/1.0 200 OK\r\n\r\n"),
                            "HTTP/1.1 200 OK\r\nX: " + pad + "\r\n\r\n"}) {  // ends at byte 16385
    ConnectProxy proxy({reply, true});
    run_async([](std::string url, std::string p) -> net::awaitable<void> {
      auto a = co_await connect(url, p);
      auto b = co_await connect(url);
      co_await qor::send_binary(a, bytes("through"));
      EXPECT_EQ(co_await qor::recv_binary(b), bytes("through"));
    }(relay.base_url() + "/v1/pair/42", proxy.url()));
    EXPECT_EQ(proxy.request(), "CONNECT 127.0.0.1:" + std::to_string(relay.port()) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                   std::to_string(relay.port()) + "\r\n\r\n");
  }
}

TEST(ConnectProxyExchange, ProxyNotListening) {
  std::uint16_t port;
  {
    ConnectProxy gone({""});
    port = gone.port();
  }
  auto e = run_error([](std::string p) -> net::awaitable<void> {
    co_await connect("wss://192.0.2.10/v1/pair/1", p);
  }("http://127.0.0.1:" + std::to_string(port)));
  EXPECT_EQ(e, "connect proxy 127.0.0.1:" + std::to_string(port) + ": Connection refused");
}

}  // namespace
