#include "gateway/server.hpp"

#include "error.hpp"
#include "gateway/registry.hpp"
#include "http_serve.hpp"
#include "log.hpp"
#include "race.hpp"
#include "relay_url.hpp"
#include "signals.hpp"
#include "task.hpp"
#include "utf8.hpp"
#include "ws.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <iterator>
#include <variant>

namespace qor {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using net::ip::tcp;

namespace {

using RequestParser = HttpRequestParser;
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
// Requests.

// A GET answered with an event stream: MCP's standalone stream, on which the
// server sends what it has to say unasked, for as long as the session lives.
bool standalone_event_stream(const http::request_header<>& req, const http::response_header<>& res) {
  if (req.method() != http::verb::get) return false;
  std::string_view type = res[http::field::content_type];
  type = type.substr(0, type.find(';'));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  return beast::iequals(type, "text/event-stream");
}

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

// The MCP server's body, as the server loop streams it out.
class UpstreamBody final : public StreamedBody {
 public:
  explicit UpstreamBody(std::unique_ptr<ResponseBody> body) : body_(std::move(body)) {}
  net::awaitable<std::size_t> read_some(net::mutable_buffer buf) override { return body_->read_some(buf); }
  bool buffered() const override { return body_->buffered(); }
  bool done() const override { return body_->done(); }
  bool complete() const override { return body_->complete(); }

 private:
  std::unique_ptr<ResponseBody> body_;
};

// What the server loop writes for `reply`, the answer to `req`.
HttpAnswer answer_of(const http::request_header<>& req, GatewayResponse reply) {
  HttpAnswer answer;
  answer.head = std::move(reply.head);
  if (!reply.stream) {
    answer.body = std::move(reply.body);
    return answer;
  }
  // A standalone event stream ends when the gateway stops, the way it ends
  // when its session closes: it is no request under way, and would hold
  // the stop for as long as the client cares to listen.
  answer.ends_at_stop = standalone_event_stream(req, answer.head);
  answer.stream = std::make_unique<UpstreamBody>(std::move(reply.stream));
  answer.stream_has_body = reply.stream_has_body;
  return answer;
}

// A reply of our own with an empty body.
GatewayResponse empty_reply(http::status status) {
  GatewayResponse r;
  r.head.result(status);
  return r;
}

// A request whose head is in: refused, or routed.
net::awaitable<HttpAnswer> answer_request(std::shared_ptr<GatewayState> state,
                                          std::shared_ptr<const GatewayHosts> hosts, HttpExchange& exchange) {
  RequestParser& parser = exchange.parser;
  http::request_header<> head = parser.get().base();
  if (ambiguous_framing(parser)) {
    // Where this body ends is not known: nothing after it can be read.
    HttpAnswer refusal = answer_of(head, empty_reply(http::status::bad_request));
    refusal.close = true;
    co_return refusal;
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
        IncomingRequest request{head, incoming_body(parser, exchange.stream.socket(), exchange.buffer)};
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
  co_return answer_of(head, std::move(reply));
}

}  // namespace

std::optional<GatewayResponse> refuse_request(const http::request_header<>& head, const GatewayHosts& hosts) {
  if (!host_allowed(head, hosts)) return json_error(403, kForeignHostText);
  if (cross_site_without_origin(head)) return json_error(403, kCrossSiteText);
  if (!origin_allowed(head)) return json_error(403, kForeignOriginText);
  return std::nullopt;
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

net::awaitable<void> serve_gateway(std::shared_ptr<GatewayState> state, tcp::acceptor listener,
                                   ShutdownSignal shutdown_signal) {
  if (log::enabled(log::Level::Info, log::kGateway))
    log::info(log::kGateway, "qor gateway listening on {}", endpoint_text(listener.local_endpoint()));
  const auto bound = listener.local_endpoint();
  auto hosts = std::make_shared<const GatewayHosts>(GatewayHosts{bound.port(), endpoint_text(bound)});
  auto reaper = spawn(state->executor, reap_sessions(state));

  HttpServerOptions options{.limits = state->timings.connections,
                            .head_limit = kMcpHeadLimit,
                            .body_limit = std::nullopt,
                            .log_target = log::kGateway,
                            .what = "gateway connection"};
  HttpServer server(state->executor, options, [state, hosts](HttpExchange& exchange) {
    return answer_request(state, hosts, exchange);
  });
  // A watch that fails stops the gateway as the signal would, and the
  // failure is its result.
  auto stopped = co_await race(server.serve(listener), settle(shutdown_signal()));
  std::exception_ptr watch_failure = stopped.index() == 1 ? std::get<1>(stopped) : nullptr;

  // Draining: no new connections; idle ones close now, and so do those
  // that only wait to write an answer of our own; busy ones after their
  // response, however long it streams (as long as the client reads it).
  boost::system::error_code ignored;
  listener.close(ignored);
  server.stop();
  co_await server.all_closed();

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
  auto listener = bind_listener(ex, config.listen);
  // Ctrl-C is watched from before the listening line, so that a Ctrl-C
  // right after it is not lost. A gateway that could not be stopped cleanly
  // does not start.
  auto shutdown_signal = watch(ex);
  co_await serve_gateway(std::move(state), std::move(listener), std::move(shutdown_signal));
}

}  // namespace qor
