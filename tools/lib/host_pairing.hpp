// The host's side of pairing, for the local host double: it makes up a code
// "NNNN-word-word-word", meets the client on the relay's pairing channel
// "/v1/pair/{digits}" and runs the same exchange with the role "host": its
// first SPAKE2 message, the client's, its record sealed with the
// host->client key, the client's record (opened with client->host).
//
//     auto code = generate_pairing_code();
//     std::cout << code << std::endl;            // the user types it into `qor pair`
//     auto client = co_await pair_as_host(relay, code, "build-vm", keys.public_key);
//     // serve "/v1/ch/{client.routing_id}" with `keys`, expecting client.client_pub
#pragma once

#include "keys.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace qor::host {

// What the host learns from a pairing.
struct PairedClient {
  std::string routing_id;   // the tunnel channel, the same on both sides
  Key32 client_pub{};       // the client's static public key, for the Noise handshake
  std::string client_name;  // the name the client announced
};

// Four random digits and three words from a short list, joined by "-".
std::string generate_pairing_code();

// Connects (directly, no proxy) to "{relay}/v1/pair/{digits of code}" and
// pairs as the host announcing `host_name` and `host_pub`, within the same
// deadline as the program (pair_exchange of relay_pairing.hpp). Sends a close
// message afterwards whatever the outcome. Throws Error (WrongCode for a
// client that typed another code).
boost::asio::awaitable<PairedClient> pair_as_host(std::string relay, std::string code,
                                                  std::string host_name, Key32 host_pub);

}  // namespace qor::host
