// The `gateway` subcommand: one HTTP/1.1 server (1.0 too) with the single
// route "/mcp/{token}" (every method), served until Ctrl-C. Then it stops
// accepting, ends standalone event streams (a GET answered with an event
// stream) and connections that only wait to write an answer of our own,
// lets every other request in progress finish with its whole response,
// and closes every session.
//
// Before any route, a request is refused when its body's framing is
// ambiguous (400, the connection closes), and with 403 when it does not
// name the gateway as its Host or comes from a web page that is not served
// from this machine (see refuse_request).
//
//     qor gateway --listen 127.0.0.1:8090 --relay https://relay.example.com
//     POST http://127.0.0.1:8090/mcp/qor_...   -> the session's MCP server
#pragma once

#include "gateway/config.hpp"
#include "gateway/handler.hpp"
#include "gateway/state.hpp"
#include "http_serve.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qor {

// What ends the serving: completes when the gateway is to stop, throws
// when watching for that fails.
using ShutdownSignal = std::function<boost::asio::awaitable<void>()>;

// Ctrl-C (or a stop request), watched from now on; throws Error when the
// watch cannot be set up.
ShutdownSignal watch_ctrl_c(const boost::asio::any_io_executor& ex);

// Serves the gateway until Ctrl-C (`watch` sets up what stops it), then
// drains and closes every session. Errors, with nothing started: the relay
// URL's (as `pair` reports it: "refusing non-TLS relay URL", ...), "bind
// {listen}: {os error}", the Ctrl-C watch's; later, a failure to read the
// bound address back, or of the Ctrl-C watch (after the stop).
boost::asio::awaitable<void> run_gateway(
    GatewayConfig config,
    std::function<ShutdownSignal(const boost::asio::any_io_executor&)> watch = watch_ctrl_c);

// Logs the listening address, starts the reaper and serves `listener` until
// `shutdown_signal` completes; then drains the open connections, cancels the
// reaper and closes every session. When `shutdown_signal` fails, it stops
// the same way and then throws that failure.
boost::asio::awaitable<void> serve_gateway(std::shared_ptr<GatewayState> state,
                                           boost::asio::ip::tcp::acceptor listener,
                                           ShutdownSignal shutdown_signal);

// The Host values the gateway answers to: "127.0.0.1:{port}",
// "localhost:{port}" and "[::1]:{port}" with the port it listens on, and
// `listen`, its bound address as endpoint_text writes it (for a front end
// that names it so).
struct GatewayHosts {
  std::uint16_t port = 0;
  std::string listen;
};

// The 403 answer to a request that must not reach any session, or none:
//   {"error":"host not allowed"}      a Host header (every one counts) that
//                                     is not one of `hosts`, or none at all
//   {"error":"cross-site request not allowed"}
//                                     no Origin header, but a Sec-Fetch-Site
//                                     of "cross-site" or "same-site": a
//                                     browser sent it for a page elsewhere
//   {"error":"origin not allowed"}    an Origin header (every one counts)
//                                     that is not a page of this machine
//                                     (http or https on localhost,
//                                     127.x.x.x or [::1], any port)
// Clients that are not browsers send neither Origin nor Sec-Fetch-*.
std::optional<GatewayResponse> refuse_request(const boost::beast::http::request_header<>& head,
                                              const GatewayHosts& hosts);

// What a request target is for the gateway.
struct GatewayRoute {
  enum class Kind {
    Mcp,       // "/mcp/{token}": `token` holds the percent-decoded segment
    BadToken,  // "/mcp/{token}" whose segment does not decode to UTF-8
    Other,     // anything else
  };
  Kind kind = Kind::Other;
  std::string token;
};
GatewayRoute route_gateway(std::string_view target);

// 404 with an empty body.
GatewayResponse gateway_fallback();

}  // namespace qor
