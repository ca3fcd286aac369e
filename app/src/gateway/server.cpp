#include "gateway/server.hpp"

#include "error.hpp"
#include "gateway/reaper.hpp"
#include "http_serve.hpp"
#include "log.hpp"
#include "platform.hpp"
#include "race.hpp"
#include "task.hpp"
#include "utf8.hpp"
#include "ws.hpp"

#include <boost/asio/as_tuple.hpp>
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

#include <array>

namespace qor {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using net::ip::tcp;

namespace {

constexpr auto use_tuple = net::as_tuple(net::use_awaitable);
// Room for a request head; no limit applies to bodies.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// One piece of a streamed response body.
constexpr std::size_t kPiece = 16 * 1024;
// What a client may send ahead while its response streams; beyond it the
// connection is no longer watched for the client's end.
constexpr std::size_t kReadAheadLimit = 64 * 1024;
constexpr std::string_view kBadTokenText = "Invalid URL: Invalid UTF-8 in `token`";

// ---------------------------------------------------------------------------
// Open connections, so that a shutdown can drain them.

struct Connection {
  Connection(tcp::socket s, net::any_io_executor strand_) : socket(std::move(s)), strand(std::move(strand_)) {}
  tcp::socket socket;
  const net::any_io_executor strand;
  // On `strand` only:
  bool idle = false;     // waiting for the next request
  bool closing = false;  // the gateway stops: close after the current response
};

using Connections = ConnectionSet<Connection>;

// An idle connection is closed at once; one busy with a request finishes its
// response and then closes.
void stop_connection(Connection& c) {
  c.closing = true;
  if (!c.idle) return;
  boost::system::error_code ignored;
  c.socket.shutdown(tcp::socket::shutdown_receive, ignored);
}

// ---------------------------------------------------------------------------
// One connection.

using RequestParser = http::request_parser<http::buffer_body>;

// The incoming body, read piece by piece as the forwarding asks for it. A
// client that waits for "100 Continue" is told to go on at the first read.
RequestBody incoming_body(RequestParser& parser, tcp::socket& socket, beast::flat_buffer& buffer) {
  RequestBody body;
  if (parser.is_done()) return body;
  body.framing = parser.chunked() ? RequestBody::Framing::Chunked : RequestBody::Framing::Sized;
  const auto& head = parser.get();
  bool expects_continue = head.version() >= 11 && beast::iequals(head[http::field::expect], "100-continue");
  body.read = [&parser, &socket, &buffer, expects_continue](net::mutable_buffer buf) mutable
      -> net::awaitable<std::size_t> {
    if (expects_continue) {
      expects_continue = false;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [ec, n] = co_await net::async_write(socket, net::buffer(kContinue), use_tuple);
      if (ec) throw Error(ec.message()).context("read request body");
    }
    while (!parser.is_done()) {
      parser.get().body().data = buf.data();
      parser.get().body().size = buf.size();
      auto [ec, n] = co_await http::async_read_some(socket, buffer, parser, use_tuple);
      if (ec == http::error::need_buffer) ec = {};
      if (ec) throw Error(ec.message()).context("read request body");
      std::size_t got = buf.size() - parser.get().body().size;
      if (got > 0) co_return got;
    }
    co_return 0;
  };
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
  std::array<char, kPiece> piece;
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
      std::tie(ec, std::ignore) = co_await http::async_write_header(conn.socket, sr, use_tuple);
    } else {
      std::tie(ec, std::ignore) = co_await http::async_write(conn.socket, res, use_tuple);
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
    auto [ec, n] = co_await http::async_write_header(conn.socket, sr, use_tuple);
    co_return keep && !ec;
  }
  // A client that goes away ends the stream (and the MCP server's
  // connection) instead of leaving it open until the server's next event.
  auto done = co_await race(stream_response(conn.socket, res, *reply.stream, has_body),
                            watch_client(conn.socket, buffer));
  co_return keep && done.index() == 0 && std::get<0>(done);
}

net::awaitable<void> serve_connection(std::shared_ptr<GatewayState> state, std::shared_ptr<Connections> conns,
                                      std::shared_ptr<Connection> conn) {
  if (!conns->add(conn)) co_return;
  Connections::Member member{*conns, conn.get()};

  beast::flat_buffer buffer;
  while (!conn->closing) {
    RequestParser parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);
    conn->idle = true;
    auto [ec, n] = co_await http::async_read_header(conn->socket, buffer, parser, use_tuple);
    conn->idle = false;
    if (ec) {
      if (ec.category() == http::make_error_code(http::error::end_of_stream).category() &&
          ec != http::error::end_of_stream && ec != http::error::partial_message) {
        // A request we cannot read: say so and hang up.
        auto status = ec == http::error::header_limit ? 431 : 400;
        GatewayResponse bad;
        bad.head.result(status);
        http::request_header<> none;
        co_await write_reply(*conn, buffer, none, std::move(bad), false);
      }
      break;
    }

    http::request_header<> head = parser.get().base();
    auto route = route_gateway(head.target());
    GatewayResponse reply;
    switch (route.kind) {
      case GatewayRoute::Kind::Mcp: {
        // Named, not a temporary: g++ 12 destroys braced temporaries inside
        // a co_await expression wrongly.
        IncomingRequest request{head, incoming_body(parser, conn->socket, buffer)};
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
    // A body left unread cannot be skipped reliably: the connection ends.
    bool keep = parser.get().keep_alive() && !conn->closing && parser.is_done();
    if (!co_await write_reply(*conn, buffer, head, std::move(reply), keep)) break;
  }
  boost::system::error_code ignored;
  conn->socket.shutdown(tcp::socket::shutdown_both, ignored);
  conn->socket.close(ignored);
}


}  // namespace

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
                                   std::function<net::awaitable<void>()> shutdown_signal) {
  if (log::enabled(log::Level::Info, log::kGateway))
    log::info(log::kGateway, "qor gateway listening on {}", endpoint_text(listener.local_endpoint()));
  auto reaper = spawn(state->executor, reap_sessions(state));

  auto conns = std::make_shared<Connections>(state->executor);
  std::function<void(tcp::socket, net::any_io_executor)> serve = [&](tcp::socket socket,
                                                                      net::any_io_executor strand) {
    auto conn = std::make_shared<Connection>(std::move(socket), strand);
    spawn_connection(strand, serve_connection(state, conns, std::move(conn)), "gateway connection");
  };
  co_await race(accept_connections(listener, log::kGateway, serve), shutdown_signal());

  // Draining: no new connections; idle ones close now, busy ones after
  // their response, however long it streams.
  boost::system::error_code ignored;
  listener.close(ignored);
  conns->stop_all(stop_connection);
  co_await conns->all_closed();

  reaper.abort();
  close_all_sessions(state->sessions);
}

net::awaitable<void> run_gateway(GatewayConfig config) {
  auto ex = co_await net::this_coro::executor;
  auto state = std::make_shared<GatewayState>(ex, std::move(config.relay), std::move(config.mcp_bin));
  auto listener = bind_gateway(ex, config.listen);
  // Ctrl-C is watched from before the listening line, so that a Ctrl-C
  // right after it is not lost; when it cannot be watched, the gateway stops
  // at once. Once it has come, a second Ctrl-C ends the process by default.
  std::optional<platform::CtrlCWatch> watch;
  try {
    watch.emplace(ex);
  } catch (const Error&) {
  }
  auto ctrl_c = [&watch]() -> net::awaitable<void> {
    if (!watch) co_return;
    try {
      co_await watch->wait();
    } catch (const Error&) {
    }
    watch->stop();
  };
  co_await serve_gateway(std::move(state), std::move(listener), ctrl_c);
}

}  // namespace qor
