#include "proxy.hpp"

#include "buffer_pool.hpp"
#include "error.hpp"
#include "http_serve.hpp"
#include "log.hpp"
#include "panic.hpp"
#include "race.hpp"
#include "shared_bytes_buffer.hpp"
#include "utf8.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <span>
#include <unordered_map>
#include <utility>

namespace qor {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using net::ip::tcp;

namespace {

// How long the WebSocket layer waits for the client during the upgrade and
// for its answer to our Close.
constexpr auto kWebSocketHandshakeTimeout = std::chrono::seconds(5);
// Deeper JSON than this in the host's version document is not read.
constexpr int kMaxJsonDepth = 128;

HttpResponse make_response(http::status status, std::string body = {},
                           std::string_view content_type = {}) {
  HttpResponse res{status, 11};
  if (!content_type.empty()) res.set(http::field::content_type, content_type);
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

Reply refuse_upgrade(http::status status, std::string_view text) {
  return Reply{make_response(status, std::string(text), "text/plain; charset=utf-8"), std::nullopt};
}

// The value of the first `name` header, if any.
std::optional<std::string_view> first_header(const HttpRequest& req, http::field name) {
  auto it = req.find(name);
  if (it == req.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

// True when `value` is a comma-separated list of tokens one of which is
// `token`, ignoring case, as the WebSocket layer reads Connection.
bool lists_token(std::string_view value, std::string_view token) {
  return http::token_list{beast::string_view(value.data(), value.size())}.exists(
      beast::string_view(token.data(), token.size()));
}

// A key as RFC 6455 asks for it: 16 bytes in base64, so 22 symbols and "==".
// (The WebSocket layer itself only refuses keys over 24 characters.)
bool valid_websocket_key(std::string_view key) {
  if (key.size() != 24 || !key.ends_with("==")) return false;
  return std::all_of(key.begin(), key.end() - 2, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
  });
}

// `text` parsed as JSON; discarded (null) when it nests deeper than
// kMaxJsonDepth or is not JSON.
nlohmann::json parse_shallow_json(std::string_view text) {
  bool too_deep = false;
  auto callback = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
    if (event == nlohmann::json::parse_event_t::object_start || event == nlohmann::json::parse_event_t::array_start) {
      // The depth of the container that has just begun: the first is 1.
      if (depth + 1 > kMaxJsonDepth) too_deep = true;
    }
    // Once too deep, nothing more is kept.
    return !too_deep;
  };
  auto doc = nlohmann::json::parse(text, callback, /*allow_exceptions=*/false);
  if (too_deep) return nullptr;
  return doc;
}

enum class Route { Version, BrowserSocket, Other };

// Routes match on the path alone, exactly and case-sensitively.
Route route_of(std::string_view target) {
  auto path = target.substr(0, target.find('?'));
  if (path == "/json/version" || path == "/json/version/") return Route::Version;
  constexpr std::string_view browser = "/devtools/browser/";
  if (path.starts_with(browser)) {
    auto id = path.substr(browser.size());
    if (!id.empty() && id.find('/') == std::string_view::npos) return Route::BrowserSocket;
  }
  return Route::Other;
}

// ---------------------------------------------------------------------------
// The bridge between one local WebSocket client and its stream.

struct BridgeEvent {
  enum class Kind { FromClient, ClientGone, FromHost, StreamEnded };
  Kind kind;
  SharedBytes client;          // FromClient: the message's bytes, in the buffer they were read into
  StreamMessage host;          // FromHost
  boost::system::error_code error;  // ClientGone: why the read ended
  std::string_view refusal;    // StreamEnded: why the session gave the stream up, if it did
};
using BridgeEvents = net::experimental::channel<void(boost::system::error_code, BridgeEvent)>;

// Reads the client's messages one at a time and hands each to the bridge;
// ends with ClientGone on Close, end of connection or a read error. Large
// messages are read into blocks of `pool` (the session's), which they
// return to once their frames have gone out.
net::awaitable<void> pump_client(LocalWebSocket& ws, BridgeEvents& events, BufferPool& pool) {
  for (;;) {
    SharedBytesBuffer buf(kMaxMessage, &pool);
    auto [ec, n] = co_await ws.async_read(buf, use_tuple);
    bool gone = static_cast<bool>(ec);
    BridgeEvent ev{gone ? BridgeEvent::Kind::ClientGone : BridgeEvent::Kind::FromClient, buf.take(), {}, ec, {}};
    auto [sec] = co_await events.async_send(boost::system::error_code{}, std::move(ev), use_tuple);
    if (sec || gone) break;
  }
  co_await park();
}

// Hands the stream's messages to the bridge; ends with StreamEnded.
net::awaitable<void> pump_stream(StreamReceiver& rx, BridgeEvents& events) {
  for (;;) {
    auto msg = co_await rx.recv();
    bool ended = !msg;
    BridgeEvent ev{ended ? BridgeEvent::Kind::StreamEnded : BridgeEvent::Kind::FromHost, {},
                   ended ? StreamMessage{} : std::move(*msg), {}, ended ? rx.refusal() : std::string_view{}};
    auto [sec] = co_await events.async_send(boost::system::error_code{}, std::move(ev), use_tuple);
    if (sec || ended) break;
  }
  co_await park();
}

// Takes one message at a time, in the order the two directions offer them,
// and carries it to the end before taking the next.
net::awaitable<void> bridge_loop(LocalWebSocket& ws, const PeerSessionPtr& session,
                                 std::uint32_t id, BridgeEvents& events) {
  for (;;) {
    auto [ec, ev] = co_await events.async_receive(use_tuple);
    if (ec) co_return;
    switch (ev.kind) {
      case BridgeEvent::Kind::FromClient: {
        // Frame by frame, for as long as the session lasts: once it has been
        // replaced, the rest of the message would reach the host on a
        // stream id the new session may have given to another client.
        for (EncodedFrame frame : data_frames(id, ev.client)) {
          if (!co_await session->send_frame(std::move(frame))) {
            co_await close_client(ws, 1011, "tunnel down");
            co_return;
          }
        }
        break;
      }
      case BridgeEvent::Kind::ClientGone:
        if (ev.error == websocket::error::message_too_big)
          log::event(log::Level::Warn, log::kProxy, {{"stream", std::to_string(id)}},
                     "message from local client exceeds {} MiB; closing stream", kMaxMessage >> 20);
        co_await close_stream(session, id);
        co_return;
      case BridgeEvent::Kind::FromHost: {
        ws.text(valid_utf8(ev.host));
        auto [wec, n] = co_await ws.async_write(net::buffer(ev.host.data(), ev.host.size()), use_tuple);
        if (wec) {
          co_await close_stream(session, id);
          co_return;
        }
        break;
      }
      case BridgeEvent::Kind::StreamEnded:
        if (session->closed) {
          co_await close_client(ws, 1011, "tunnel down");
        } else if (!ev.refusal.empty()) {
          // The browser is fine; one of its messages was too large to take.
          co_await close_client(ws, 1009, ev.refusal);
        } else {
          co_await close_client(ws, 1000, "browser closed");
        }
        co_return;
    }
  }
}

// After the route accepted the upgrade: the 101 answer, then the bridge.
// `read_ahead` is what the HTTP connection read past the request: the start
// of the client's WebSocket traffic, read before the socket.
net::awaitable<void> run_upgrade(beast::tcp_stream stream, beast::flat_buffer read_ahead, HttpRequest req,
                                 AcceptedUpgrade up) {
  LocalWebSocket ws(std::move(stream));
  // Copied out, so that the HTTP read buffer is not kept for the bridge's
  // whole life.
  auto& ahead = ws.next_layer().buffer();
  ahead.commit(net::buffer_copy(ahead.prepare(read_ahead.size()), read_ahead.data()));
  read_ahead = beast::flat_buffer();
  ws.read_message_max(kMaxMessage);
  ws.auto_fragment(false);
  ws.set_option(websocket::stream_base::timeout{kWebSocketHandshakeTimeout,
                                                websocket::stream_base::none(), false});
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.erase(http::field::server); }));
  auto [ec] = co_await ws.async_accept(req, use_tuple);
  // The upgrade failed or the client went away before the 101 was out: the
  // stream's receiving end goes with `up`, which closes it at the host.
  if (ec) co_return;
  co_await bridge_client(ws, std::move(up.session), up.stream_id, std::move(up.rx));
}

