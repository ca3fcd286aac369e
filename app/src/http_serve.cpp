#include "http_serve.hpp"

#include "log.hpp"
#include "panic.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include <chrono>
#include <string>

namespace qor {

namespace net = boost::asio;
namespace beast = boost::beast;
using net::ip::tcp;

namespace {

// The pauses after failed accepts: the first, and the longest.
constexpr auto kFirstAcceptPause = std::chrono::milliseconds(50);
constexpr auto kLongestAcceptPause = std::chrono::seconds(1);

}  // namespace

bool loopback_host(std::string_view host, std::uint16_t port) {
  return host == fmt::format("127.0.0.1:{}", port) || host == fmt::format("localhost:{}", port);
}

net::awaitable<bool> await_request(beast::tcp_stream& stream, beast::flat_buffer& buffer, bool& idle,
                                   const HttpTimeouts& timeouts) {
  if (buffer.size() > 0) co_return true;
  idle = true;
  stream.expires_after(timeouts.idle_timeout);
  auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), net::as_tuple(net::use_awaitable));
  buffer.commit(n);
  stream.expires_never();
  idle = false;
  co_return !ec;
}

net::awaitable<void> accept_connections(tcp::acceptor& listener, std::string_view log_target,
                                        const std::function<void(tcp::socket, net::any_io_executor)>& serve,
                                        const std::function<net::awaitable<void>()>& wait_for_room) {
  auto io = listener.get_executor();
  net::steady_timer pause(io);
  // The pause before the next try; zero outside a burst of failures.
  std::chrono::milliseconds next_pause{0};
  for (;;) {
    if (wait_for_room) co_await wait_for_room();
    // One event-loop thread runs everything, so a connection needs no strand
    // of its own: its work runs on the loop's executor.
    net::any_io_executor strand = io;
    auto [ec, socket] = co_await listener.async_accept(net::as_tuple(net::use_awaitable));
    if (!ec) {
      // Small request and response messages: no Nagle delay.
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      next_pause = {};
      serve(std::move(socket), std::move(strand));
      continue;
    }
    if (ec == net::error::operation_aborted) throw boost::system::system_error(ec);
    // Failures of the one connection being accepted: take the next one.
    if (ec == net::error::connection_refused || ec == net::error::connection_reset ||
        ec == net::error::connection_aborted)
      continue;
    if (next_pause.count() == 0) {
      log::error(log_target, "accept error: {}", ec.message());
      next_pause = kFirstAcceptPause;
    } else {
      next_pause = std::min<std::chrono::milliseconds>(next_pause * 2, kLongestAcceptPause);
    }
    pause.expires_after(next_pause);
    auto [tec] = co_await pause.async_wait(net::as_tuple(net::use_awaitable));
    if (tec == net::error::operation_aborted) throw boost::system::system_error(tec);
  }
}

void spawn_connection(const net::any_io_executor& strand, net::awaitable<void> body, std::string_view what) {
  net::co_spawn(strand, std::move(body), [what = std::string(what)](std::exception_ptr ep) {
    if (!ep) return;
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      panic(what + " failed: " + e.what());
    }
  });
}

}  // namespace qor
