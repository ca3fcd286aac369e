// The tunnel: the three stages of one connection on a connected relay
// stream, and the tunnel task that runs them again and again.
//
//     co_await wait_ready(stream);                                 // "ready"
//     auto [tx, rx] = co_await establish(stream, own_priv, peer_pub);  // Noise KK
//     co_await run_tunnel(std::move(stream), tx, rx, outgoing_rx, inbound_tx);
//
// None of the stages retries: every error ends the connection, and the
// tunnel task (`run_peer`) decides whether to connect again.
#pragma once

#include "channel.hpp"
#include "frame.hpp"
#include "keys.hpp"
#include "noise.hpp"
#include "session.hpp"
#include "store_json.hpp"
#include "ws.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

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
  // Connecting to the relay (resolve, TCP, CONNECT, TLS, upgrade) must
  // finish within this.
  std::chrono::milliseconds connect{kRelayConnectDeadline};
};

// Waits for the relay's text message "ready" (exactly those five bytes),
// pinging and ignoring everything else. Throws relay_end_error's error when
// the stream ends, "relay connection idle for {}s" when the relay falls
// silent, and a failed Ping's error unchanged.
boost::asio::awaitable<void> wait_ready(RelayStream& stream, TunnelTimings timings = {});

// The tunnel's handshake as the initiator over a relay stream: sends message
// 1 (48 bytes) with `send_binary`, reads message 2 with `recv_binary` and
// splits. Send and receive errors pass unchanged (a close while waiting is
// "connection closed: {}"); a message 2 that does not verify throws
// SessionRejected. No deadline of its own: the caller races it.
boost::asio::awaitable<std::pair<NoiseSender, NoiseReceiver>> noise_handshake(RelayStream& stream,
                                                                              const Key32& local_private,
                                                                              const Key32& remote_public);

// Runs the Noise KK handshake as initiator under the handshake deadline
// ("handshake timed out"). A failure other than SessionRejected or Replaced
// is logged as a hint that the host may not know this device's key.
boost::asio::awaitable<std::pair<NoiseSender, NoiseReceiver>> establish(
    RelayStream& stream, const Key32& own_private, const Key32& peer_public,
    TunnelTimings timings = {});

// Carries frames both ways until the connection fails: encrypts each frame
// of `outgoing` into one binary message (pinging on the keep-alive period),
// and decrypts, decodes and hands on every binary message to `inbound`,
// waiting for room. A second "ready" from the relay ends it too ("vm rejoined
// the relay channel"): the host has started over and this session is gone.
// Throws the error that ended the connection; returns only when `inbound`'s
// receiver is gone.
boost::asio::awaitable<void> run_tunnel(RelayStream stream, NoiseSender sender, NoiseReceiver receiver,
                                        Receiver<EncodedFrame> outgoing, Sender<Frame> inbound,
                                        TunnelTimings timings = {});

// ---- The tunnel task ----

// The host's static public key as a tunnel task is given it: the key, or
// why the text it was stored as is none. A stored key that does not decode
// fails every connection attempt (before any traffic), as a bad relay URL
// does, so the task keeps running and logging rather than its owner failing.
using PeerKey = std::variant<Key32, Error>;

// A stored peer's key: decoded, or "peer {name}: bad peer_pub" over the
// decoding error.
PeerKey peer_key_of(const Peer& peer);

// What a tunnel task is given. It always takes the Noise initiator role.
struct TunnelTarget {
  std::string name;                    // the peer's name, for logs and messages
  std::string relay_url;               // the relay's base URL
  std::string routing_id;              // the relay channel
  PeerKey peer_key;                    // the host's static public key
  std::optional<Url> proxy;            // HTTP CONNECT proxy for the relay, if any
  std::shared_ptr<SlotSender> slot_tx; // where sessions are published (only writer)
  StaticKeypair keys;                  // own static key pair; the private half is used
};

// The tunnel task's timers and its source of randomness. The defaults are
// the product's; tests shorten the timers and fix the randomness.
struct PeerTimings {
  TunnelTimings tunnel;
  std::chrono::milliseconds backoff_start{500};
  std::chrono::milliseconds backoff_max{std::chrono::seconds(30)};
  // An attempt that lasted this long from its start resets the backoff.
  std::chrono::milliseconds reset_after{std::chrono::seconds(60)};
  // How long the close sent after a failed wait for "ready" or handshake
  // may wait for the relay's acknowledgement.
  std::chrono::milliseconds close_wait{std::chrono::seconds(5)};
  // A uniform fraction in [0, 1) for the jitter factor 0.8 + 0.4 * u; a
  // per-thread generator seeded by the operating system when empty.
  std::function<double()> random;
};

// Keeps one peer reachable: connects, waits for "ready", handshakes, serves
// the session, cleans up (the slot emptied, the old session closed) and
// reconnects with jittered exponential backoff, for ever. Ends only with
// Error::fatal(5, ...) when another client takes over the relay channel.
// Aborting the task skips the clean-up.
boost::asio::awaitable<void> run_peer(TunnelTarget target, PeerTimings timings = {});

// One connection attempt (awaited directly: the references must outlive it);
// `started` is set when it begins. Returns when the
// session dispatcher ended first, throws whatever ended the attempt.
boost::asio::awaitable<void> connect_and_serve(const TunnelTarget& target, const PeerTimings& timings,
                                               std::chrono::steady_clock::time_point& started);

// Runs the tunnel and the session dispatcher side by side on one
// established connection until either ends.
boost::asio::awaitable<void> serve_session(const TunnelTarget& target, RelayStream stream,
                                           NoiseSender sender, NoiseReceiver receiver,
                                           const TunnelTimings& timings);

}  // namespace qor
