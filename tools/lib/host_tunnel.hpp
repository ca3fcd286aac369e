// The host's relay connection: it joins "/v1/ch/{routing id}?role=host" on
// the relay, waits for the text message "ready", answers the client's Noise
// KK handshake as the responder, and then serves the tunnel's frames
// (host_streams.hpp) until the connection ends. A "ready" that arrives while
// a session runs means a new client has joined the channel: the session ends
// and a new handshake starts on the same connection.
//
// `run_host` keeps doing that, reconnecting whenever the connection ends,
// until it is cancelled or another host takes the channel over (close code
// 4001), which ends it with Error::replaced().
#pragma once

#include "host_backend.hpp"
#include "keys.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <string>

namespace qor::host {

struct HostConfig {
  std::string relay_url;   // base URL, e.g. "ws://127.0.0.1:8080"
  std::string routing_id;  // the channel
  StaticKeypair keys;      // the host's own static key pair
  Key32 client_pub{};      // the client's static public key
};

// Keep-alive ping interval on the relay connection.
inline constexpr std::chrono::seconds kPingInterval{20};
// How long the client may take to send its handshake message after "ready".
inline constexpr std::chrono::seconds kHandshakeDeadline{30};

// Serves the channel until cancelled; `on_connected` runs after each
// successful connection to the relay.
net::awaitable<void> run_host(const HostConfig& config, Backend& backend,
                              std::function<void()> on_connected = {});

}  // namespace qor::host
