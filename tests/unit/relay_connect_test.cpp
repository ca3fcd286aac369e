// Connecting to the relay: the upgrade request, refusals and how they read,
// URLs that name no host or port, and the deadline of an attempt.
#include "relay_connect.hpp"

#include "connect_proxy.hpp"
#include "relay_client.hpp"
#include "relay_server.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/websocket/error.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace net = boost::asio;
using namespace std::chrono_literals;
using qor::test::connect;
using qor::test::run_error;

namespace {

using qor::tools::RelayServer;

// relay_refused builds the error text from a handshake error and the HTTP status. Only
// upgrade_declined takes the form "relay refused connection: HTTP <status> <phrase>", with the
// phrase looked up from the status. Any other error code reads as its own message, and the status
// is not used, which is why 0 is passed. For example, 599 has no phrase and so reads "<unknown
// status code>".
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
  // Each pair is a status and the phrase expected after it. 444, 499, 103 and 999 must read as
  // unknown, while 203, 418, 421 and 511 keep the names listed here.
  const std::pair<unsigned, std::string_view> cases[] = {
      {203, "Non Authoritative Information"}, {418, "I'm a teapot"}, {421, "Misdirected Request"},
      {444, "<unknown status code>"}, {499, "<unknown status code>"}, {103, "<unknown status code>"},
      {511, "Network Authentication Required"}, {999, "<unknown status code>"},
  };
  for (const auto& [status, phrase] : cases)
    EXPECT_EQ(qor::relay_refused(declined, status).chain(), fmt::format("relay refused connection: HTTP {} {}", status, phrase));
}

// Each case gets a fresh ConnectProxy that answers with the one reply, then checks the request
// head it recorded, so even a failed handshake proves what was sent. The 101 reply has no
// Sec-WebSocket-Accept header, so the attempt fails with the WebSocket no_sec_accept message and
// not as a refusal.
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
    // The key is random for each attempt, so the head is checked in two parts: everything before
    // the key line exactly, and after the key only the blank line that ends the head.
    auto at = head.find(key);
    ASSERT_NE(at, std::string::npos) << head;
    // Finding the blank line right after the key's value also proves that no header follows the
    // key.
    EXPECT_EQ(head.substr(at + key.size() + 24, 4), "\r\n\r\n");  // 16 bytes in base64
    // The exact comparison fixes the request target with its query, the Host with the port, and
    // the order of the headers.
    EXPECT_EQ(head.substr(0, at), "GET /v1/ch/abc?role=client HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                                      "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                                      "Sec-WebSocket-Version: 13\r\n");
  }
}

// A path RelayServer has no route for is answered with 404 and reaches the caller through the same
// refusal text as the recorded replies.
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
  // These URLs fail before anything is connected. A missing host in the relay URL is reported even
  // when a proxy is given, so the target is checked first. A scheme without a known default and no
  // explicit port has no port. A valid target behind a proxy URL with no host gives the
  // proxy-prefixed error.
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
    // The server lives only inside this scope, so its port was just bound and is now closed, and
    // the connect is refused. The error names the address and port that were tried.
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
  // The silent acceptor runs on its own io_context in a second thread, so it keeps accepting while
  // run_error blocks this thread. Accepted sockets stay open in `accepted`, so the peer sees a
  // live connection that never answers.
  net::ip::tcp::acceptor silent(io, {net::ip::address_v4::loopback(), 0});
  std::vector<net::ip::tcp::socket> accepted;
  // accept_next re-arms itself after every accept, so each case gets a connection. It stops once
  // an accept fails, which closing the acceptor causes.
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
    // In the proxy case only the silent proxy is contacted; the target address behind it is never
    // reached, because no CONNECT answer comes.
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
      // The 200 ms deadline appears in the error as "0.2s".
      co_await qor::connect_relay(qor::parse_url(c.url), p, 200ms);
    }(c));
    EXPECT_EQ(e, "timed out after 0.2s") << c.url;
  }
  // Closing and clearing are posted to io so they run on the server thread that uses these
  // objects. Once the acceptor closes, the pending accept fails, nothing re-arms, run returns for
  // lack of work, and join can finish.
  net::post(io, [&] {
    silent.close();
    accepted.clear();
  });
  server.join();
}

}  // namespace
