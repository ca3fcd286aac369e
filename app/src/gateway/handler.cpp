#include "gateway/handler.hpp"

#include "error.hpp"
#include "gateway/session_start.hpp"
#include "gateway/registry.hpp"
#include "tokens.hpp"
#include "log.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/range/iterator_range.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <exception>
#include <optional>
#include <vector>

namespace qor {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// Headers that belong to one connection, not to the message.
constexpr std::array<std::string_view, 10> kHopByHop = {
    "te",      "host",          "origin",           "trailer",           "upgrade",
    "connection", "keep-alive", "proxy-connection", "transfer-encoding", "proxy-authorization"};

bool is_hop_by_hop(std::string_view name) {
  return std::any_of(kHopByHop.begin(), kHopByHop.end(), [&](std::string_view h) { return beast::iequals(h, name); });
}

GatewayResponse json_reply(std::uint16_t status, const nlohmann::json& body) {
  GatewayResponse r;
  r.head.result(status);
  r.head.set(http::field::content_type, "application/json");
  // Compact, keys in ascending order (nlohmann keeps objects sorted).
  r.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return r;
}

// A start was due for a session that has left the registry.
struct StaleSession : std::exception {};

// What a request got from its session's start.
struct SessionTurn {
  SessionPtr session;  // null: the registry is full
  std::shared_ptr<McpServer> server;
  std::optional<Error> failure;  // the start's failure (this request's or the one it waited on)
  bool stale = false;            // the session left the registry first: look the token up afresh
};

// The session of `routing_id` (created when there is none) and its server,
// started by the first request that gets the turn and only while the
// registry holds the session. Requests that waited on a start that failed
// get its failure.
net::awaitable<SessionTurn> session_server(std::shared_ptr<GatewayState> state, std::string routing_id,
                                           std::string token) {
  SessionTurn turn;
  turn.session = lookup_or_create(state->sessions, routing_id);
  if (!turn.session) co_return turn;
  auto start = [&state, &routing_id, &token, session = turn.session]() -> net::awaitable<std::shared_ptr<McpServer>> {
    if (!is_current(state->sessions, routing_id, session)) throw StaleSession{};
    co_return co_await start_mcp_server(*state, session->label, derive_session_keys(token));
  };
  try {
    turn.server = co_await turn.session->server.get_or_init(start);
  } catch (const StaleSession&) {
    turn.stale = true;
  } catch (...) {
    turn.failure = to_error(std::current_exception());
  }
  co_return turn;
}

}  // namespace

void copy_forward_headers(const http::fields& from, http::fields& to) {
  // The headers that the Connection header names belong to the connection
  // too.
  std::vector<std::string_view> named;
  for (const auto& f : boost::make_iterator_range(from.equal_range(http::field::connection)))
    for (auto token : http::token_list{f.value()}) named.push_back(token);
  auto is_named = [&](std::string_view name) {
    return std::any_of(named.begin(), named.end(), [&](std::string_view n) { return beast::iequals(n, name); });
  };
  for (const auto& f : from)
    if (!is_hop_by_hop(f.name_string()) && !is_named(f.name_string())) to.insert(f.name_string(), f.value());
}

GatewayResponse json_error(std::uint16_t status, std::string_view message) {
  return json_reply(status, nlohmann::json{{"error", message}});
}

GatewayResponse jsonrpc_error(std::string_view message) {
  return json_reply(503, nlohmann::json{{"jsonrpc", "2.0"},
                                        {"error", {{"code", -32000}, {"message", message}}},
                                        {"id", nullptr}});
}

net::awaitable<GatewayResponse> forward_to_mcp(HttpClient& http, const McpServer& server, IncomingRequest request) {
  // The incoming path (token included) stays here; the query goes as it is.
  std::string_view target = request.head.target();
  auto query = target.find('?');
  std::string path = query == std::string_view::npos ? "/mcp" : fmt::format("/mcp{}", target.substr(query));
  auto authority = fmt::format("127.0.0.1:{}", server.mcp_port);

  http::request_header<> head;
  head.method_string(request.head.method_string());
  head.target(path);
  head.version(11);
  copy_forward_headers(request.head, head);
  head.set(http::field::host, authority);

  // (Named arguments: g++ 12 mishandles temporaries inside co_await.)
  const std::string host = "127.0.0.1";
  auto upstream = co_await http.send(host, server.mcp_port, std::move(head), std::move(request.body));
  GatewayResponse r;
  r.head.result(upstream.head.result_int());
  copy_forward_headers(upstream.head, r.head);
  r.stream = std::move(upstream.body);
  r.stream_has_body = upstream.has_body;
  co_return r;
}

net::awaitable<GatewayResponse> handle_mcp(std::shared_ptr<GatewayState> state, std::string token,
                                           IncomingRequest request) {
  // Each request needs only the routing id; the key pairs are derived when
  // the session's server starts.
  std::string key;
  try {
    key = routing_id_for_token(state->sessions, token);
  } catch (const Error&) {
    co_return json_error(404, "unknown session");
  }

  // The session's server, started by the first request that gets the turn.
  // A start runs only for the session that the registry holds.
  SessionTurn turn;
  for (;;) {
    turn = co_await session_server(state, key, token);
    if (!turn.stale) break;
  }
  if (!turn.session) co_return json_error(503, "gateway busy");
  if (turn.failure) {
    remove_session_if_current(state->sessions, key, turn.session);
    co_return jsonrpc_error(turn.failure->chain());
  }
  SessionPtr session = std::move(turn.session);
  std::shared_ptr<McpServer> server = std::move(turn.server);

  // The host's browser, waited for a while if it is not there now.
  if (!server->slot.borrow()) {
    bool there = co_await wait_for_browser(server->slot, state->timings.host_wait);
    if (!there) co_return jsonrpc_error(kBrowserNotConnected);
  }

  session->last_activity = GatewaySession::Clock::now();

  std::optional<Error> forward_failure;
  bool client_fault = false;
  try {
    co_return co_await forward_to_mcp(state->http, *server, std::move(request));
  } catch (const ClientBodyError&) {
    client_fault = true;
  } catch (...) {
    forward_failure = to_error(std::current_exception());
  }
  if (client_fault) {
    // The client's body broke off or did not parse: the client's fault, and
    // the connection closes after the answer.
    GatewayResponse bad;
    bad.head.result(http::status::bad_request);
    co_return bad;
  }
  log::event(log::Level::Warn, log::kGateway, {{"session", session->label}}, "mcp upstream error: {}",
             forward_failure->chain());
  if (mcp_exited(*server)) remove_session_if_current(state->sessions, key, session);
  co_return json_error(502, "mcp upstream error");
}

}  // namespace qor