// ---------------------------------------------------------------------------
// HTTP requests, as the server loop hands them over.

// The request through the guard and the routes; an accepted upgrade takes
// the connection over.
net::awaitable<HttpAnswer> answer_request(std::shared_ptr<const ProxyState> state, HttpExchange& exchange) {
  auto req = std::make_shared<HttpRequest>(std::move(exchange.parser.get().base()), std::move(exchange.body));
  Reply reply = co_await handle_request(*state, *req);
  HttpAnswer answer;
  if (reply.upgrade) {
    auto up = std::make_shared<AcceptedUpgrade>(std::move(*reply.upgrade));
    answer.take_over = [req, up](beast::tcp_stream stream, beast::flat_buffer read_ahead) {
      return run_upgrade(std::move(stream), std::move(read_ahead), std::move(*req), std::move(*up));
    };
    co_return answer;
  }
  answer.head = std::move(reply.response.base());
  answer.body = std::move(reply.response.body());
  co_return answer;
}

}  // namespace

// ---------------------------------------------------------------------------

HttpResponse proxy_fallback() { return make_response(http::status::not_found); }

HttpResponse vm_not_connected() {
  return make_response(http::status::service_unavailable, R"({"error":"vm not connected"})",
                       "application/json");
}

HttpResponse json_version(const ProxyState& state) {
  auto session = state.slot.borrow();
  if (!session) return vm_not_connected();
  nlohmann::json doc = parse_shallow_json(session->version_json);
  if (!doc.is_object()) doc = nlohmann::json::object();
  doc["webSocketDebuggerUrl"] =
      fmt::format("ws://127.0.0.1:{}{}", state.local_port, "/devtools/browser/qor");
  return make_response(http::status::ok,
                       doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                       "application/json");
}

