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
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/channel.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qor {

// Places in each stream channel and in the tunnel's frame channels.
inline constexpr std::size_t kStreamCapacity = 256;
inline constexpr std::size_t kFrameCapacity = 256;
// Memory the host's messages for one client may hold until that client has
// taken them: queued, in its bridge's hands and being written to it. Counted
// by the blocks the messages keep alive, not their lengths, and no more than
// one message of the largest size (an empty budget takes a message of any
// size), so that the program's memory does not follow a stalled client.
// Beyond that the host's frames wait, as they do for a full queue.
inline constexpr std::size_t kStreamQueueBytes = kMaxMessage;
// Memory the unfinished host messages of one session may hold in all, over
// all its streams: a chunk that would take them past this is refused as a
// message over kMaxMessage is. Four messages of the largest size.
inline constexpr std::size_t kUnfinishedBytes = 4 * kMaxMessage;

// What both ends of a stream know of its queue: the bytes counted against
// it, a wake-up for the dispatcher waiting for room (closed when the receiver
// goes), and why the session gave the stream up, when it did.
struct StreamRoom {
  explicit StreamRoom(const boost::asio::any_io_executor& ex) : wake(ex, 1) {}
  std::size_t queued = 0;
  boost::asio::experimental::channel<void(boost::system::error_code)> wake;
  // Set when a host message was refused for its size: the reason to give
  // the client. Empty otherwise.
  std::string_view refusal;
};

// One complete message of a stream, as the host sent it. A message that came
// in one frame is that frame's payload, still in the buffer it was read and
// decrypted into. From its delivery until it is destroyed (written to the
// client, or dropped) it counts against its stream's queue budget.
class StreamMessage : public SharedBytes {
 public:
  StreamMessage() = default;
  StreamMessage(SharedBytes bytes) noexcept : SharedBytes(std::move(bytes)) {}
  StreamMessage(StreamMessage&& o) noexcept
      : SharedBytes(std::move(o)), room_(std::move(o.room_)), counted_(std::exchange(o.counted_, 0)) {}
  StreamMessage& operator=(StreamMessage&& o) noexcept;
  StreamMessage(const StreamMessage&) = delete;
  StreamMessage& operator=(const StreamMessage&) = delete;
  ~StreamMessage() { uncount(); }

  // Counts the message's block against `room` until it is destroyed.
  void count_in(std::shared_ptr<StreamRoom> room);

 private:
  // Gives the counted bytes back and wakes the dispatcher.
  void uncount() noexcept;

  std::shared_ptr<StreamRoom> room_;
  std::size_t counted_ = 0;
};
using StreamSender = Sender<StreamMessage>;

// A message being put together from several chunks. Each chunk is copied in
// as it arrives, so no receive buffer is held on to and what is kept is the
// payload so far plus at most one partly filled block, however many chunks
// it came in. The blocks it holds are added to a count shared by the
// session's streams (when given one) for as long as it holds them.
class Reassembly {
 public:
  explicit Reassembly(std::shared_ptr<std::size_t> held = {}) : held_(std::move(held)) {}
  Reassembly(const Reassembly&) = delete;
  Reassembly& operator=(const Reassembly&) = delete;
  ~Reassembly() { clear(); }

  std::size_t size() const noexcept { return size_; }
  // Bytes of the blocks held.
  std::size_t pinned() const noexcept { return pinned_; }
  // Bytes the blocks held can still take without another one.
  std::size_t room() const noexcept { return blocks_.empty() ? 0 : blocks_.back().capacity - blocks_.back().used; }
  // Blocks come from `pool` when there is one, so that large messages
  // reuse memory instead of faulting in fresh pages each time.
  void append(std::span<const std::uint8_t> chunk, BufferPool* pool = nullptr);
  // The whole message, ending with `last`, in a buffer of its exact size
  // (a block of `pool` when there is one); this then starts empty again.
  SharedBytes finish(std::span<const std::uint8_t> last, BufferPool* pool = nullptr);
  // Drops what has come so far.
  void clear() noexcept;

 private:
  struct Block {
    std::shared_ptr<std::uint8_t[]> bytes;
    std::size_t capacity;
    std::size_t used;
  };
  std::vector<Block> blocks_;
  std::size_t size_ = 0;
  std::size_t pinned_ = 0;
  std::shared_ptr<std::size_t> held_;
};

// The receiving end of a stream: its messages in order, then nothing once
// the stream has ended. Releasing a message makes room for the next ones.
// When it goes while its stream is still registered, the stream is dropped
// and the host told with a Close frame: nobody reads it any more.
class StreamReceiver {
 public:
  StreamReceiver() = default;
  StreamReceiver(Receiver<StreamMessage> rx, std::shared_ptr<StreamRoom> room,
                 std::weak_ptr<PeerSession> session = {}, std::uint32_t id = 0)
      : rx_(std::move(rx)), room_(std::move(room)), session_(std::move(session)), id_(id) {}
  StreamReceiver(StreamReceiver&&) noexcept = default;
  StreamReceiver& operator=(StreamReceiver&& o) noexcept;
  ~StreamReceiver() { close(); }

  explicit operator bool() const noexcept { return static_cast<bool>(rx_); }
  // The next message, or nothing once the stream has ended. Throws
  // operation_aborted when the wait is cancelled.
  boost::asio::awaitable<std::optional<StreamMessage>> recv();
  // Why the session gave the stream up, once it has ended: the reason for
  // the client when a host message was refused for its size, else empty.
  std::string_view refusal() const noexcept { return room_ ? room_->refusal : std::string_view{}; }

 private:
  // Refuses further messages, wakes the dispatcher for good and drops the
  // stream if it is still registered.
  void close() noexcept;

  Receiver<StreamMessage> rx_;
  std::shared_ptr<StreamRoom> room_;
  std::weak_ptr<PeerSession> session_;
  std::uint32_t id_ = 0;
};

// A registered stream, as the dispatcher sees it. Its registration holds the
// whole state of the stream on this side, so whatever ends the stream (a
// local close, a host Close, the session's end) drops its half-received
// message with it.
struct OpenStream {
  explicit OpenStream(std::shared_ptr<std::size_t> unfinished = {}) : partial(std::move(unfinished)) {}
  StreamSender tx;
  std::shared_ptr<StreamRoom> room;
  // The message still coming. Dispatcher only.
  Reassembly partial;
};
using OpenStreamPtr = std::shared_ptr<OpenStream>;

// The shared state of one live peer session. It outlives its connection:
// when a newer Hello replaces it or the connection ends, `closed` is set and
// then `streams` emptied, so every stream channel ends. Nothing of a closed
// session goes to the host any more: its frames share the connection's
// channel with those of the session that replaced it, whose stream ids start
// again at 1.
struct PeerSession : std::enable_shared_from_this<PeerSession> {
  PeerSession(std::string version, Sender<EncodedFrame> tx)
      : version_json(std::move(version)), frame_tx(std::move(tx)) {}
  PeerSession(const PeerSession&) = delete;
  PeerSession& operator=(const PeerSession&) = delete;

  // The host browser's version document (the Hello payload as text).
  const std::string version_json;
  // Into the tunnel writer; refuses frames once the connection is gone.
  // Send through send_frame, which also stops once the session is closed.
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
  // Bytes the unfinished host messages of this session's streams hold.
  const std::shared_ptr<std::size_t> unfinished = std::make_shared<std::size_t>(0);

  // True while `id` is registered.
  bool has_stream(std::uint32_t id);
  // The registration of `id`, or null.
  OpenStreamPtr find_stream(std::uint32_t id);
  // Sets `closed`, stops every send of the session still waiting for room
  // (none of them goes out), then drops every stream sender.
  void close();
  // Queues `frame` for the host, waiting for room, unless the session is
  // closed before it is in. False when the session is closed or the tunnel
  // no longer takes frames. Throws operation_aborted when the task is
  // cancelled.
  boost::asio::awaitable<bool> send_frame(EncodedFrame frame);
  // Unregisters stream `id` and, if it was registered, tells the host with a
  // Close frame without waiting for it to go out (it goes once the tunnel
  // has room, unless the session is closed first). For paths that cannot
  // wait; close_stream is the same for those that can.
  void drop_stream(std::uint32_t id);

 private:
  // Sends waiting for room, stopped by close().
  std::vector<boost::asio::cancellation_signal*> waiting_;
};

// Registers a new stream on `session` and sends its Open frame. Returns the
// id and the receiving end of the stream channel; throws when the tunnel no
// longer takes frames.
boost::asio::awaitable<std::pair<std::uint32_t, StreamReceiver>> open_stream(PeerSessionPtr session);

// Unregisters stream `id` and, if it was registered, tells the host with a
// Close frame, waiting for room (a refused frame is ignored).
boost::asio::awaitable<void> close_stream(PeerSessionPtr session, std::uint32_t id);

// The receiving half of a session inside the tunnel task: reassembles the
// host's messages, delivers them to the stream channels, drops streams the
// host closes and publishes a new PeerSession in the slot on every Hello.
// Returns once `inbound` has ended.
boost::asio::awaitable<void> dispatch_frames(std::string peer, Receiver<Frame> inbound,
                                             Sender<EncodedFrame> frame_tx,
                                             std::shared_ptr<SlotSender> slot_tx);

}  // namespace qor
