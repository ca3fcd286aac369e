// An HTTP CONNECT proxy double on 127.0.0.1: it reads one request head,
// keeps it, answers with scripted bytes and then, when told to, carries the
// connection on to the requested target (on 127.0.0.1 only).
#pragma once

#include "race.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

// The accept loop and every connection's coroutine run on the private io_context, driven by the
// one thread the constructor starts; the test thread reaches the kept request through request(),
// synchronised by m_ and cv_.
class ConnectProxy {
 public:
  struct Script {
    std::string reply;    // bytes sent once the request head has arrived
    bool tunnel = false;  // then carry the connection on to the target
  };

  explicit ConnectProxy(Script script) : script_(std::move(script)), acceptor_(io_) {
    using boost::asio::ip::tcp;
    // Port 0 lets the system pick a free port, which port() and url() then report.
    tcp::endpoint ep(boost::asio::ip::make_address_v4("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen();
    // The accept loop is spawned before the thread starts, so io_.run() has work waiting and does
    // not return at once.
    boost::asio::co_spawn(io_, listen(), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // Stopping the loop abandons the accept loop and every connection coroutine; the join waits for
  // run() to return before the members go.
  ~ConnectProxy() {
    io_.stop();
    thread_.join();
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string url(const std::string& userinfo = {}) const {
    return "http://" + (userinfo.empty() ? "" : userinfo + "@") + "127.0.0.1:" + std::to_string(port());
  }

  // The first request head received (waits a little for it).
  std::string request() {
    std::unique_lock lock(m_);
    // Gives up after five seconds, and then returns request_ as it stands, empty if no head
    // arrived.
    cv_.wait_for(lock, std::chrono::seconds(5), [&] { return got_request_; });
    return request_;
  }

 private:
  using tcp = boost::asio::ip::tcp;

  boost::asio::awaitable<void> listen() {
    for (;;) {
      // An accept error, such as the acceptor closing, ends the loop, and no later connection is
      // taken.
      auto [ec, sock] = co_await acceptor_.async_accept(qor::use_tuple);
      if (ec) co_return;
      boost::asio::co_spawn(io_, serve(std::move(sock)), boost::asio::detached);
    }
  }

  // Copies one direction until a read or write fails, then half-closes `to`, so its peer sees end
  // of stream while the reverse pump may still be running.
  static boost::asio::awaitable<void> pump(tcp::socket& from, tcp::socket& to) {
    char buf[16384];
    for (;;) {
      auto [ec, n] = co_await from.async_read_some(boost::asio::buffer(buf), qor::use_tuple);
      if (ec) break;
      auto [wec, w] = co_await boost::asio::async_write(to, boost::asio::buffer(buf, n), qor::use_tuple);
      if (wec) break;
    }
    boost::system::error_code ignored;
    to.shutdown(tcp::socket::shutdown_send, ignored);
  }

  boost::asio::awaitable<void> serve(tcp::socket sock) {
    std::string head;
    // Reads one byte at a time so nothing past the blank line is taken; any bytes after the head
    // stay in the socket for the tunnel to carry.
    while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
      char c;
      auto [ec, n] = co_await sock.async_read_some(boost::asio::buffer(&c, 1), qor::use_tuple);
      if (ec) co_return;
      head += c;
    }
    {
      std::lock_guard lock(m_);
      // Only the first connection's head is kept; later connections still get the scripted reply.
      if (!got_request_) request_ = head;
      got_request_ = true;
    }
    cv_.notify_all();
    co_await boost::asio::async_write(sock, boost::asio::buffer(script_.reply), qor::use_tuple);
    if (!script_.tunnel) {
      boost::system::error_code ignored;
      sock.shutdown(tcp::socket::shutdown_send, ignored);
      // Wait for the client to go, so that it reads everything we sent.
      char sink[256];
      for (;;) {
        auto [ec, n] = co_await sock.async_read_some(boost::asio::buffer(sink), qor::use_tuple);
        if (ec) co_return;
      }
    }
    // "CONNECT 127.0.0.1:PORT HTTP/1.1"
    auto target = head.substr(8, head.find(' ', 8) - 8);
    auto colon = target.rfind(':');
    // Any other host ends the connection without dialling out.
    if (target.substr(0, colon) != "127.0.0.1") co_return;
    tcp::socket up(io_);
    auto [cec] = co_await up.async_connect(
        tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"),
                      static_cast<std::uint16_t>(std::stoi(target.substr(colon + 1)))),
        qor::use_tuple);
    if (cec) co_return;
    using namespace boost::asio::experimental::awaitable_operators;
    // Both directions run together, and this waits until both pumps have returned; sock and up
    // live in this frame, so they outlast the pumps' references to them.
    co_await (pump(sock, up) && pump(up, sock));
  }

  Script script_;
  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex m_;
  std::condition_variable cv_;
  // got_request_ and request_ are written on the loop thread and read by request() on the test
  // thread, always under m_.
  bool got_request_ = false;
  std::string request_;
};
