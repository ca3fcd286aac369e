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

#include "buffer_pool.hpp"
#include "channel.hpp"
#include "frame.hpp"
#include "session_slot.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qor {

// One complete message of a stream, as the host sent it. A message that came
// in one frame is that frame's payload, still in the buffer it was read and
// decrypted into.
using StreamMessage = SharedBytes;
using StreamSender = Sender<StreamMessage>;

// Places in each stream channel and in the tunnel's frame channels.
inline constexpr std::size_t kStreamCapacity = 256;
inline constexpr std::size_t kFrameCapacity = 256;
// Bytes a stream channel may hold for a client that does not read: one
// message of the largest size (an empty queue takes a message of any size),
// so that the program's memory does not follow a stalled client up to 256
// of them. Beyond that the host's frames wait, as they do for a full queue.
inline constexpr std::size_t kStreamQueueBytes = kMaxMessage;

// A message being put together from several chunks. Each chunk is copied in
// as it arrives, so no receive buffer is held on to and what is kept is the
// payload so far plus at most one partly filled block, however many chunks
// it came in.
class Reassembly {
 public:
  std::size_t size() const noexcept { return size_; }
  // Blocks come from `pool` when there is one, so that large messages
  // reuse memory instead of faulting in fresh pages each time.
  void append(std::span<const std::uint8_t> chunk, BufferPool* pool = nullptr);
  // The whole message, ending with `last`, in a buffer of its exact size
  // (a block of `pool` when there is one); this then starts empty again.
  SharedBytes finish(std::span<const std::uint8_t> last, BufferPool* pool = nullptr);

 private:
  struct Block {
    std::shared_ptr<std::uint8_t[]> bytes;
    std::size_t capacity;
    std::size_t used;
  };
  std::vector<Block> blocks_;
  std::size_t size_ = 0;
};

// What both ends of a stream know of its queue: the bytes in it, and a
// wake-up for the dispatcher waiting for room, closed when the receiver goes.
struct StreamRoom {
  explicit StreamRoom(const boost::asio::any_io_executor& ex) : wake(ex, 1) {}
  std::size_t queued = 0;
  boost::asio::experimental::channel<void(boost::system::error_code)> wake;
};

// The receiving end of a stream: its messages in order, then nothing once
// the stream has ended. Taking a message makes room for the next ones.
class StreamReceiver {
 public:
  StreamReceiver() = default;
  StreamReceiver(Receiver<StreamMessage> rx, std::shared_ptr<StreamRoom> room)
      : rx_(std::move(rx)), room_(std::move(room)) {}
  StreamReceiver(StreamReceiver&&) noexcept = default;
  StreamReceiver& operator=(StreamReceiver&& o) noexcept;
  ~StreamReceiver() { close(); }

  explicit operator bool() const noexcept { return static_cast<bool>(rx_); }
  // The next message, or nothing once the stream has ended. Throws
  // operation_aborted when the wait is cancelled.
  boost::asio::awaitable<std::optional<StreamMessage>> recv();

 private:
  // Refuses further messages and wakes the dispatcher for good.
  void close();

  Receiver<StreamMessage> rx_;
  std::shared_ptr<StreamRoom> room_;
};

// A registered stream, as the dispatcher sees it. Its registration holds the
// whole state of the stream on this side, so whatever ends the stream (a
// local close, a host Close, the session's end) drops its half-received
// message with it.
struct OpenStream {
  StreamSender tx;
  std::shared_ptr<StreamRoom> room;
  // The message still coming. Dispatcher only.
  Reassembly partial;
};
using OpenStreamPtr = std::shared_ptr<OpenStream>;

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
  // Open streams: id -> the stream's registration.
  std::unordered_map<std::uint32_t, OpenStreamPtr> streams;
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
  // The registration of `id`, or null.
  OpenStreamPtr find_stream(std::uint32_t id);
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
