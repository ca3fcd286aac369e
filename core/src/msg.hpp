// Relay messages: send one binary message, wait for the next one, and turn
// the end of a relay stream into the error to end with.
//
//     co_await send_binary(stream, bytes);
//     std::vector<std::uint8_t> reply = co_await recv_binary(stream);
//
//     RelayItem item = co_await rx.recv();
//     if (item.ends_stream()) throw relay_end_error(item);   // 4001: Error::replaced()
#pragma once

#include "error.hpp"
#include "ws.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qor {

// Sends `bytes` as one binary message; throws the WebSocket client's error.
boost::asio::awaitable<void> send_binary(RelaySender& tx, std::span<const std::uint8_t> bytes);
boost::asio::awaitable<void> send_binary(RelayStream& stream, std::span<const std::uint8_t> bytes);

// The next binary message, skipping text, ping and pong messages. A close
// throws "connection closed: {describe_close}", the end of the stream
// "connection closed", a stream error the WebSocket client's error.
boost::asio::awaitable<std::vector<std::uint8_t>> recv_binary(RelayReceiver& rx);
boost::asio::awaitable<std::vector<std::uint8_t>> recv_binary(RelayStream& stream);

// "no close frame", "code {}" or "code {} ({reason})".
std::string describe_close(const std::optional<CloseFrame>& frame);

// The error for an item that ended a reading loop (Close, End or Error):
// "relay connection error: {}", Error::replaced() for close code 4001,
// "relay closed connection: {describe_close}" or "relay connection lost".
Error relay_end_error(const RelayItem& item);

// Close code of the relay's "a newer connection took over this channel".
inline constexpr std::uint16_t kReplacedCloseCode = 4001;

}  // namespace qor
