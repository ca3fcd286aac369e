// Requests to "/mcp/{token}": the token names a session; the first request
// of a session starts its MCP server, and every request is then relayed to
// that server and its response back, both bodies streamed. Failures become
// short JSON replies:
//
//     invalid token          404 {"error":"unknown session"}
//     registry full          503 {"error":"gateway busy"}
//     start failed           503 JSON-RPC error with the start's error (also
//                            for every request that waited on that start)
//     browser not connected  503 JSON-RPC error "qor: browser not connected (...)"
//     client's body broken   400, empty body
//     forwarding failed      502 {"error":"mcp upstream error"}
#pragma once

#include "gateway/http_client.hpp"
#include "gateway/state.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace qor {


// An incoming request: its head (method, target with the query, version,
// headers) and its body, not yet read.
struct IncomingRequest {
  boost::beast::http::request_header<> head;
  RequestBody body;
};

// A reply: its head, and either a body of our own or the MCP server's body,
// streamed through as it arrives.
struct GatewayResponse {
  boost::beast::http::response_header<> head;
  std::string body;
  std::unique_ptr<ResponseBody> stream;
  bool stream_has_body = false;
};

// Serves one request of the session named by `token`. Never fails: every
// error becomes one of the replies above. The session is held only until
// the response head is handed back; a streamed body does not hold it.
boost::asio::awaitable<GatewayResponse> handle_mcp(std::shared_ptr<GatewayState> state, std::string token,
                                                   IncomingRequest request);

// Relays `request` to the session's MCP server as "/mcp" plus the query and
// returns its response head with the body to stream. Throws Error before a
// response head.
boost::asio::awaitable<GatewayResponse> forward_to_mcp(HttpClient& http, const McpServer& server,
                                                       IncomingRequest request);

// Appends to `to`, in order, every header of `from` that is not hop-by-hop
// (te, host, origin, trailer, upgrade, connection, keep-alive,
// proxy-connection, transfer-encoding, proxy-authorization, and any that
// `from`'s Connection headers name); repeated headers keep every value.
void copy_forward_headers(const boost::beast::http::fields& from, boost::beast::http::fields& to);

// `status` with {"error":message} (application/json).
GatewayResponse json_error(std::uint16_t status, std::string_view message);
// 503 with {"error":{"code":-32000,"message":message},"id":null,"jsonrpc":"2.0"}.
GatewayResponse jsonrpc_error(std::string_view message);

}  // namespace qor
