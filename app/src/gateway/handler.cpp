#include "gateway/handler.hpp"

#include "error.hpp"
#include "gateway/mcp_server.hpp"
#include "gateway/reaper.hpp"
#include "tokens.hpp"
#include "log.hpp"
#include "race.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <optional>

namespace qor {

namespace net = boost::asio;
namespace http = boost::beast::http;

namespace {

// Headers that belong to one connection, not to the message.
constexpr std::array<std::string_view, 10> kHopByHop = {
    "te",      "host",          "origin",           "trailer",           "upgrade",
    "connection", "keep-alive", "proxy-connection", "transfer-encoding", "proxy-authorization"};

bool is_hop_by_hop(std::string_view name) {
  for (auto h : kHopByHop) {
    if (h.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < h.size() && same; ++i) {
      char c = name[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == h[i];
    }
    if (same) return true;
  }
  return false;
}

GatewayResponse json_reply(std::uint16_t status, const nlohmann::json& body) {
  GatewayResponse r;
  r.head.result(status);
  r.head.set(http::field::content_type, "application/json");
  // Compact, keys in ascending order (nlohmann keeps objects sorted).
  r.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return r;
}

// The registry's session for `routing_id`, created when there is none;
// null when the registry is full.
SessionPtr lookup_or_create(SessionRegistry& registry, const std::string& routing_id) {
  std::lock_guard lock(registry.mutex);
  auto it = registry.sessions.find(routing_id);
  if (it != registry.sessions.end()) return it->second;
  if (registry.sessions.size() >= MAX_SESSIONS) return nullptr;
  auto session = std::make_shared<GatewaySession>(session_label(routing_id));
  registry.sessions.emplace(routing_id, session);
  return session;
}

}  // namespace

void copy_forward_headers(const http::fields& from, http::fields& to) {
  for (const auto& f : from)
    if (!is_hop_by_hop(f.name_string())) to.insert(f.name_string(), f.value());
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
    key = session_routing_id(token);
  } catch (const Error&) {
    co_return json_error(404, "unknown session");
  }

  SessionPtr session = lookup_or_create(state->sessions, key);
  if (!session) co_return json_error(503, "gateway busy");

  // The session's server, started by the first request that gets the turn.
  std::shared_ptr<McpServer> server;
  std::optional<Error> start_failure;
  try {
    auto start = [&]() { return start_mcp_server(*state, session->label, derive_session_keys(token)); };
    server = co_await session->server.get_or_init(start);
  } catch (...) {
    start_failure = to_error(std::current_exception());
  }
  if (start_failure) {
    remove_session_if_current(state->sessions, key, session);
    co_return jsonrpc_error(start_failure->chain());
  }

  // The host's browser, waited for a while if it is not there now.
  if (!server->slot.borrow()) {
    SlotReceiver waiting = server->slot;
    auto got = co_await race(waiting.wait_for_session(), sleep_for(state->timings.host_wait));
    if (got.index() == 1 || !std::get<0>(got)) co_return jsonrpc_error(kBrowserNotConnected);
  }

  {
    auto now = GatewaySession::Clock::now();
    std::lock_guard lock(session->last_activity_mutex);
    session->last_activity = now;
  }

  std::optional<Error> forward_failure;
  try {
    co_return co_await forward_to_mcp(state->http, *server, std::move(request));
  } catch (...) {
    forward_failure = to_error(std::current_exception());
  }
  log::event(log::Level::Warn, log::kGateway, {{"session", session->label}}, "mcp upstream error: {}",
             forward_failure->chain());
  if (mcp_exited(*server)) remove_session_if_current(state->sessions, key, session);
  co_return json_error(502, "mcp upstream error");
}

}  // namespace qor
