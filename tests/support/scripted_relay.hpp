// A relay scripted by the test: a WebSocket server on 127.0.0.1 that plays
// the relay and whatever is behind it (the host, say) at once, so that each
// case can make the other side do exactly what it needs, misbehaving
// included.
//
//     net::io_context io;
//     test::ScriptedRelay relay(io, {[](test::RelayConn& c) -> net::awaitable<void> {
//       co_await c.send_text("ready");
//       auto first = co_await c.recv_binary();
//       ...
//     }});
//     ... connect to relay.url() and run `io` ...
//     relay.stop();
//
// The i-th connection runs scripts[i] (the last script every later one); an
// empty script never answers the upgrade request. Once its script has
// returned (or failed), a connection is read until the client goes, its
// pings answered; a close that arrives then is kept. Everything runs on the
// thread of `io`.
//
// A test that needs more of each connection (keys it holds, say) derives
// its own connection type from RelayConn and names it:
// ScriptedRelay<HostConn>.
#pragma once

#include "race.hpp"
#include "task.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qor::test {

// One connection as the scripted relay sees it.
struct RelayConn {
  using Clock = std::chrono::steady_clock;

  explicit RelayConn(boost::asio::ip::tcp::socket s) : ws(std::move(s)) {}

  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws;
  // The target of the upgrade request.
  std::string target;
  // When each ping read through `ws` arrived.
  std::vector<Clock::time_point> pings;
  // The client's close, once one has arrived after the script.
  std::optional<boost::beast::websocket::close_reason> close_received;

  boost::asio::awaitable<void> send_text(std::string_view s) {
    ws.text(true);
    co_await ws.async_write(boost::asio::buffer(s.data(), s.size()), boost::asio::use_awaitable);
  }
  boost::asio::awaitable<void> send_binary(std::span<const std::uint8_t> b) {
    ws.binary(true);
    co_await ws.async_write(boost::asio::buffer(b.data(), b.size()), boost::asio::use_awaitable);
  }
  // The next data message, text or binary.
  boost::asio::awaitable<std::vector<std::uint8_t>> recv() {
    boost::beast::flat_buffer buf;
    co_await ws.async_read(buf, boost::asio::use_awaitable);
    auto p = static_cast<const std::uint8_t*>(buf.cdata().data());
    co_return std::vector<std::uint8_t>(p, p + buf.size());
  }
  // The next binary message; text messages before it are passed over.
  boost::asio::awaitable<std::vector<std::uint8_t>> recv_binary() {
    for (;;) {
      auto m = co_await recv();
      if (ws.got_binary()) co_return m;
    }
  }
  boost::asio::awaitable<void> close(std::uint16_t code) {
    co_await ws.async_close(boost::beast::websocket::close_reason(code), boost::asio::use_awaitable);
  }
};

template <class Conn = RelayConn>
class ScriptedRelay {
 public:
  // What the relay does with one connection once it is upgraded.
  using Script = std::function<boost::asio::awaitable<void>(Conn&)>;

  ScriptedRelay(boost::asio::io_context& io, std::vector<Script> scripts)
      : acceptor_(io, {boost::asio::ip::make_address("127.0.0.1"), 0}), scripts_(std::move(scripts)) {
    spawn_detached(io.get_executor(), accept_loop());
  }
  ScriptedRelay(const ScriptedRelay&) = delete;
  ScriptedRelay& operator=(const ScriptedRelay&) = delete;

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // "http://127.0.0.1:{port}", as relay URLs are written.
  std::string url() const { return fmt::format("http://127.0.0.1:{}", port()); }
  // Connections accepted so far, and each of them.
  int connections() const { return count_; }
  const std::list<Conn>& conns() const { return conns_; }

  // Accepts no more connections; those there are stay.
  void stop_accepting() {
    boost::system::error_code ec;
    acceptor_.close(ec);
  }
  // Accepts no more connections and drops every one there is.
  void stop() {
    stop_accepting();
    boost::system::error_code ec;
    for (auto& c : conns_) c.ws.next_layer().close(ec);
  }

 private:
  boost::asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return;
      auto& c = conns_.emplace_back(std::move(sock));
      const Script& script = scripts_[std::min<std::size_t>(count_, scripts_.size() - 1)];
      ++count_;
      spawn_detached(co_await boost::asio::this_coro::executor, serve(c, script));
    }
  }

  static boost::asio::awaitable<void> serve(Conn& c, Script script) {
    namespace beast = boost::beast;
    namespace websocket = beast::websocket;
    try {
      beast::flat_buffer buf;
      beast::http::request<beast::http::string_body> req;
      co_await beast::http::async_read(c.ws.next_layer(), buf, req, boost::asio::use_awaitable);
      c.target = std::string(req.target());
      if (!script) {
        co_await sleep_for(std::chrono::hours(1));
        co_return;
      }
      c.ws.control_callback([&c](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::ping) c.pings.push_back(RelayConn::Clock::now());
      });
      co_await c.ws.async_accept(req, boost::asio::use_awaitable);
      try {
        co_await script(c);
      } catch (const std::exception&) {
        // The script's part ends here: the client may have gone, or the
        // script may have failed on purpose; either way the reading goes on.
      }
      for (;;) {
        beast::flat_buffer rest;
        auto [ec, n] = co_await c.ws.async_read(rest, boost::asio::as_tuple(boost::asio::use_awaitable));
        if (ec == websocket::error::closed) c.close_received = c.ws.reason();
        if (ec) co_return;
      }
    } catch (const std::exception&) {
      // The client went away or the test stopped the relay.
    }
  }

  boost::asio::ip::tcp::acceptor acceptor_;
  std::vector<Script> scripts_;
  std::list<Conn> conns_;
  int count_ = 0;
};

}  // namespace qor::test
