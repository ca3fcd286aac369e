#include "ws.hpp"

namespace qor {

namespace net = boost::asio;

Url relay_ws_url(std::string_view, std::string_view) { throw Error("relay_ws_url: not yet built"); }
std::optional<Url> resolve_proxy(std::optional<std::string_view>) {
  throw Error("resolve_proxy: not yet built");
}
Url parse_url(std::string_view) { throw Error("parse_url: not yet built"); }

net::awaitable<void> RelaySender::send_binary(std::span<const std::uint8_t>) {
  throw Error("not yet built");
  co_return;
}
net::awaitable<void> RelaySender::send_ping() {
  throw Error("not yet built");
  co_return;
}
net::awaitable<void> RelaySender::send_close(std::uint16_t, std::string_view) {
  throw Error("not yet built");
  co_return;
}
net::awaitable<RelayItem> RelayReceiver::recv() {
  co_return RelayItem{};
}

net::awaitable<RelayStream> connect_relay(const Url&, const std::optional<Url>&) {
  throw Error("connect_relay: not yet built");
  co_return RelayStream{};
}

std::shared_ptr<net::ssl::context> tls_client_config() { throw Error("not yet built"); }
std::uint16_t connect_status(std::string_view) { throw Error("malformed HTTP response"); }
std::string percent_decode(std::string_view t) { return std::string(t); }
Error relay_refused(const boost::system::error_code& ec, unsigned) { return Error::from(ec); }

}  // namespace qor
