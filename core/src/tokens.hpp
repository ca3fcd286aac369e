// Session tokens of the gateway: "qor_" and the 52 lower-case base32
// characters of a 32-byte session secret. Everything a session needs to
// reach its host follows from the token alone: the relay channel, the host's
// static key and the gateway's own static key pair for that session. The
// host derives the same values from the same token.
//
//     auto keys = derive_session_keys(token);   // throws "invalid session token"
//     sessions[keys.routing_id] ...
#pragma once

#include "keys.hpp"

#include <string>
#include <string_view>

namespace qor {

// HKDF salt of the derivation; the host and whoever issues tokens use the
// same 19 bytes.
inline constexpr std::string_view kSessionTokenSalt = "qor-gateway-session";

struct SessionKeys {
  std::string routing_id;        // 26 lower-case base32 characters: the relay channel
  StaticKeypair host_static;     // the host's key pair; the gateway uses only its public half
  StaticKeypair client_static;   // the gateway's own key pair for the session
};

// Trims Unicode white space from both ends, checks the form (prefix "qor_"
// byte for byte, 56 bytes, body from "a"-"z" and "2"-"7", zero trailing bits)
// and derives the keys: HKDF-SHA256 extract with kSessionTokenSalt, then
// expand "routing" (16 bytes), "host-static" (32) and "client-static" (32).
// The private keys are the expanded bytes as they are; the public keys are
// their X25519 public keys. Throws Error("invalid session token").
SessionKeys derive_session_keys(std::string_view token);

// The routing id alone, with the same checks and error: what finding a
// session takes, without the key pairs' cost.
std::string session_routing_id(std::string_view token);

// The session's label: the first 6 characters of its routing id.
std::string session_label(std::string_view routing_id);

}  // namespace qor
