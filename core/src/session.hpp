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
//     bool tunnel_down = session->closed;
//
// A session is used on the one thread of the event loop.
#pragma once

#include "channel.hpp"
#include "frame.hpp"
#include "session_slot.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

namespace qor {

// One complete message of a stream, as the host sent it. A message that came
// in one frame is that frame's payload, still in the buffer it was read and
// decrypted into.
using StreamMessage = SharedBytes;
using StreamSender = Sender<StreamMessage>;
using StreamReceiver = Receiver<StreamMessage>;

// Places in each stream channel and in the tunnel's frame channels.
inline constexpr std::size_t kStreamCapacity = 256;
inline constexpr std::size_t kFrameCapacity = 256;

// The shared state of one live peer session. It outlives its connection:
// when a newer Hello replaces it or the connection ends, `closed` is set and
// then `streams` emptied, so every stream channel ends.
class BufferPool;

struct PeerSession {
  PeerSession(std::string version, Sender<EncodedFrame> tx)
      : version_json(std::move(version)), frame_tx(std::move(tx)) {}
  PeerSession(const PeerSession&) = delete;
  PeerSession& operator=(const PeerSession&) = delete;

  // The host browser's version document (the Hello payload as text).
  const std::string version_json;
  // Into the tunnel writer; refuses frames once the connection is gone.
  const Sender<EncodedFrame> frame_tx;
  // Open streams: id -> sending end of the stream channel.
  std::unordered_map<std::uint32_t, StreamSender> streams;
  // The next stream id to hand out: 1, 3, 5, ...
  std::uint32_t next_stream_id = 1;
  // Set once the session has been replaced or its connection has ended.
  bool closed = false;
  // Where large messages of this session are kept, both ways: a block one
  // direction has delivered serves the other's next message. Null where a
  // session was made without a tunnel.
  std::shared_ptr<BufferPool> buffers;

  // True while `id` is registered.
  bool has_stream(std::uint32_t id);
  // Sets `closed`, then drops every stream sender.
  void close();
};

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

}  // namespace qor
