// The relay reached through an HTTP CONNECT proxy: the request, the
// proxy's answers and the tunnel to the relay behind it.
#include "relay_connect.hpp"

#include "connect_proxy.hpp"
#include "error_of.hpp"
#include "msg.hpp"
#include "relay_client.hpp"
#include "relay_server.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace net = boost::asio;
using qor::test::bytes;
using qor::test::connect;
using qor::test::run_error;

namespace {

using qor::test::error_of;
using qor::tools::RelayServer;

// connect_status reads the code that follows the version on the first line. Leading whitespace,
// runs of spaces and tabs, and an em space all separate. One leading '+' and leading zeros are
// accepted. Any value up to 65535 passes, so "0200" gives 200.
TEST(ConnectStatus, Cases) {
  EXPECT_EQ(qor::connect_status("HTTP/1.1 200 Connection established\r\n\r\n"), 200);
  EXPECT_EQ(qor::connect_status("HTTP/1.0 200 OK\r\n\r\n"), 200);
  EXPECT_EQ(qor::connect_status("  HTTP/1.1\t \t407 x"), 407);
  EXPECT_EQ(qor::connect_status("HTTP/1.1 +201"), 201);
  EXPECT_EQ(qor::connect_status("HTTP/1.1\xE2\x80\x83" "0200"), 200);  // em space separates
  EXPECT_EQ(qor::connect_status("HTTP/1.1 65535"), 65535);
  // Each of these throws "malformed HTTP response": no code, a word before the digits, 65536 (one
  // past the largest accepted), a minus sign, a '+' with no digits or a doubled '+', letters among
  // the digits, other bytes used as a separator, and empty input.
  for (const char* bad : {"HTTP/1.1", "HTTP/1.1 OK 200", "HTTP/1.1 65536", "HTTP/1.1 -1", "HTTP/1.1 +",
                          "HTTP/1.1 ++2", "HTTP/1.1 2OO", "HTTP/1.1 \xEF\xBF\xBD" "200", ""}) {
    EXPECT_EQ(error_of([&] { qor::connect_status(bad); }), "malformed HTTP response") << bad;
  }
}

// The proxy URL's userinfo becomes Basic credentials, with percent escapes decoded, '+' read as a
// space and what follows '&' dropped. A user without a password still sends "user:", while an
// empty user sends no header even with a password. The 403 ends each attempt right after the
// request, so only the request bytes are tested.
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
    // A wss target with no port is requested at 443. The request holds only the CONNECT line, a
    // Host with the same authority, the optional credentials and the blank line.
    EXPECT_EQ(proxy.request(), "CONNECT 192.0.2.10:443 HTTP/1.1\r\nHost: 192.0.2.10:443\r\n" + c.auth + "\r\n")
        << c.userinfo;
  }
}

TEST(ConnectProxyExchange, Replies) {
  // big_pad makes a reply exactly 16385 bytes long. In the last case that reply's final byte is
  // 'Z' instead of '\n', so no header end is found within that length and it counts as too large.
  // TunnelsToTheRelay accepts the same length when it ends in a blank line.
  const std::string big_pad(16385 - std::string("HTTP/1.1 200 OK\r\nX: \r\n\r\n").size(), 'a');
  struct Case {
    std::string reply;
    std::string want;  // error chain
  };
  // A 2xx other than 200 still fails. A 407 gets its own message. A header that is cut off by the
  // proxy closing reads as closed during the response, not as malformed.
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
  // Stream a goes through the proxy and stream b directly to the same pairing channel. A message
  // arriving on b therefore proves that the tunnel carried both the upgrade and the data.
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
    // The CONNECT names the relay's own address and port, taken from the relay URL.
    EXPECT_EQ(proxy.request(), "CONNECT 127.0.0.1:" + std::to_string(relay.port()) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                   std::to_string(relay.port()) + "\r\n\r\n");
  }
}

TEST(ConnectProxyExchange, ProxyNotListening) {
  std::uint16_t port;
  {
    // The proxy's port is freed when this scope ends, so the connect to it is refused. The
    // "connect proxy" prefix tells this apart from a target that refuses, and the target is never
    // tried.
    ConnectProxy gone({""});
    port = gone.port();
  }
  auto e = run_error([](std::string p) -> net::awaitable<void> {
    co_await connect("wss://192.0.2.10/v1/pair/1", p);
  }("http://127.0.0.1:" + std::to_string(port)));
  EXPECT_EQ(e, "connect proxy 127.0.0.1:" + std::to_string(port) + ": Connection refused");
}

}  // namespace
