// What the program's HTTP servers (the CDP endpoint and the gateway) share:
// the accept loop with its retry rules, a task per connection, and the set
// of open connections that a stopping server tells to finish.
//
//     co_await accept_connections(listener, log::kGateway, [&](tcp::socket s, auto strand) {
//       spawn_connection(strand, serve(std::move(s)), "gateway connection");
//     });
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qor {

// Accepts connections until cancelled (then throws operation_aborted), each
// on a strand of its own and with Nagle's delay off, and hands each to
// `serve`. A failure that concerns only the connection being accepted is
// retried at once; any other is logged at ERROR as "accept error: {}" (with
// `log_target`) and accepting resumes after one second.
boost::asio::awaitable<void> accept_connections(
    boost::asio::ip::tcp::acceptor& listener, std::string_view log_target,
    const std::function<void(boost::asio::ip::tcp::socket, boost::asio::any_io_executor strand)>& serve);

// Runs one connection's task on its strand; an exception escaping it is an
// internal failure ("{what} failed: {}").
void spawn_connection(const boost::asio::any_io_executor& strand, boost::asio::awaitable<void> body,
                      std::string_view what);

// The open connections of a server. `Conn` has a `strand` member, on which
// everything about the connection runs.
template <class Conn>
class ConnectionSet {
 public:
  explicit ConnectionSet(const boost::asio::any_io_executor& ex) : all_closed_(ex, 0) {}

  // False once the server is stopping: the connection should close.
  bool add(const std::shared_ptr<Conn>& c) {
    std::lock_guard lock(m_);
    if (stopping_) return false;
    live_[c.get()] = c;
    return true;
  }

  void remove(const Conn* c) {
    std::lock_guard lock(m_);
    live_.erase(c);
    if (stopping_ && live_.empty()) all_closed_.close();
  }

  // Admits no more connections and runs `stop` on every open one, on its
  // strand.
  void stop_all(std::function<void(Conn&)> stop) {
    std::vector<std::shared_ptr<Conn>> live;
    {
      std::lock_guard lock(m_);
      stopping_ = true;
      for (auto& [_, w] : live_)
        if (auto c = w.lock()) live.push_back(std::move(c));
      if (live_.empty()) all_closed_.close();
    }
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
  std::mutex m_;
  bool stopping_ = false;
  std::unordered_map<const Conn*, std::weak_ptr<Conn>> live_;
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> all_closed_;
};

}  // namespace qor
