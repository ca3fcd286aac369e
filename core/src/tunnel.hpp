// The three stages of one tunnel connection on a connected relay stream:
//
//     co_await wait_ready(stream);                                 // "ready"
//     auto [tx, rx] = co_await establish(stream, own_priv, peer_pub);  // Noise KK
//     co_await run_tunnel(std::move(stream), tx, rx, outgoing_rx, inbound_tx);
//
// None of them retries: every error ends the connection and the caller
// decides whether to connect again.
#pragma once

#include "channel.hpp"
#include "frame.hpp"
#include "keys.hpp"
#include "noise.hpp"
#include "ws.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <utility>

namespace qor {

// The tunnel's timers. The defaults are the product's values; only tests
// shorten them.
struct TunnelTimings {
  // Keep-alive: a Ping this long after a stage starts, then at this period.
  std::chrono::milliseconds ping{std::chrono::seconds(20)};
  // A stage that receives nothing at all for this long fails.
  std::chrono::milliseconds idle{std::chrono::seconds(60)};
  // The Noise handshake must finish within this.
  std::chrono::milliseconds handshake{std::chrono::seconds(30)};
};

// Waits for the relay's text message "ready" (exactly those five bytes),
// pinging and ignoring everything else. Throws relay_end_error's error when
// the stream ends, "relay connection idle for {}s" when the relay falls
// silent, and a failed Ping's error unchanged.
boost::asio::awaitable<void> wait_ready(RelayStream& stream, TunnelTimings timings = {});

// Runs the Noise KK handshake as initiator under the handshake deadline
// ("handshake timed out"). A failure other than SessionRejected or Replaced
// is logged as a hint that the host may not know this device's key.
boost::asio::awaitable<std::pair<NoiseSender, NoiseReceiver>> establish(
    RelayStream& stream, const Key32& own_private, const Key32& peer_public,
    TunnelTimings timings = {});

// Carries frames both ways until the connection fails: encrypts each frame
// of `outgoing` into one binary message (pinging on the keep-alive period),
// and decrypts, decodes and hands on every binary message to `inbound`,
// waiting for room. Throws the error that ended the connection; returns only
// when `inbound`'s receiver is gone.
boost::asio::awaitable<void> run_tunnel(RelayStream stream, NoiseSender sender, NoiseReceiver receiver,
                                        Receiver<EncodedFrame> outgoing, Sender<Frame> inbound,
                                        TunnelTimings timings = {});

}  // namespace qor