bool host_allowed(const ProxyState& state, const HttpRequest& req) {
  auto host = first_header(req, http::field::host);
  if (!host) return false;
  for (unsigned char c : *host)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return false;
  if (!loopback_host(*host, state.local_port)) return false;
  return req.find(http::field::origin) == req.end();
}

net::awaitable<Reply> host_guard(const ProxyState& state, const HttpRequest& req,
                                 const std::function<net::awaitable<Reply>()>& next) {
  if (!host_allowed(state, req)) co_return Reply{make_response(http::status::forbidden), std::nullopt};
  co_return co_await next();
}

net::awaitable<Reply> browser_websocket(const ProxyState& state, const HttpRequest& req) {
  // The WebSocket layer's own refusals, in its order, before the session is
  // looked at. Whatever passes here, the WebSocket layer accepts too, so
  // that no stream is opened for an upgrade it would refuse.
  if (req.method() != http::verb::get)
    co_return refuse_upgrade(http::status::method_not_allowed, "Request method must be `GET`");
  auto connection = first_header(req, http::field::connection);
  if (!connection || !lists_token(*connection, "upgrade"))
    co_return refuse_upgrade(http::status::bad_request, "Connection header did not include 'upgrade'");
  auto upgrade = first_header(req, http::field::upgrade);
  if (!upgrade || !beast::iequals(*upgrade, "websocket"))
    co_return refuse_upgrade(http::status::bad_request,
                             "`Upgrade` header did not include 'websocket'");
  auto key = first_header(req, http::field::sec_websocket_key);
  if (!key) co_return refuse_upgrade(http::status::bad_request, "`Sec-WebSocket-Key` header missing");
  if (!valid_websocket_key(*key))
    co_return refuse_upgrade(http::status::bad_request,
                             websocket::make_error_code(websocket::error::bad_sec_key).message());
  auto version = first_header(req, http::field::sec_websocket_version);
  if (!version || *version != "13")
    co_return refuse_upgrade(http::status::bad_request,
                             "`Sec-WebSocket-Version` header did not include '13'");
  if (req.version() < 11)
    co_return refuse_upgrade(http::status::upgrade_required,
                             "WebSocket request couldn't be upgraded since no upgrade state was present");

  auto session = state.slot.borrow();
  if (!session) co_return Reply{vm_not_connected(), std::nullopt};
  std::optional<std::pair<std::uint32_t, StreamReceiver>> opened;
  try {
    opened.emplace(co_await open_stream(session));
  } catch (const Error&) {
    // The tunnel no longer takes frames.
  }
  if (!opened) co_return Reply{vm_not_connected(), std::nullopt};
  co_return Reply{HttpResponse{}, AcceptedUpgrade{std::move(session), opened->first, std::move(opened->second)}};
}

