// The local CDP endpoint: an HTTP/1.1 server on 127.0.0.1 that answers the
// DevTools version document with the host browser's own (pointing back here)
// and turns every browser WebSocket into one stream of the current peer
// session.
//
//     GET /json/version                 -> the host's document + our webSocketDebuggerUrl
//     GET /devtools/browser/{id}        -> WebSocket, bridged into the tunnel
//     anything else                     -> 404
//
// Every request first passes the host guard: the Host header must name the
// endpoint by its loopback address and port, and no Origin header may be
// present. That keeps web pages in a local browser from reaching the remote
// browser through DNS rebinding or cross-origin requests.
#pragma once

#include "http_serve.hpp"
#include "log.hpp"
#include "session.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffered_read_stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

namespace qor {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

// The connection of a local WebSocket client. Its reads first hand out what
// the HTTP server had already read past the upgrade request (a client may
// send its first frames along with the request), then read the socket.
class UpgradedStream
    : public boost::beast::buffered_read_stream<boost::beast::tcp_stream, boost::beast::flat_buffer> {
 public:
  using buffered_read_stream::buffered_read_stream;
};
// How the WebSocket layer shuts the connection down: as for the socket
// itself; bytes still buffered are of no use by then.
void teardown(boost::beast::role_type role, UpgradedStream& stream, boost::system::error_code& ec);
template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, UpgradedStream& stream, TeardownHandler&& handler) {
  using boost::beast::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<TeardownHandler>(handler));
}

using LocalWebSocket = boost::beast::websocket::stream<UpgradedStream>;

// What the guard and the routes are given.
struct ProxyState {
  SlotReceiver slot;            // read only: the current session, never waited on
  std::uint16_t local_port = 0;  // the listener's port, read back after binding
};

// An accepted WebSocket upgrade: the stream opened for it, to be bridged once
// the 101 answer is out.
struct AcceptedUpgrade {
  PeerSessionPtr session;
  std::uint32_t stream_id = 0;
  StreamReceiver rx;
};

// What a route answers: a response, or for an accepted upgrade the stream to
// bridge (the 101 answer itself is written by the WebSocket layer).
struct Reply {
  HttpResponse response;
  std::optional<AcceptedUpgrade> upgrade;
};

// How long HTTP connections may take and how many may be open at once (see
// HttpLimits). Upgraded WebSockets are bridges, not HTTP connections: they
// take no place and have no time limit here. Once a request's head is in,
// its body must arrive within `request_timeout` too (a CDP request is one
// small head). The cap's default leaves ample room for many CDP clients
// (each needs one or two) while keeping far below the usual limit of 1024
// open files.
using EndpointLimits = HttpLimits;

// Limits of our own on what a local client may send before a route runs: a
// CDP client sends a small head and no body, so anything much larger is not
// one.
inline constexpr std::uint32_t kCdpHeadLimit = 16 * 1024;
inline constexpr std::uint64_t kCdpBodyLimit = 64 * 1024;

// The CDP endpoint's HTTP server, with the routes below as its handler.
HttpServer cdp_http_server(const boost::asio::any_io_executor& ex, std::shared_ptr<const ProxyState> state,
                           EndpointLimits limits = {});

// Serves the CDP endpoint on a bound listener until the task running it is
// cancelled. Each connection runs in a task of its own. Throws only when the
// listener's local address cannot be read; on cancellation it stops
// accepting, stops the server (see HttpServer::stop; upgraded WebSockets
// carry on), and throws operation_aborted.
boost::asio::awaitable<void> serve_cdp_endpoint(boost::asio::ip::tcp::acceptor listener,
                                                SlotReceiver slot, EndpointLimits limits = {});

// The CDP endpoint task, of the `cdp` and `mcp` runs and of every gateway
// session: serves until it ends and logs a failure as "CDP proxy failed: {}"
// (with `log_target`).
boost::asio::awaitable<void> serve_local_cdp(boost::asio::ip::tcp::acceptor listener, SlotReceiver slot,
                                             std::string_view log_target = log::kQor);

// One request through the guard and the routes (without reading or writing
// anything): what the connection then writes or upgrades.
boost::asio::awaitable<Reply> handle_request(const ProxyState& state, const HttpRequest& req);

// Refuses (403, empty body) a request whose first Host header is not exactly
// "127.0.0.1:{port}" or "localhost:{port}", or that carries any Origin
// header; otherwise returns what `next` answers.
boost::asio::awaitable<Reply> host_guard(const ProxyState& state, const HttpRequest& req,
                                         const std::function<boost::asio::awaitable<Reply>()>& next);
// True when the guard lets `req` through.
bool host_allowed(const ProxyState& state, const HttpRequest& req);

// 200 with the host's version document and our own webSocketDebuggerUrl, or
// 503 when no session is current.
HttpResponse json_version(const ProxyState& state);
// 404, empty body.
HttpResponse proxy_fallback();
// 503 {"error":"vm not connected"}.
HttpResponse vm_not_connected();

// The WebSocket route: refuses what is not a WebSocket upgrade, answers 503
// without a session, else opens a stream (its Open frame queued for the
// host) and accepts the upgrade.
boost::asio::awaitable<Reply> browser_websocket(const ProxyState& state, const HttpRequest& req);

// Copies the client's messages into the tunnel and the stream's messages to
// the client until either side ends, then closes the other side.
boost::asio::awaitable<void> bridge_client(LocalWebSocket& ws, PeerSessionPtr session,
                                           std::uint32_t stream_id, StreamReceiver rx);

// Sends the client one Close message and waits for it to go out; the outcome
// is ignored.
boost::asio::awaitable<void> close_client(LocalWebSocket& ws, std::uint16_t code,
                                          std::string_view reason);

}  // namespace qor
