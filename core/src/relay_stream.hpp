// The relay connection: one WebSocket client connection to a relay channel,
// as `connect_relay` (relay_connect.hpp) returns it.
//
// Reading. `recv()` (on the stream or its receiving half) returns the next
// RelayItem, whatever its kind:
//   - Text / Binary: a whole message, bytes in `data` (`text()` views them);
//     the bytes are the buffer the message was read into, shared, not copied;
//   - Ping / Pong: a control message from the relay (pings are answered by
//     the connection itself; the item is only news that something arrived,
//     e.g. for an idle timer);
//   - Close: the relay's close message, its frame (code and reason) in
//     `close` when it had one (the connection acknowledges the close);
//   - End: the connection ended without a close message;
//   - Error: the connection failed (`error`, the WebSocket client's error,
//     e.g. a message over 70000 bytes).
// Close, End and Error end the stream: every later `recv()` returns End.
// `relay_end_error(item)` (msg.hpp) turns such an item into the error to end
// with; `recv_binary` (msg.hpp) skips everything but binary messages.
//
// `recv()` may be abandoned, e.g. as the loser of a race against a timer: an
// item it has not returned stays for the next call. The connection reads ahead at
// most one message, so a consumer that does not read holds up the relay (and
// the answers to its pings). Of the pings and pongs that arrive while an
// item is still waiting to be taken, one of each kind is kept: they only tell
// that something arrived.
//
// Writing. The sending half sends binary, ping and close messages, each
// written in full before the call returns, straight from the calling
// coroutine. Several coroutines may send at once: their messages go out one
// after another, each whole.
//
// Halves. `std::move(stream).split()` gives a RelaySender and a RelayReceiver
// that one coroutine each may use at the same time. A stream and everything
// that uses it run on one thread (the program's event loop); the connection
// has no strand or lock of its own. Releasing the stream, or both halves,
// closes the connection.
#pragma once

#include "shared_bytes.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace qor {

// Largest message and frame accepted from the relay.
inline constexpr std::size_t kRelayMessageLimit = 70000;

// A close message's frame.
struct CloseFrame {
  std::uint16_t code = 0;
  std::string reason;
};

// One item read from a relay stream (see the top of this file).
struct RelayItem {
  enum class Kind { Text, Binary, Ping, Pong, Close, End, Error };
  Kind kind = Kind::End;
  SharedBytes data;                  // Text, Binary: the message; Ping, Pong: the payload
  std::optional<CloseFrame> close;   // Close: the frame, when the message had one
  boost::system::error_code error;   // Error: the WebSocket client's error

  std::string_view text() const {
    return {reinterpret_cast<const char*>(data.data()), data.size()};
  }
  // Close, End or Error: nothing more will arrive.
  bool ends_stream() const { return kind == Kind::Close || kind == Kind::End || kind == Kind::Error; }
};

namespace detail {
struct RelayConnection;
struct RelayOwner;
}  // namespace detail

// The sending half of a relay stream. Throws the WebSocket client's error.
class RelaySender {
 public:
  RelaySender() = default;
  explicit RelaySender(std::shared_ptr<detail::RelayOwner> owner) : owner_(std::move(owner)) {}
  RelaySender(RelaySender&&) noexcept = default;
  RelaySender& operator=(RelaySender&&) noexcept = default;

  // One binary message. `bytes` must stay valid until the call returns.
  boost::asio::awaitable<void> send_binary(std::span<const std::uint8_t> bytes);
  // A ping with an empty payload.
  boost::asio::awaitable<void> send_ping();
  // A close message with this frame.
  boost::asio::awaitable<void> send_close(std::uint16_t code, std::string_view reason = {});

 private:
  std::shared_ptr<detail::RelayOwner> owner_;
};

// The receiving half of a relay stream.
class RelayReceiver {
 public:
  RelayReceiver() = default;
  explicit RelayReceiver(std::shared_ptr<detail::RelayOwner> owner) : owner_(std::move(owner)) {}
  RelayReceiver(RelayReceiver&&) noexcept = default;
  RelayReceiver& operator=(RelayReceiver&&) noexcept = default;

  // The next item; never throws for the connection's own failures (they are
  // Error items). Throws operation_aborted when the wait is cancelled.
  boost::asio::awaitable<RelayItem> recv();

 private:
  std::shared_ptr<detail::RelayOwner> owner_;
  bool ended_ = false;
};

// One WebSocket client connection to a relay channel.
class RelayStream {
 public:
  RelayStream() = default;
  RelayStream(RelaySender tx, RelayReceiver rx) : tx_(std::move(tx)), rx_(std::move(rx)) {}
  RelayStream(RelayStream&&) noexcept = default;
  RelayStream& operator=(RelayStream&&) noexcept = default;

  RelaySender& sender() { return tx_; }
  RelayReceiver& receiver() { return rx_; }

  boost::asio::awaitable<RelayItem> recv() { return rx_.recv(); }
  boost::asio::awaitable<void> send_binary(std::span<const std::uint8_t> bytes) {
    return tx_.send_binary(bytes);
  }
  boost::asio::awaitable<void> send_ping() { return tx_.send_ping(); }
  boost::asio::awaitable<void> send_close(std::uint16_t code, std::string_view reason = {}) {
    return tx_.send_close(code, reason);
  }
  // Sends a close without code or reason and waits at most `grace` for the
  // relay to answer it: a relay that never does is not waited on for ever.
  // Its outcome is ignored.
  boost::asio::awaitable<void> close_within(std::chrono::steady_clock::duration grace);

  // The two halves, usable at the same time.
  std::pair<RelaySender, RelayReceiver> split() && { return {std::move(tx_), std::move(rx_)}; }

 private:
  RelaySender tx_;
  RelayReceiver rx_;
};

}  // namespace qor

// --- For connect_relay: a connected, upgraded WebSocket becomes a stream ----

namespace qor::detail {

using PlainRelaySocket = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;
using TlsRelaySocket =
    boost::beast::websocket::stream<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>>;

// The WebSocket settings of every relay connection, applied before the
// upgrade: the message limit, whole messages, and the upgrade request's
// header order.
void set_relay_socket_options(PlainRelaySocket& ws);
void set_relay_socket_options(TlsRelaySocket& ws);

// Starts reading ahead on `ws` (upgraded) and returns the stream over it.
// `tls` is the configuration the TLS session was made with; it is kept as
// long as the connection lives.
RelayStream start_relay_stream(PlainRelaySocket&& ws);
RelayStream start_relay_stream(TlsRelaySocket&& ws, std::shared_ptr<boost::asio::ssl::context> tls);

}  // namespace qor::detail
