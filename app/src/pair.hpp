// The `pair` subcommand: meets the host on the relay's pairing channel named
// by the code's digits, runs the code exchange over plain binary messages
// (relay_pairing.hpp) as the client and stores the host as a peer.
#pragma once

#include "relay_pairing.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace qor {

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

// The name announced to the host: COMPUTERNAME, else HOSTNAME, else the
// trimmed "/etc/hostname", else "qor-device".
std::string device_name();

// device_name with the environment and the host-name file given.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
std::string device_name(const EnvLookup& getenv, const std::filesystem::path& hostname_file);

}  // namespace qor
