// The HTTP server loop at its cap on open connections. The test runs the
// server's loop itself, on its own thread, so that "the server has done all
// it can with what has arrived" is a fact rather than a guess at a time:
// the loop runs until nothing is left to run.
#include "http_serve.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qor {
namespace {

namespace net = boost::asio;
namespace http = boost::beast::http;
using net::ip::tcp;
using namespace std::chrono_literals;

using Gate = net::experimental::channel<void(boost::system::error_code)>;

// A server on 127.0.0.1 that answers every request with 200 and its target,
// once the whole body is in; a request whose target has a gate waits in its
// handler until the test opens the gate.
struct Server {
  net::io_context io;
  tcp::acceptor listener = bind_listener(io.get_executor(), {net::ip::address_v4::loopback(), 0});
  const std::uint16_t port = listener.local_endpoint().port();
  // The targets whose handler has run, in order.
  std::vector<std::string> handled;
  std::map<std::string, std::unique_ptr<Gate>> gates;
  HttpServer server;

  explicit Server(HttpLimits limits)
      : server(io.get_executor(), {.limits = limits, .body_limit = 1024, .log_target = "test"},
               [this](HttpExchange& e) { return handle(e); }) {
    net::co_spawn(io, server.serve(listener), [](std::exception_ptr) {});
  }
  ~Server() {
    for (auto& [_, gate] : gates) gate->try_send(boost::system::error_code{});
    server.stop();
    boost::system::error_code ignored;
    listener.close(ignored);
    settle();
  }

  net::awaitable<HttpAnswer> handle(HttpExchange& e) {
    std::string target(e.parser.get().target());
    handled.push_back(target);
    if (auto gate = gates.find(target); gate != gates.end())
      co_await gate->second->async_receive(net::as_tuple(net::use_awaitable));
    HttpAnswer answer;
    answer.head.result(http::status::ok);
    answer.body = target;
    co_return answer;
  }

  void gate(const std::string& target) { gates.emplace(target, std::make_unique<Gate>(io, 1)); }
  void open(const std::string& target) { gates.at(target)->try_send(boost::system::error_code{}); }

  // Runs the loop until nothing is ready to run: everything waits for
  // something that has not happened.
  void settle() {
    do io.restart();
    while (io.poll() > 0);
  }
  // Runs the loop until `done` holds; false when it did not within `limit`.
  bool run_until(const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
    auto give_up = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      io.restart();
      io.run_one_for(10ms);
    }
    return true;
  }
};

bool ready_to_read(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

bool hung_up(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

// True once everything `client` has sent is in the server's hands: the
// peer's kernel has taken every byte (nothing left in the client's send
// queue) and the server has read them all from its end of the connection,
// which is a descriptor of this process. False while the server has not
// accepted the connection at all.
bool all_read_by_server(tcp::socket& client) {
  int unsent = 0;
  if (::ioctl(client.native_handle(), SIOCOUTQ, &unsent) != 0 || unsent != 0) return false;
  const auto server_port = client.remote_endpoint().port(), client_port = client.local_endpoint().port();
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in own{}, peer{};
    socklen_t own_size = sizeof own, peer_size = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &own_size) != 0 || own.sin_family != AF_INET ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0)
      continue;
    if (ntohs(own.sin_port) != server_port || ntohs(peer.sin_port) != client_port) continue;
    int unread = -1;
    return ::ioctl(fd, FIONREAD, &unread) == 0 && unread == 0;
  }
  return false;
}

// Reads one response; its status, or 0 when the connection ended first.
unsigned read_status(tcp::socket& s) {
  boost::beast::flat_buffer buf;
  http::response<http::string_body> res;
  boost::system::error_code ec;
  http::read(s, buf, res, ec);
  return ec ? 0 : res.result_int();
}

TEST(HttpServe, AtTheCapBusyConnectionsKeepTheirPlacesAndAClientWaitsForOne) {
  Server srv({.max_connections = 3});
  net::io_context client_io;
  auto connect = [&](const std::string& request) {
    tcp::socket s(client_io);
    s.connect({net::ip::address_v4::loopback(), srv.port});
    net::write(s, net::buffer(request));
    return s;
  };
  const std::string host = "Host: 127.0.0.1:" + std::to_string(srv.port) + "\r\n";

  // Three requests in progress: one in its handler, two whose body has yet
  // to come in full.
  srv.gate("/held");
  std::vector<tcp::socket> busy;
  busy.push_back(connect("GET /held HTTP/1.1\r\n" + host + "\r\n"));
  ASSERT_TRUE(srv.run_until([&] { return srv.handled.size() == 1; }));
  for (int i = 0; i < 2; ++i) {
    busy.push_back(connect("POST /body HTTP/1.1\r\n" + host + "Content-Length: 2\r\n\r\n{"));
    ASSERT_TRUE(srv.run_until([&] { return all_read_by_server(busy.back()); }));
  }
  srv.settle();

  // A fourth client waits in the listen queue: the server, with nothing
  // left to do, has not taken it.
  tcp::socket waiting = connect("GET /next HTTP/1.1\r\n" + host + "\r\n");
  int unsent = -1;
  ASSERT_TRUE(srv.run_until([&] {
    return ::ioctl(waiting.native_handle(), SIOCOUTQ, &unsent) == 0 && unsent == 0 &&
           ready_to_read(srv.listener.native_handle());
  }));
  srv.settle();
  EXPECT_TRUE(ready_to_read(srv.listener.native_handle())) << "the fourth client was accepted";
  EXPECT_EQ(srv.handled.size(), 1u);
  for (auto& s : busy) EXPECT_FALSE(hung_up(s.native_handle()));

  // The handler answers: its connection, idle again, makes room and is
  // closed, and the waiting client is served.
  srv.open("/held");
  ASSERT_TRUE(srv.run_until([&] { return ready_to_read(busy[0].native_handle()); }));
  EXPECT_EQ(read_status(busy[0]), 200u);
  ASSERT_TRUE(srv.run_until([&] { return ready_to_read(waiting.native_handle()); }));
  EXPECT_EQ(read_status(waiting), 200u);
  EXPECT_TRUE(srv.run_until([&] { return hung_up(busy[0].native_handle()); }));

  // The two whose bodies were still coming kept their places all along.
  for (std::size_t i = 1; i < busy.size(); ++i) {
    net::write(busy[i], net::buffer("}", 1));
    ASSERT_TRUE(srv.run_until([&] { return ready_to_read(busy[i].native_handle()); })) << i;
    EXPECT_EQ(read_status(busy[i]), 200u) << i;
  }
  EXPECT_EQ(srv.handled, (std::vector<std::string>{"/held", "/next", "/body", "/body"}));
}

}  // namespace
}  // namespace qor
