// Pairing over the relay: the exchange of pairing.hpp carried by binary
// messages on the pairing channel "/v1/pair/{digits}", the same for both
// sides (the program pairs as the client, the host as the host).
//
// Messages on the channel, in order: own first SPAKE2 message, the peer's;
// own sealed record, the peer's; then own close.
//
//     auto url = pairing_channel_url(relay, code);
//     Record own{1, Role::Client, device_name(), encode_key(identity.public_key)};
//     PairedHost peer = co_await pair_exchange(url, proxy, code, Role::Client, own, kPairingDeadline);
#pragma once

#include "pairing.hpp"
#include "relay_stream.hpp"
#include "relay_url.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string_view>

namespace qor {

// How long a pairing may take, from the connection attempt to the close.
inline constexpr std::chrono::seconds kPairingDeadline{600};

// The pairing channel of `code` below the relay base URL `relay`. Errors as
// relay_ws_url's.
Url pairing_channel_url(std::string_view relay, const PairingCode& code);

// The whole exchange on an open pairing channel, the same for both sides: own
// first message, the peer's; own sealed record, the peer's; then the peer's
// record opened. Sends carry the context "pairing send", receives "pairing
// receive".
boost::asio::awaitable<PairedHost> exchange_sealed_records(RelayStream& stream, const PairingCode& code,
                                                           Role role, Record own);

// Connects to the pairing channel `url` (through the HTTP CONNECT proxy
// `proxy` when given; errors under "connect relay"), runs
// exchange_sealed_records as `role` announcing `own`, and then sends a close
// message whatever its outcome, waiting for the relay's answer a second at
// most. All of it must end within `deadline`: when that passes first, the
// exchange is abandoned where it stands, the connection dropped without a
// close message, and the error is "pairing timed out". Otherwise the
// exchange's own result or error.
boost::asio::awaitable<PairedHost> pair_exchange(Url url, std::optional<Url> proxy, PairingCode code, Role role,
                                                 Record own, std::chrono::steady_clock::duration deadline);

}  // namespace qor
