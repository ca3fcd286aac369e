// The relay connection: where to connect (relay channel URL, proxy setting)
// and the WebSocket client connection itself.
//
//     auto url = relay_ws_url(peer.relay_url, fmt::format("/v1/ch/{}?role=client", id));
//     auto proxy = resolve_proxy(option);
//     RelayStream stream = co_await with_context("connect relay", connect_relay(url, proxy));
//
// Reading. `recv()` (on the stream or its receiving half) returns the next
// RelayItem, whatever its kind:
//   - Text / Binary: a whole message, bytes in `data` (`text()` views them);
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
// `recv()` may be abandoned, e.g. raced with `||` against a timer: an item it
// has not returned stays for the next call, provided the racing coroutines
// run on one strand (as the branches of `||` inside a task do). The
// connection reads ahead at most one message, so a consumer that does not
// read holds up the relay (and the answers to its pings). Of the pings and
// pongs that arrive while an item is still waiting to be taken, one of each
// kind is kept: they only tell that something arrived.
//
// Writing. The sending half sends binary, ping and close messages, each
// written in full before the call returns.
//
// Halves. `std::move(stream).split()` gives a RelaySender and a RelayReceiver
// that one coroutine each may use at the same time (on any executor; the
// connection runs its I/O on a strand of its own). Releasing the stream, or
// both halves, closes the connection.
#pragma once

#include "error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>
#include <boost/url/url.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qor {

using Url = boost::urls::url;

// --- Relay address and proxy rules ------------------------------------------

// The WebSocket URL of a relay channel: `route` ("/v1/...", maybe with a
// query) joined onto the base URL's path; "wss"/"https" become "wss", "ws"/
// "http" become "ws" for 127.0.0.1 and localhost only. Throws Error.
Url relay_ws_url(std::string_view base, std::string_view route);

// The proxy to reach the relay through: the option when given (even empty),
// else HTTPS_PROXY, else https_proxy; none when blank. Only http proxies.
// Throws Error.
std::optional<Url> resolve_proxy(std::optional<std::string_view> option);

// Parses a URL the way a browser does for the schemes we use: scheme and
// host in lower case, IPv4 in dotted decimal, default port dropped, dot
// segments removed, an empty path as "/". Throws Error with the parser's
// text ("relative URL without a base", "invalid port number", ...).
Url parse_url(std::string_view text);

// --- The connection ------------------------------------------------------------

// A close message's frame.
struct CloseFrame {
  std::uint16_t code = 0;
  std::string reason;
};

// One item read from a relay stream (see the top of this file).
struct RelayItem {
  enum class Kind { Text, Binary, Ping, Pong, Close, End, Error };
  Kind kind = Kind::End;
  std::vector<std::uint8_t> data;    // Text, Binary: the message; Ping, Pong: the payload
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
  // Error items).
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

// Largest message and frame accepted from the relay.
inline constexpr std::size_t kRelayMessageLimit = 70000;

// Opens the WebSocket connection to `url` ("ws" or "wss"), through the HTTP
// CONNECT proxy `proxy` when given. Throws Error; callers add "connect relay".
boost::asio::awaitable<RelayStream> connect_relay(const Url& url, const std::optional<Url>& proxy);

// The process-wide TLS client configuration, built at the first call (trust
// anchors from OpenSSL's default verify paths, or SSL_CERT_FILE/SSL_CERT_DIR
// when set), then shared read-only.
std::shared_ptr<boost::asio::ssl::context> tls_client_config();

// The status code of an HTTP reply head; Error "malformed HTTP response".
std::uint16_t connect_status(std::string_view head);

// "%XX" escapes decoded to their bytes; a "%" without two hex digits stays
// as it is.
std::string percent_decode_bytes(std::string_view text);

// Decodes a user name or password as written in a URL, the way a form value
// is decoded ("%40" is "@", "+" is a blank, the text ends at "&").
std::string percent_decode(std::string_view text);

// The error for a failed WebSocket handshake: "relay refused connection:
// HTTP {status} {reason}" when the relay answered with a status other than
// 101 (`status` 0 when it did not), else the client's own error.
Error relay_refused(const boost::system::error_code& ec, unsigned status);

}  // namespace qor
