/*
 * Wraps the relay WebSocket streams in one-message helpers. send_binary hands bytes to a sender,
 * and recv_binary loops on a receiver until a binary message arrives. The items that end a stream
 * are turned into Error values. The RelayStream overloads only reach the stream's sender or
 * receiver and forward to the RelaySender and RelayReceiver versions.
 */
#include "msg.hpp"

#include <fmt/format.h>

namespace qor {

namespace net = boost::asio;

net::awaitable<void> send_binary(RelaySender& tx, std::span<const std::uint8_t> bytes) {
  co_await tx.send_binary(bytes);
}

net::awaitable<void> send_binary(RelayStream& stream, std::span<const std::uint8_t> bytes) {
  co_await stream.sender().send_binary(bytes);
}

net::awaitable<std::vector<std::uint8_t>> recv_binary(RelayReceiver& rx) {
  for (;;) {
    // Each pass takes one item. Text, ping and pong are skipped, so only binary data ever reaches
    // the caller.
    RelayItem item = co_await rx.recv();
    switch (item.kind) {
      case RelayItem::Kind::Binary:
        co_return std::vector<std::uint8_t>(item.data.begin(), item.data.end());
      case RelayItem::Kind::Text:
      case RelayItem::Kind::Ping:
      case RelayItem::Kind::Pong:
        continue;
      case RelayItem::Kind::Close:
        throw Error(fmt::format("connection closed: {}", describe_close(item.close)));
      case RelayItem::Kind::End:
        throw Error("connection closed");
      case RelayItem::Kind::Error:
        throw Error::from(item.error);
    }
  }
}

net::awaitable<std::vector<std::uint8_t>> recv_binary(RelayStream& stream) {
  co_return co_await recv_binary(stream.receiver());
}

std::string describe_close(const std::optional<CloseFrame>& frame) {
  if (!frame) return "no close frame";
  if (frame->reason.empty()) return fmt::format("code {}", frame->code);
  return fmt::format("code {} ({})", frame->code, frame->reason);
}

Error relay_end_error(const RelayItem& item) {
  switch (item.kind) {
    case RelayItem::Kind::Error:
      return Error(fmt::format("relay connection error: {}", item.error.message()));
    case RelayItem::Kind::Close:
      // Only a frame with code 4001 maps to Error::replaced(). A Close item without any frame
      // falls through to the "no close frame" text.
      if (item.close && item.close->code == kReplacedCloseCode) return Error::replaced();
      return Error(fmt::format("relay closed connection: {}", describe_close(item.close)));
    default:
      return Error("relay connection lost");
  }
}

}  // namespace qor
