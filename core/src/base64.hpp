// Standard base64 (RFC 4648: "+" and "/", "=" padding), and the key text
// built on it: a 32-byte X25519 key as the store, the pairing records and
// the command lines write it.
//
//     std::string text = encode_key(kp.public_key);   // 44 characters
//     Key32 key = decode_key(text);                    // throws on anything else
//     auth += base64_encode(user + ":" + password);
#pragma once

#include "keys.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qor {

std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);

// Canonical standard base64 of exactly 32 bytes (44 characters, one "=",
// unused trailing bits zero). Anything else: "invalid 32-byte base64 key".
Key32 decode_key(std::string_view text);
// The canonical form read by decode_key.
std::string encode_key(const Key32& key);

}  // namespace qor
