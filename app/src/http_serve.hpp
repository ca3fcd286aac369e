// What the program's HTTP/1.1 servers (the CDP endpoint and the gateway)
// share: the accept loop with its retry rules, a task per connection, the
// time limits of a connection's phases, and the set of open connections that
// a stopping server tells to finish. Each server keeps only its routes and
// what it does with a request once its head is in.
//
//     co_await accept_connections(listener, log::kGateway, [&](tcp::socket s, auto strand) {
//       spawn_connection(strand, serve(std::move(s)), "gateway connection");
//     });
//     ...
//     while (co_await await_request(stream, buffer, idle, timeouts)) {
//       ... read the head within timeouts.request_timeout, answer ...
//     }
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qor {

// How long an HTTP connection may take over its phases, so that clients
// which are slow or idle cannot hold a server's file descriptors. The
// defaults are the product's; tests shorten them.
struct HttpTimeouts {
  // A connection that has not begun a request within this time is closed,
  // whether fresh or kept alive after a reply. Longer than the time common
  // HTTP clients keep an unused connection, so that they close it first.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(15)};
  // Once a request has begun, its head must have arrived within this time;
  // otherwise the connection is closed without an answer. (What a server
  // allows for the rest of the exchange is its own affair.)
  std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};
};

// True when a Host header's value names this machine's loopback endpoint
// on `port` the way local clients write it: exactly "127.0.0.1:{port}" or
// "localhost:{port}" (case-sensitive, the port in decimal without leading
// zeros). A web page that reaches a local server through DNS rebinding
// sends its own site's name, so a local server answers only names like
// these.
bool loopback_host(std::string_view host, std::uint16_t port);

// Waits, within the idle limit, for the first bytes of the next request,
// unless some are buffered already; `idle` is true for as long as it waits
// (a stopping server closes idle connections at once). False when the
// connection ended or stayed idle too long. Leaves the stream without a
// deadline set.
boost::asio::awaitable<bool> await_request(boost::beast::tcp_stream& stream, boost::beast::flat_buffer& buffer,
                                           bool& idle, const HttpTimeouts& timeouts);

// Accepts connections until cancelled (then throws operation_aborted), each
// on a strand of its own and with Nagle's delay off, and hands each to
// `serve`. A failure that concerns only the connection being accepted is
// retried at once; any other (out of descriptors, say) pauses accepting, at
// first briefly and then longer while the failures go on, up to a second. A
// burst of such failures is logged once, at its start, at ERROR as "accept
// error: {}" (with `log_target`). When given,
// `wait_for_room` is awaited before each accept (a server with a cap on its
// connections passes its ConnectionSet's), so that further clients wait in
// the listen queue instead of taking descriptors.
boost::asio::awaitable<void> accept_connections(
    boost::asio::ip::tcp::acceptor& listener, std::string_view log_target,
    const std::function<void(boost::asio::ip::tcp::socket, boost::asio::any_io_executor strand)>& serve,
    const std::function<boost::asio::awaitable<void>()>& wait_for_room = {});

// Runs one connection's task on its strand; an exception escaping it is an
// internal failure ("{what} failed: {}").
void spawn_connection(const boost::asio::any_io_executor& strand, boost::asio::awaitable<void> body,
                      std::string_view what);

// The open connections of a server. `Conn` has a `strand` member, on which
// everything about the connection runs. With a cap, wait_for_room tells the
// accept loop when another connection may be taken; without one, any number
// may be open. The set and its connections are used on the one thread of the
// event loop.
template <class Conn>
class ConnectionSet {
 public:
  explicit ConnectionSet(const boost::asio::any_io_executor& ex, std::optional<std::size_t> cap = std::nullopt)
      : cap_(cap ? std::max<std::size_t>(*cap, 1) : cap), all_closed_(ex, 0), room_(ex, 1) {}

  // False once the server is stopping: the connection should close.
  bool add(const std::shared_ptr<Conn>& c) {
    if (stopping_) return false;
    live_[c.get()] = c;
    return true;
  }

  // The connection closed, or left the count (an upgraded one): with a cap,
  // its place is free.
  void remove(const Conn* c) {
    bool was_counted = live_.erase(c) > 0;
    if (stopping_ && live_.empty()) all_closed_.close();
    if (!was_counted || !cap_) return;
    room_.try_send(boost::system::error_code{});
  }

  // Completes once fewer connections than the cap are open (at once without
  // a cap); throws operation_aborted when cancelled.
  boost::asio::awaitable<void> wait_for_room() {
    if (!cap_) co_return;
    for (;;) {
      if (live_.size() < *cap_) co_return;
      // A place freed since the count was taken has left its token here.
      auto [ec] = co_await room_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
  }

  // Admits no more connections and runs `stop` on every open one, on its
  // strand.
  void stop_all(std::function<void(Conn&)> stop) {
    std::vector<std::shared_ptr<Conn>> live;
    stopping_ = true;
    for (auto& [_, w] : live_)
      if (auto c = w.lock()) live.push_back(std::move(c));
    if (live_.empty()) all_closed_.close();
    for (auto& c : live) boost::asio::post(c->strand, [c, stop] { stop(*c); });
  }

  // Completes once stop_all has run and every connection has gone.
  boost::asio::awaitable<void> all_closed() {
    co_await all_closed_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  }

  // Unregisters a connection for as long as it lives.
  struct Member {
    ConnectionSet& set;
    const Conn* c;
    ~Member() { set.remove(c); }
  };

 private:
  std::optional<std::size_t> cap_;
  bool stopping_ = false;
  std::unordered_map<const Conn*, std::weak_ptr<Conn>> live_;
  boost::asio::experimental::channel<void(boost::system::error_code)> all_closed_;
  // Holds a token once a place has come free.
  boost::asio::experimental::channel<void(boost::system::error_code)> room_;
};

}  // namespace qor