net::awaitable<Reply> handle_request(const ProxyState& state, const HttpRequest& req) {
  Route route = route_of(req.target());
  bool method_ok = req.method() == http::verb::get || req.method() == http::verb::head;
  Reply reply = co_await host_guard(state, req, [&]() -> net::awaitable<Reply> {
    switch (route) {
      case Route::Other:
        co_return Reply{proxy_fallback(), std::nullopt};
      case Route::Version:
        if (!method_ok) break;
        co_return Reply{json_version(state), std::nullopt};
      case Route::BrowserSocket:
        if (!method_ok) break;
        co_return co_await browser_websocket(state, req);
    }
    co_return Reply{make_response(http::status::method_not_allowed), std::nullopt};
  });
  // Any other method on a listed path: the answer names the allowed ones,
  // whoever gave it.
  if (route != Route::Other && !method_ok) reply.response.set(http::field::allow, "GET,HEAD");
  co_return reply;
}

void teardown(beast::role_type role, UpgradedStream& stream, boost::system::error_code& ec) {
  using beast::teardown;
  teardown(role, stream.next_layer(), ec);
}

net::awaitable<void> close_client(LocalWebSocket& ws, std::uint16_t code, std::string_view reason) {
  websocket::close_reason why(static_cast<websocket::close_code>(code), reason);
  co_await ws.async_close(why, use_tuple);
}

net::awaitable<void> bridge_client(LocalWebSocket& ws, PeerSessionPtr session, std::uint32_t stream_id,
                                   StreamReceiver rx) {
  auto field = std::to_string(stream_id);
  log::event(log::Level::Debug, log::kProxy, {{"stream", field}}, "local CDP client connected");
  {
    auto ex = co_await net::this_coro::executor;
    std::shared_ptr<BufferPool> pool = session->buffers;
    if (!pool) pool = std::make_shared<BufferPool>(ex);
    BridgeEvents events(ex, 0);
    // The loop decides how the bridge ends; the pumps only feed it and are
    // stopped once it has. The loop fails only on a broken invariant, which
    // would otherwise leave the bridge waiting on its pumps for ever.
    auto loop = [](LocalWebSocket& ws, const PeerSessionPtr& session, std::uint32_t id,
                   BridgeEvents& events) -> net::awaitable<void> {
      try {
        co_await bridge_loop(ws, session, id, events);
      } catch (const std::exception& e) {
        panic(std::string("CDP bridge failed: ") + e.what());
      }
    };
    co_await race(loop(ws, session, stream_id, events), pump_client(ws, events, *pool), pump_stream(rx, events));
  }
  log::event(log::Level::Debug, log::kProxy, {{"stream", field}}, "local CDP client disconnected");
}

HttpServer cdp_http_server(const net::any_io_executor& ex, std::shared_ptr<const ProxyState> state,
                           EndpointLimits limits) {
  HttpServerOptions options{.limits = limits,
                            .head_limit = kCdpHeadLimit,
                            .body_limit = kCdpBodyLimit,
                            .log_target = log::kProxy,
                            .what = "CDP endpoint connection"};
  return HttpServer(ex, options, [state = std::move(state)](HttpExchange& exchange) {
    return answer_request(state, exchange);
  });
}

net::awaitable<void> serve_cdp_endpoint(tcp::acceptor listener, SlotReceiver slot, EndpointLimits limits) {
  auto local = listener.local_endpoint();  // throws when it cannot be read
  auto state = std::make_shared<const ProxyState>(ProxyState{std::move(slot), local.port()});
  // However serving ends, the server stops with it: the open HTTP
  // connections are told to finish.
  HttpServer server = cdp_http_server(listener.get_executor(), std::move(state), limits);
  co_await server.serve(listener);
}

net::awaitable<void> serve_local_cdp(tcp::acceptor listener, SlotReceiver slot, std::string_view log_target) {
  std::exception_ptr failure = co_await settle(serve_cdp_endpoint(std::move(listener), std::move(slot)));
  if (!failure) co_return;
  // Cancelled from outside: not a failure of the endpoint.
  if (is_cancellation(failure)) std::rethrow_exception(failure);
  log::error(log_target, "CDP proxy failed: {}", to_error(failure).chain());
}

}  // namespace qor
