// Cryptographic building blocks shared by pairing and the gateway's session
// tokens: HKDF-SHA256 (RFC 5869) from OpenSSL, and libsodium's one-time
// initialisation.
//
//     Key32 prk = hkdf_sha256_extract(salt, secret);
//     hkdf_sha256_expand(prk, "routing", routing);
//     if (!sodium_ready()) panic("libsodium could not be initialised");
#pragma once

#include "keys.hpp"

#include <cstdint>
#include <span>
#include <string_view>

namespace qor {

// Extract: the pseudo-random key from `salt` and the input keying material.
// An empty salt is the hash's length of zero bytes.
Key32 hkdf_sha256_extract(std::string_view salt, std::span<const std::uint8_t> ikm);
// Expand: fills `out` (at most 8160 bytes) from `prk` and `info`.
void hkdf_sha256_expand(std::span<const std::uint8_t> prk, std::string_view info, std::span<std::uint8_t> out);

// Initialises libsodium at the first call (from any thread) and tells
// whether it can be used; every use of libsodium's primitives asks first.
bool sodium_ready();

}  // namespace qor
