// RFC 4648 base32 in the lower-case form without padding that names relay
// channels (routing ids) and carries the gateway's session tokens.
//
//     std::string id = base32_lower(routing_bytes);       // 16 bytes: 26 characters
//     if (!base32_lower_decode(token_body, secret)) ...  // exactly secret.size() bytes
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qor {

// The bytes as "a"-"z" and "2"-"7", 5 bits a character, the last character
// filled with zero bits; no "=" padding.
std::string base32_lower(std::span<const std::uint8_t> bytes);

// Reads a text written by base32_lower of exactly out.size() bytes into
// `out`. False for any other character (upper case and "=" included), for
// another length, or for fill bits that are not zero, so that every byte
// string has exactly one accepted text; `out` may then hold part of the
// bytes (callers that decode secrets wipe it).
bool base32_lower_decode(std::string_view text, std::span<std::uint8_t> out);

}  // namespace qor
