#include "gateway/server.hpp"

#include "error.hpp"
#include "gateway/registry.hpp"
#include "http_serve.hpp"
#include "log.hpp"
#include "platform.hpp"
#include "race.hpp"
#include "relay_url.hpp"
#include "task.hpp"
#include "utf8.hpp"
#include "ws.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <exception>
#include <iterator>
#include <variant>

namespace qor {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using net::ip::tcp;

namespace {

constexpr auto use_tuple = net::as_tuple(net::use_awaitable);
using RequestParser = http::request_parser<http::buffer_body>;
// What a client may send ahead while its response streams; beyond it the
// connection is no longer watched for the client's end.
constexpr std::size_t kReadAheadLimit = 64 * 1024;
constexpr std::string_view kBadTokenText = "Invalid URL: Invalid UTF-8 in `token`";
constexpr std::string_view kForeignOriginText = "origin not allowed";
constexpr std::string_view kForeignHostText = "host not allowed";
constexpr std::string_view kCrossSiteText = "cross-site request not allowed";

// ---------------------------------------------------------------------------
// What is refused before a request goes anywhere.

// True when an Origin header names a page served from this machine (http or
// https on localhost, a 127.x.x.x address or [::1], any port). Anything else,
// "null" and what does not parse included, is a foreign page: web pages must
// not reach the sessions (cross-site requests, DNS rebinding).
bool loopback_origin(std::string_view origin) {
  std::string_view rest;
  if (origin.starts_with("http://")) rest = origin.substr(7);
  else if (origin.starts_with("https://")) rest = origin.substr(8);
  else return false;
  std::string_view host = rest;
  std::string_view port;
  if (rest.starts_with('[')) {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return false;
    host = rest.substr(1, close - 1);
    auto after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return false;
      port = after.substr(1);
    }
    boost::system::error_code ec;
    auto address = net::ip::make_address_v6(std::string(host), ec);
    if (ec || !address.is_loopback()) return false;
  } else {
    auto colon = rest.find(':');
    if (colon != std::string_view::npos) {
      host = rest.substr(0, colon);
      port = rest.substr(colon + 1);
    }
    if (!beast::iequals(host, "localhost")) {
      boost::system::error_code ec;
      auto address = net::ip::make_address_v4(std::string(host), ec);
      if (ec || !address.is_loopback()) return false;
    }
  }
  return std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// True when every Origin header of the request (none at all included) is a
// loopback one.
bool origin_allowed(const http::request_header<>& head) {
  auto [first, last] = head.equal_range(http::field::origin);
  return std::all_of(first, last, [](const auto& f) { return loopback_origin(f.value()); });
}

// True when every Host header of the request names the gateway (and there
// is one): a loopback name or address with its port, or its listen address.
// A page of another site that reaches the gateway through DNS rebinding
// sends its own site's name.
bool host_allowed(const http::request_header<>& head, const GatewayHosts& hosts) {
  auto [first, last] = head.equal_range(http::field::host);
  if (first == last) return false;
  return std::all_of(first, last, [&](const auto& f) {
    std::string_view host = f.value();
    return loopback_host(host, hosts.port) || host == fmt::format("[::1]:{}", hosts.port) || host == hosts.listen;
  });
}

// True when a browser says that a web page of another site (or another
// origin of this one) made the request without naming itself in an Origin
// header: a no-cors fetch, an image, a navigation. Clients that are not
// browsers send no Sec-Fetch-Site at all.
bool cross_site_without_origin(const http::request_header<>& head) {
  if (head.find(http::field::origin) != head.end()) return false;
  for (const auto& f : head) {
    if (!beast::iequals(f.name_string(), "sec-fetch-site")) continue;
    if (beast::iequals(f.value(), "cross-site") || beast::iequals(f.value(), "same-site")) return true;
  }
  return false;
}

// True when the request's body cannot be framed without guessing (RFC 9112
// 6.1, 6.3): a transfer coding that does not end with chunked, a transfer
// coding in HTTP/1.0, or a Content-Length that is a list. (The parser has
// refused an invalid length, and one next to a transfer coding, already.)
// Such a request is refused before anything is forwarded, or its body would
// be read as the next request.
bool ambiguous_framing(const RequestParser& parser) {
  const auto& head = parser.get();
  if (head.count(http::field::transfer_encoding) > 0 && (!parser.chunked() || head.version() < 11)) return true;
  auto [first, last] = head.equal_range(http::field::content_length);
  if (first == last) return false;
  return std::next(first) != last || first->value().find(',') != beast::string_view::npos;
}

// ---------------------------------------------------------------------------
// Open connections, so that a shutdown can drain them.

struct Connection {
  Connection(tcp::socket s, net::any_io_executor strand_)
      : stream(std::move(s)), strand(std::move(strand_)), stopped(strand) {}
  // Time limits apply while a request is awaited and its head read; the
  // forwarding and the response keep none, and use the socket itself.
  beast::tcp_stream stream;
  const net::any_io_executor strand;
  // On `strand` only:
  bool idle = false;     // waiting for the next request
  bool closing = false;  // the gateway stops: close after the current response
  // Cancelled when the gateway stops: ends a standalone event stream.
  net::steady_timer stopped;
};

using Connections = ConnectionSet<Connection>;

// An idle connection is closed at once, and so is a standalone event stream
// (it is no request under way: it would hold the stop for as long as the
// client cares to listen); one busy with a request finishes its response and
// then closes.
void stop_connection(Connection& c) {
  c.closing = true;
  c.stopped.cancel();
  if (!c.idle) return;
  boost::system::error_code ignored;
  c.stream.socket().shutdown(tcp::socket::shutdown_receive, ignored);
}

// Completes once the gateway stops.
net::awaitable<void> until_stopped(Connection& c) {
  if (c.closing) co_return;
  c.stopped.expires_at(net::steady_timer::time_point::max());
  co_await c.stopped.async_wait(use_tuple);
}

// A GET answered with an event stream: MCP's standalone stream, on which the
// server sends what it has to say unasked, for as long as the session lives.
bool standalone_event_stream(const http::request_header<>& req, const http::response_header<>& res) {
  if (req.method() != http::verb::get) return false;
  std::string_view type = res[http::field::content_type];
  type = type.substr(0, type.find(';'));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  return beast::iequals(type, "text/event-stream");
}

// ---------------------------------------------------------------------------
// One connection.

// The incoming body, read piece by piece as the forwarding asks for it. A
// client that waits for "100 Continue" is told to go on at the first read.
// A body that breaks off or does not parse is the client's fault
// (ClientBodyError).
RequestBody incoming_body(RequestParser& parser, tcp::socket& socket, beast::flat_buffer& buffer) {
  // The framing as parsed: what goes on is framed by it, whatever headers
  // the client sent.
  RequestBody body;
  if (parser.chunked()) {
    body.framing = RequestBody::Framing::Chunked;
  } else if (auto length = parser.content_length()) {
    body.framing = RequestBody::Framing::Sized;
    body.length = *length;
  }
  if (parser.is_done()) return body;
  const auto& head = parser.get();
  bool expects_continue = head.version() >= 11 && beast::iequals(head[http::field::expect], "100-continue");
  body.read = [&parser, &socket, &buffer, expects_continue](net::mutable_buffer buf) mutable
      -> net::awaitable<std::size_t> {
    if (expects_continue) {
      expects_continue = false;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [ec, n] = co_await net::async_write(socket, net::buffer(kContinue), use_tuple);
      if (ec) throw ClientBodyError(ec.message());
    }
    while (!parser.is_done()) {
      parser.get().body().data = buf.data();
      parser.get().body().size = buf.size();
      auto [ec, n] = co_await http::async_read_some(socket, buffer, parser, use_tuple);
      if (ec == http::error::need_buffer) ec = {};
      if (ec) throw ClientBodyError(ec.message());
      std::size_t got = buf.size() - parser.get().body().size;
      if (got > 0) co_return got;
    }
    co_return 0;
  };
  body.finished = [&parser] { return parser.is_done(); };
  return body;
}

// Waits until the client closes its end (or fails), keeping what it sends
// meanwhile for the next request.
net::awaitable<void> watch_client(tcp::socket& socket, beast::flat_buffer& buffer) {
  while (buffer.size() < kReadAheadLimit) {
    auto [ec, n] = co_await socket.async_read_some(buffer.prepare(4096), use_tuple);
    if (ec) co_return;
    buffer.commit(n);
  }
  co_await sleep_until(std::chrono::steady_clock::time_point::max());
}

// Writes the head and then the MCP server's body piece by piece as it
// arrives. False when the response could not be completed.
net::awaitable<bool> stream_response(tcp::socket& socket, http::response<http::buffer_body>& res,
                                     ResponseBody& upstream, bool has_body) {
  std::array<char, kBodyPiece> piece;
  // The next piece into the body; false when the MCP server broke off (the
  // body then stops short).
  auto next_piece = [&]() -> net::awaitable<bool> {
    std::size_t got = 0;
    try {
      got = co_await upstream.read_some(net::buffer(piece));
    } catch (const boost::system::system_error&) {
      co_return false;
    }
    res.body().data = got ? piece.data() : nullptr;
    res.body().size = got;
    res.body().more = got > 0 && !upstream.done();
    co_return true;
  };
  res.body().data = nullptr;
  res.body().size = 0;
  res.body().more = has_body;
  http::response_serializer<http::buffer_body> sr(res);
  if (has_body && upstream.buffered()) {
    // The body came with the head: both go out in one write.
    if (!co_await next_piece()) co_return false;
  } else {
    // The head goes out at once: an event stream may send nothing for a
    // long time, and a client waits for the head before it reads any event.
    auto [ec, n] = co_await http::async_write_header(socket, sr, use_tuple);
    if (ec) co_return false;
  }
  for (;;) {
    auto [ec, n] = co_await http::async_write(socket, sr, use_tuple);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return false;
    if (sr.is_done()) co_return true;
    if (!co_await next_piece()) co_return false;
  }
}

// Writes `reply` in answer to `req`. False when the connection must close.
net::awaitable<bool> write_reply(Connection& conn, beast::flat_buffer& buffer, const http::request_header<>& req,
                                 GatewayResponse reply, bool keep) {
  const bool head_only = req.method() == http::verb::head;
  const unsigned version = req.version() == 10 ? 10 : 11;
  if (!reply.stream) {
    http::response<http::string_body> res(std::move(reply.head), std::move(reply.body));
    res.version(version);
    res.keep_alive(keep);
    res.prepare_payload();
    boost::system::error_code ec;
    if (head_only) {
      http::response_serializer<http::string_body> sr(res);
      std::tie(ec, std::ignore) = co_await http::async_write_header(conn.stream.socket(), sr, use_tuple);
    } else {
      std::tie(ec, std::ignore) = co_await http::async_write(conn.stream.socket(), res, use_tuple);
    }
    co_return keep && !ec;
  }

  http::response<http::buffer_body> res(std::move(reply.head));
  res.version(version);
  bool has_body = reply.stream_has_body && !head_only;
  if (has_body && res.find(http::field::content_length) == res.end()) {
    // Length unknown: chunks for HTTP/1.1, the connection's end for 1.0.
    if (version == 11) res.chunked(true);
    else keep = false;
  }
  res.keep_alive(keep);
  if (head_only) {
    http::response_serializer<http::buffer_body> sr(res);
    auto [ec, n] = co_await http::async_write_header(conn.stream.socket(), sr, use_tuple);
    co_return keep && !ec;
  }
  // A client that goes away ends the stream (and the MCP server's
  // connection) instead of leaving it open until the server's next event.
  // A standalone event stream also ends when the gateway stops, the way it
  // ends when its session closes: the connection closes.
  auto& socket = conn.stream.socket();
  if (standalone_event_stream(req, res)) {
    auto done = co_await race(stream_response(socket, res, *reply.stream, has_body), watch_client(socket, buffer),
                              until_stopped(conn));
    co_return keep && done.index() == 0 && std::get<0>(done);
  }
  // A body that has arrived whole needs no watch: nothing waits on the
  // server, and a client that has gone fails the write.
  if (!has_body || reply.stream->complete()) {
    bool done = co_await stream_response(socket, res, *reply.stream, has_body);
    co_return keep && done;
  }
  auto done = co_await race(stream_response(socket, res, *reply.stream, has_body), watch_client(socket, buffer));
  co_return keep && done.index() == 0 && std::get<0>(done);
}

// A reply of our own with an empty body.
GatewayResponse empty_reply(http::status status) {
  GatewayResponse r;
  r.head.result(status);
  return r;
}

net::awaitable<void> serve_connection(std::shared_ptr<GatewayState> state, std::shared_ptr<Connections> conns,
                                      std::shared_ptr<Connection> conn, std::shared_ptr<const GatewayHosts> hosts) {
  if (!conns->add(conn)) co_return;
  Connections::Member member{*conns, conn.get()};
  const HttpTimeouts& timeouts = state->timings.connections;

  beast::flat_buffer buffer;
  while (!conn->closing) {
    if (!co_await await_request(conn->stream, buffer, conn->idle, timeouts)) break;
    RequestParser parser;
    parser.header_limit(kMcpHeadLimit);
    parser.body_limit(boost::none);
    // The request has begun: its head within the time limit. A client that
    // runs out of time is cut off without an answer.
    conn->stream.expires_after(timeouts.request_timeout);
    auto [ec, n] = co_await http::async_read_header(conn->stream, buffer, parser, use_tuple);
    conn->stream.expires_never();
    if (ec) {
      if (ec.category() == http::make_error_code(http::error::end_of_stream).category() &&
          ec != http::error::end_of_stream && ec != http::error::partial_message) {
        // A request we cannot read: say so and hang up.
        auto status = ec == http::error::header_limit ? http::status::request_header_fields_too_large
                                                      : http::status::bad_request;
        http::request_header<> none;
        co_await write_reply(*conn, buffer, none, empty_reply(status), false);
      }
      break;
    }

    http::request_header<> head = parser.get().base();
    if (ambiguous_framing(parser)) {
      co_await write_reply(*conn, buffer, head, empty_reply(http::status::bad_request), false);
      break;
    }
    GatewayResponse reply;
    if (auto refused = refuse_request(head, *hosts)) {
      reply = std::move(*refused);
    } else {
      auto route = route_gateway(head.target());
      switch (route.kind) {
        case GatewayRoute::Kind::Mcp: {
          // Named, not a temporary: g++ 12 destroys braced temporaries inside
          // a co_await expression wrongly.
          IncomingRequest request{head, incoming_body(parser, conn->stream.socket(), buffer)};
          reply = co_await handle_mcp(state, std::move(route.token), std::move(request));
          break;
        }
        case GatewayRoute::Kind::BadToken:
          reply.head.result(http::status::bad_request);
          reply.head.set(http::field::content_type, "text/plain; charset=utf-8");
          reply.body = std::string(kBadTokenText);
          break;
        case GatewayRoute::Kind::Other:
          reply = gateway_fallback();
          break;
      }
    }
    // A body left unread cannot be skipped reliably: the connection ends.
    // (The parser's keep-alive counts every Connection line of the head.)
    bool keep = parser.keep_alive() && !conn->closing && parser.is_done();
    if (!co_await write_reply(*conn, buffer, head, std::move(reply), keep)) break;
  }
  boost::system::error_code ignored;
  conn->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  conn->stream.socket().close(ignored);
}

}  // namespace

std::optional<GatewayResponse> refuse_request(const http::request_header<>& head, const GatewayHosts& hosts) {
  if (!host_allowed(head, hosts)) return json_error(403, kForeignHostText);
  if (cross_site_without_origin(head)) return json_error(403, kCrossSiteText);
  if (!origin_allowed(head)) return json_error(403, kForeignOriginText);
  return std::nullopt;
}

std::string endpoint_text(const tcp::endpoint& endpoint) {
  auto address = endpoint.address();
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

GatewayRoute route_gateway(std::string_view target) {
  auto path = target.substr(0, target.find('?'));
  constexpr std::string_view prefix = "/mcp/";
  if (!path.starts_with(prefix)) return {};
  auto segment = path.substr(prefix.size());
  if (segment.empty() || segment.find('/') != std::string_view::npos) return {};
  auto token = percent_decode_bytes(segment);
  if (!valid_utf8(token)) return {GatewayRoute::Kind::BadToken, {}};
  return {GatewayRoute::Kind::Mcp, std::move(token)};
}

GatewayResponse gateway_fallback() {
  GatewayResponse r;
  r.head.result(http::status::not_found);
  return r;
}

tcp::acceptor bind_gateway(const net::any_io_executor& ex, const tcp::endpoint& listen) {
  tcp::acceptor listener(ex);
  boost::system::error_code ec;
  listener.open(listen.protocol(), ec);
  if (!ec) listener.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) listener.bind(listen, ec);
  if (!ec) listener.listen(net::socket_base::max_listen_connections, ec);
  if (ec) throw Error(ec.message()).context(fmt::format("bind {}", endpoint_text(listen)));
  return listener;
}

net::awaitable<void> serve_gateway(std::shared_ptr<GatewayState> state, tcp::acceptor listener,
                                   ShutdownSignal shutdown_signal) {
  if (log::enabled(log::Level::Info, log::kGateway))
    log::info(log::kGateway, "qor gateway listening on {}", endpoint_text(listener.local_endpoint()));
  const auto bound = listener.local_endpoint();
  auto hosts = std::make_shared<const GatewayHosts>(GatewayHosts{bound.port(), endpoint_text(bound)});
  auto reaper = spawn(state->executor, reap_sessions(state));

  auto conns = std::make_shared<Connections>(state->executor);
  std::function<void(tcp::socket, net::any_io_executor)> serve = [&](tcp::socket socket,
                                                                      net::any_io_executor strand) {
    auto conn = std::make_shared<Connection>(std::move(socket), strand);
    spawn_connection(strand, serve_connection(state, conns, std::move(conn), hosts), "gateway connection");
  };
  // A watch that fails stops the gateway as the signal would, and the
  // failure is its result.
  auto stopped = co_await race(accept_connections(listener, log::kGateway, serve), settle(shutdown_signal()));
  std::exception_ptr watch_failure = stopped.index() == 1 ? std::get<1>(stopped) : nullptr;

  // Draining: no new connections; idle ones close now, busy ones after
  // their response, however long it streams.
  boost::system::error_code ignored;
  listener.close(ignored);
  conns->stop_all(stop_connection);
  co_await conns->all_closed();

  reaper.abort();
  close_all_sessions(state->sessions);
  // Each MCP server gets its grace to clean up, then its directory goes.
  co_await state->stops->all_done();
  if (watch_failure) std::rethrow_exception(watch_failure);
}

ShutdownSignal watch_ctrl_c(const net::any_io_executor& ex) {
  auto watch = std::make_shared<platform::CtrlCWatch>(ex);
  return [watch]() -> net::awaitable<void> {
    co_await watch->wait();
    // From here on, a second Ctrl-C ends the process by default.
    watch->stop();
  };
}

net::awaitable<void> run_gateway(GatewayConfig config,
                                 std::function<ShutdownSignal(const net::any_io_executor&)> watch) {
  auto ex = co_await net::this_coro::executor;
  // Every session's tunnel connects to this relay: a URL that can never
  // work ends the gateway now, with the reason, rather than each session
  // after its wait for the browser.
  relay_ws_url(config.relay, "/");
  auto state = std::make_shared<GatewayState>(ex, std::move(config.relay), std::move(config.mcp_bin));
  auto listener = bind_gateway(ex, config.listen);
  // Ctrl-C is watched from before the listening line, so that a Ctrl-C
  // right after it is not lost. A gateway that could not be stopped cleanly
  // does not start.
  auto shutdown_signal = watch(ex);
  co_await serve_gateway(std::move(state), std::move(listener), std::move(shutdown_signal));
}

}  // namespace qor
