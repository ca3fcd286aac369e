// Connecting to the relay: TCP (directly or through an HTTP CONNECT proxy),
// TLS with the process's trust anchors for "wss", then the WebSocket upgrade.
//
//     auto url = relay_ws_url(peer.relay_url, fmt::format("/v1/ch/{}?role=client", id));
//     auto proxy = resolve_proxy(option);
//     RelayStream stream = co_await with_context("connect relay", connect_relay(url, proxy));
#pragma once

#include "error.hpp"
#include "relay_stream.hpp"
#include "relay_url.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace qor {

// How long connecting may take, all steps together, unless the caller says
// otherwise: a relay or proxy that accepts the connection and then falls
// silent must not hold the caller for ever.
inline constexpr std::chrono::seconds kRelayConnectDeadline{30};

// Opens the WebSocket connection to `url` ("ws" or "wss"), through the HTTP
// CONNECT proxy `proxy` when given. Throws Error; callers add "connect relay".
// Resolving, connecting, the CONNECT exchange, TLS and the upgrade together
// must finish within `deadline`, else "timed out after {}s".
boost::asio::awaitable<RelayStream> connect_relay(
    const Url& url, const std::optional<Url>& proxy,
    std::chrono::steady_clock::duration deadline = kRelayConnectDeadline);

// The process-wide TLS client configuration, built at the first call (trust
// anchors from OpenSSL's default verify paths, or SSL_CERT_FILE/SSL_CERT_DIR
// when set), then shared read-only.
std::shared_ptr<boost::asio::ssl::context> tls_client_config();

// The status code of an HTTP reply head; Error "malformed HTTP response".
std::uint16_t connect_status(std::string_view head);

// The error for a failed WebSocket handshake: "relay refused connection:
// HTTP {status} {reason}" when the relay answered with a status other than
// 101 (`status` 0 when it did not), else the client's own error.
Error relay_refused(const boost::system::error_code& ec, unsigned status);

}  // namespace qor
