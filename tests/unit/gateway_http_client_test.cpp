// The gateway's forwarding client against a scripted server on 127.0.0.1:
// the framing it puts on a request body, and when it keeps a connection for
// the next request.
#include "gateway/http_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <string>
#include <thread>

namespace net = boost::asio;
namespace http = boost::beast::http;
using namespace qor;
using net::ip::tcp;

namespace {

// Accepts one connection, reads one request (its head and `body_size`
// bytes after it), answers `reply` and keeps the connection open until the
// test ends. `request` gets what was read.
struct ScriptedServer {
  net::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(net::ip::address_v4::loopback(), 0)};
  std::promise<std::string> request;
  std::promise<void> finished;
  std::thread thread;

  ScriptedServer(std::string reply, std::size_t body_size) {
    thread = std::thread([this, reply = std::move(reply), body_size] {
      tcp::socket s(io);
      acceptor.accept(s);
      std::string got;
      const std::size_t whole = net::read_until(s, net::dynamic_buffer(got), "\r\n\r\n") + body_size;
      while (got.size() < whole) {
        char c[4096];
        got.append(c, s.read_some(net::buffer(c, std::min(sizeof c, whole - got.size()))));
      }
      request.set_value(got);
      net::write(s, net::buffer(reply));
      finished.get_future().wait();
    });
  }
  ~ScriptedServer() {
    finished.set_value();
    thread.join();
  }
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
};

// A body handed over whole in one read.
RequestBody body_of(const std::string& text, RequestBody::Framing framing) {
  RequestBody body;
  body.framing = framing;
  body.length = text.size();
  auto sent = std::make_shared<bool>(false);
  body.read = [text, sent](net::mutable_buffer buf) -> net::awaitable<std::size_t> {
    if (*sent) co_return 0;
    *sent = true;
    co_return net::buffer_copy(buf, net::buffer(text));
  };
  body.finished = [sent] { return *sent; };
  return body;
}

// Sends one request and reads the response body to its end; returns the
// number of pooled connections then.
std::size_t exchange(std::uint16_t port, http::request_header<> head, RequestBody body) {
  net::io_context io;
  HttpClient client(io.get_executor());
  auto run = [&]() -> net::awaitable<std::size_t> {
    auto res = co_await client.send("127.0.0.1", port, std::move(head), std::move(body));
    char buf[256];
    while (co_await res.body->read_some(net::buffer(buf)) > 0) {
    }
    co_return client.idle_connections();
  };
  auto result = net::co_spawn(io, run(), net::use_future);
  io.run();
  return result.get();
}

}  // namespace

TEST(HttpClient, FramesTheBodyItselfWhateverTheGivenHeadersSay) {
  struct Case {
    RequestBody::Framing framing;
    const char* framing_lines;  // what the server must see
    const char* body_bytes;
  };
  for (auto c : {Case{RequestBody::Framing::Sized, "Content-Length: 5\r\n", "hello"},
                 Case{RequestBody::Framing::Chunked, "Transfer-Encoding: chunked\r\n", "5\r\nhello\r\n0\r\n\r\n"}}) {
    ScriptedServer server("HTTP/1.1 204 No Content\r\n\r\n", std::strlen(c.body_bytes));
    // Headers that would frame it otherwise, or not at all, are not sent.
    http::request_header<> head;
    head.method(http::verb::post);
    head.target("/mcp");
    head.set(http::field::host, "127.0.0.1");
    head.set(http::field::content_length, "2");
    head.insert(http::field::transfer_encoding, "gzip");
    exchange(server.port(), head, body_of("hello", c.framing));
    auto seen = server.request.get_future().get();
    EXPECT_EQ(seen, std::string("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n") + c.framing_lines + "\r\n" +
                        c.body_bytes);
  }
}

TEST(HttpClient, KeepsAConnectionOnlyWhenNoConnectionLineSaysClose) {
  http::request_header<> head;
  head.method(http::verb::get);
  head.target("/mcp");
  for (auto [connection, kept] : {std::pair{"Connection: keep-alive\r\n", 1u},
                                  std::pair{"Connection: keep-alive\r\nConnection: close\r\n", 0u},
                                  std::pair{"Connection: x-a\r\nConnection: x-b, close\r\n", 0u}}) {
    // (The server keeps the connection open: only its answer says close.)
    ScriptedServer server(std::string("HTTP/1.1 200 OK\r\n") + connection + "Content-Length: 2\r\n\r\nok", 0);
    EXPECT_EQ(exchange(server.port(), head, {}), kept) << connection;
  }
}
