// Pairing by code, without any I/O: the code's normal form, one side of a
// symmetric SPAKE2 exchange over Ed25519 with the code as the password, the
// keys derived from its shared secret (the routing id of the paired channel
// and one sealing key per direction) and the sealed records in which each
// side announces its name and static public key.
//
//     auto code = parse_code(text);
//     auto [state, first] = start_pairing(code, Role::Client, own_record);
//     ... send first, receive the peer's first message ...
//     auto keys = finish_pairing(std::move(state), peer_first);
//     ... send keys.sealed, receive the peer's sealed record ...
//     auto peer = open_peer_record(std::move(keys), peer_sealed);
//
// Whatever goes wrong once the peer's bytes are involved throws
// Error::wrong_code(): a wrong code, a tampered message and a malformed record
// look the same. relay_pairing.hpp carries the messages over the relay.
#pragma once

#include "keys.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qor {

// Fixed values both sides of a pairing must share.
inline constexpr std::string_view kSpakeIdentity = "qor-pair-1";
inline constexpr std::string_view kPairingSalt = "qor-1";
// The side byte of a symmetric SPAKE2 message.
inline constexpr std::uint8_t kSymmetricSide = 0x53;
inline constexpr std::size_t kFirstMessageSize = 33;

struct PairingCode {
  std::string digits;  // the ASCII digits before the first "-": names the pairing channel
  std::string code;    // the whole normalised code: the SPAKE2 password
};

// Trims the text (Unicode white space), lower-cases ASCII letters and checks
// the "digits-rest" shape. Throws "invalid pairing code (expected
// NNNN-word-word-word)".
PairingCode parse_code(std::string_view text);

enum class Role { Host, Client };
std::string_view role_name(Role role);

struct Record {
  std::uint32_t v = 1;
  Role role = Role::Client;
  std::string name;
  std::string static_pub;  // standard base64 of 32 bytes
};

// The compact JSON that is sealed: {"v":1,"role":"client","name":...,"static_pub":...}
std::string serialize_record(const Record& record);
// Reads a record in object or positional-array form; throws WrongCode on
// anything malformed (checks of v, role and key are left to the caller).
Record parse_record(std::string_view json);

using Scalar = std::array<std::uint8_t, 32>;  // little-endian, reduced mod the group order
using Point = std::array<std::uint8_t, 32>;   // RFC 8032 encoding

// What the first step keeps for the second. Secrets are wiped on destruction.
struct PairingState {
  Scalar x{};            // the secret scalar
  Scalar p{};            // the password scalar
  std::string password;  // the code's bytes
  std::string identity;
  Point own_element{};  // X = x·B + p·S
  std::string record;   // own record, serialised
  Role role = Role::Client;

  PairingState() = default;
  PairingState(PairingState&&) = default;
  PairingState& operator=(PairingState&&) = default;
  ~PairingState();
};

struct PairingStart {
  PairingState state;
  std::vector<std::uint8_t> message;  // 0x53 followed by X: 33 bytes
};

struct PairKeys {
  std::string routing_id;  // 26 lower-case base32 characters
  Key32 recv_key{};        // opens the peer's record
  Role role = Role::Client;
  std::vector<std::uint8_t> sealed;  // own record sealed: ciphertext then 16-byte tag

  PairKeys() = default;
  PairKeys(PairKeys&&) = default;
  PairKeys& operator=(PairKeys&&) = default;
  ~PairKeys();
};

struct PairedHost {
  std::string name;
  std::string routing_id;
  Key32 static_pub{};
};

// Draws the secret scalar from 64 bytes of the operating system's random
// source and builds the first message.
PairingStart start_pairing(const PairingCode& code, Role role, const Record& record);
// The same with the 64 random bytes given (read little-endian, reduced mod
// the group order): for known-answer tests.
PairingStart start_pairing(const PairingCode& code, Role role, const Record& record,
                           std::span<const std::uint8_t, 64> random);

// Takes the peer's first message; throws WrongCode for a message that is not
// 33 bytes, has another side byte or carries no valid point.
PairKeys finish_pairing(PairingState state, std::span<const std::uint8_t> peer_message);

// Verifies and opens the peer's sealed record; throws WrongCode on a bad tag,
// a malformed record, a version other than 1, the own role or a bad key.
PairedHost open_peer_record(PairKeys keys, std::span<const std::uint8_t> sealed);

// Whether X25519 of `own_private` with the peer's `peer_public` is all zero.
// It is, for every private key, when `peer_public` is a point of small order:
// no secret can be agreed with such a key, and every Noise handshake with it
// fails. Pairing refuses it rather than store a peer that can never connect.
bool x25519_result_is_zero(const Key32& own_private, const Key32& peer_public);

// Pieces of the exchange, visible for known-answer tests.
namespace pairing_detail {
// HKDF-SHA256 (empty salt, info "SPAKE2 pw", 48 bytes) read big-endian mod L.
Scalar password_scalar(std::string_view password);
}  // namespace pairing_detail

}  // namespace qor
