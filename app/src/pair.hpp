// The `pair` subcommand: meets the host on the relay's pairing channel named
// by the code's digits, runs the code exchange over plain binary messages and
// stores the host as a peer.
//
// Messages on "/v1/pair/{digits}", in order: our first SPAKE2 message, the
// host's, our sealed record, the host's sealed record, then our close.
#pragma once

#include "keys.hpp"
#include "pairing.hpp"
#include "ws.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace qor {

inline constexpr std::chrono::seconds kPairingDeadline{600};

// Pairs with the host showing `code` and stores it in `config_dir` under
// `name` (else the name it announced); prints "paired with {}" (plus
// " (saved as {})" when the names differ) on standard output. The exchange
// must end within `deadline` ("pairing timed out"); tests pass a shorter one.
// A host key of small order, with which no handshake can ever succeed, is
// refused and nothing is stored.
boost::asio::awaitable<void> run_pair(std::filesystem::path config_dir, std::string code,
                                      std::string relay, std::optional<std::string> name,
                                      std::optional<std::string> proxy,
                                      std::chrono::steady_clock::duration deadline = kPairingDeadline);

// Connects to the pairing channel `url`, runs the exchange and closes the
// connection whatever its outcome.
boost::asio::awaitable<PairedHost> pair_exchange(Url url, std::optional<Url> proxy,
                                                 PairingCode code, Key32 own_pub);

// The exchange itself on an open connection, as the client.
boost::asio::awaitable<PairedHost> exchange_records(RelayStream& stream, const PairingCode& code,
                                                    std::string device, const Key32& own_pub);

// The name announced to the host: COMPUTERNAME, else HOSTNAME, else the
// trimmed "/etc/hostname", else "qor-device".
std::string device_name();

// device_name with the environment and the host-name file given.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
std::string device_name(const EnvLookup& getenv, const std::filesystem::path& hostname_file);

}  // namespace qor
