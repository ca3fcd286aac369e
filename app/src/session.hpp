// The peer session: what the rest of the program sees of a live tunnel.
//
// The tunnel task publishes the current `PeerSession` (or none) through a
// `SessionSlot`; the CDP endpoint takes it from there, opens streams on it and
// bridges each stream's channel to a local WebSocket client.
//
//     auto session = slot.borrow();                 // current value, no wait
//     if (!session) { ... "vm not connected" ... }
//     auto [id, rx] = co_await open_stream(session);
//     while (auto msg = co_await rx.recv()) { ... }  // ends when the stream goes
//     bool tunnel_down = session->closed.load();
#pragma once

#include "channel.hpp"
#include "frame.hpp"
#include "keys.hpp"
#include "noise.hpp"
#include "store.hpp"
#include "tunnel.hpp"
#include "ws.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qor {

// One complete message of a stream, as the host sent it.
using StreamMessage = std::vector<std::uint8_t>;
using StreamSender = Sender<StreamMessage>;
using StreamReceiver = Receiver<StreamMessage>;

// Places in each stream channel and in the tunnel's frame channels.
inline constexpr std::size_t kStreamCapacity = 256;
inline constexpr std::size_t kFrameCapacity = 256;
// Largest message the session reassembles from the host (64 MiB, inclusive).
inline constexpr std::size_t kMaxMessage = 64u * 1024 * 1024;

// The shared state of one live peer session. It outlives its connection:
// when a newer Hello replaces it or the connection ends, `closed` is set and
// then `streams` emptied, so every stream channel ends.
struct PeerSession {
  PeerSession(std::string version, Sender<EncodedFrame> tx)
      : version_json(std::move(version)), frame_tx(std::move(tx)) {}
  PeerSession(const PeerSession&) = delete;
  PeerSession& operator=(const PeerSession&) = delete;

  // The host browser's version document (the Hello payload as text).
  const std::string version_json;
  // Into the tunnel writer; refuses frames once the connection is gone.
  const Sender<EncodedFrame> frame_tx;
  // Open streams: id -> sending end of the stream channel. Hold the mutex
  // only for a map operation, never across a wait.
  std::mutex streams_mutex;
  std::unordered_map<std::uint32_t, StreamSender> streams;
  // The next stream id to hand out: 1, 3, 5, ...
  std::atomic<std::uint32_t> next_stream_id{1};
  // Set once the session has been replaced or its connection has ended.
  std::atomic<bool> closed{false};

  // True while `id` is registered.
  bool has_stream(std::uint32_t id);
  // Sets `closed`, then drops every stream sender.
  void close();
};

using PeerSessionPtr = std::shared_ptr<PeerSession>;

namespace detail {
struct SlotState;
}

// Sending end of a SessionSlot. Only the tunnel task writes; share it as
// std::shared_ptr<SlotSender>. When it is destroyed the slot is closed and
// every waiting reader wakes.
class SlotSender {
 public:
  explicit SlotSender(std::shared_ptr<detail::SlotState> s);
  SlotSender(const SlotSender&) = delete;
  SlotSender& operator=(const SlotSender&) = delete;
  ~SlotSender();

  // Replaces the value, wakes every waiting reader (also when none replaces
  // none) and returns the previous value.
  PeerSessionPtr replace(PeerSessionPtr v) const;
  // The current value.
  PeerSessionPtr borrow() const;

 private:
  std::shared_ptr<detail::SlotState> s_;
};

// Receiving end of a SessionSlot. Copy it freely: every copy sees every write.
// A single copy must not be waited on by two coroutines at once.
class SlotReceiver {
 public:
  SlotReceiver() = default;
  explicit SlotReceiver(std::shared_ptr<detail::SlotState> s);
  SlotReceiver(const SlotReceiver& o);
  SlotReceiver& operator=(const SlotReceiver& o);
  SlotReceiver(SlotReceiver&&) noexcept;
  SlotReceiver& operator=(SlotReceiver&&) noexcept;
  ~SlotReceiver();

  // The current value, without waiting.
  PeerSessionPtr borrow() const;
  // Waits for a write this receiver has not yet seen (returns at once when
  // one happened since the last call or since the receiver was made); false
  // once the sending end is gone and no unseen write remains.
  boost::asio::awaitable<bool> changed();
  // Waits until the slot holds a session, looking at once and after every
  // write; null when the sending end is gone first.
  boost::asio::awaitable<PeerSessionPtr> wait_for_session();

 private:
  using Wakeup = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  void attach();
  void detach();

  std::shared_ptr<detail::SlotState> s_;
  std::shared_ptr<Wakeup> wake_;
  std::uint64_t seen_ = 0;
};

// A new, empty slot: one shared sending end and a first receiver.
std::pair<std::shared_ptr<SlotSender>, SlotReceiver> make_session_slot(
    const boost::asio::any_io_executor& ex);

// Registers a new stream on `session` and sends its Open frame. Returns the
// id and the receiving end of the stream channel; throws when the tunnel no
// longer takes frames.
boost::asio::awaitable<std::pair<std::uint32_t, StreamReceiver>> open_stream(PeerSessionPtr session);

// Unregisters stream `id` and, if it was registered, tells the host with a
// Close frame (a refused frame is ignored).
boost::asio::awaitable<void> close_stream(PeerSessionPtr session, std::uint32_t id);

// The receiving half of a session inside the tunnel task: reassembles the
// host's messages, delivers them to the stream channels, drops streams the
// host closes and publishes a new PeerSession in the slot on every Hello.
// Returns once `inbound` has ended.
boost::asio::awaitable<void> dispatch_frames(std::string peer, Receiver<Frame> inbound,
                                             Sender<EncodedFrame> frame_tx,
                                             std::shared_ptr<SlotSender> slot_tx);

// ---- The tunnel task ----

// What a tunnel task is given. It always takes the Noise initiator role.
struct TunnelTarget {
  Peer peer;                           // name for logs; relay_url, routing_id, peer_pub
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
