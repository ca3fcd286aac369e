/*
 * Turns a session token into the session's keys. After trimming white space, a "qor_"-prefixed
 * 56-character token has its lower-case base32 body decoded into a 32-byte secret. HKDF-SHA256
 * extracts a key from that secret under kSessionTokenSalt and expands three labelled outputs: a
 * 16-byte routing id, returned in base32, and the host and client X25519 static keypairs. Secret
 * intermediates are wiped before returning.
 */
#include "gateway/tokens.hpp"

#include "error.hpp"
#include "pairing.hpp"

#include <openssl/crypto.h>

#include <array>
#include <cstdint>

namespace qor {
namespace {

constexpr std::string_view kPrefix = "qor_";
// 4 prefix characters plus 52 base32 characters.
constexpr std::size_t kTokenSize = 56;
constexpr std::size_t kLabelSize = 6;

[[noreturn]] void invalid() { throw Error("invalid session token"); }

// The 5-bit value of a lower-case base32 character; -1 for anything else.
int base32_value(char c) {
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

// Wipes its bytes when it goes.
template <std::size_t N>
struct Secret {
  std::array<std::uint8_t, N> bytes{};
  ~Secret() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

}  // namespace

std::string session_label(std::string_view routing_id) {
  return std::string(routing_id.substr(0, kLabelSize));
}

SessionKeys derive_session_keys(std::string_view token) {
  token = pairing_detail::trim_white_space(token);
  if (token.size() < kPrefix.size() || token.substr(0, kPrefix.size()) != kPrefix) invalid();
  if (token.size() != kTokenSize) invalid();
  auto body = token.substr(kPrefix.size());

  // 52 characters of 5 bits: the 256 bits of the secret, then 4 zero bits.
  Secret<32> secret;
  std::uint32_t buffer = 0;
  int bits = 0;
  std::size_t out = 0;
  for (char c : body) {
    int v = base32_value(c);
    if (v < 0) invalid();
    // Bits gather in `buffer` until a byte is ready: after two characters it holds 10 bits, the
    // top 8 go out as a byte and the low 2 stay for the next one.
    buffer = (buffer << 5) | static_cast<std::uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      secret.bytes[out++] = static_cast<std::uint8_t>(buffer >> bits);
      buffer &= (1u << bits) - 1;
    }
  }
  // 52 characters give 260 bits, so exactly 32 bytes must come out and the 4 leftover bits must be
  // zero, which leaves each secret only one accepted spelling.
  if (out != secret.bytes.size() || buffer != 0) invalid();

  Key32 prk = hkdf_sha256_extract(kSessionTokenSalt, secret.bytes);
  std::array<std::uint8_t, 16> routing{};
  Key32 host_private{}, client_private{};
  hkdf_sha256_expand(prk, "routing", routing);
  hkdf_sha256_expand(prk, "host-static", host_private);
  hkdf_sha256_expand(prk, "client-static", client_private);
  OPENSSL_cleanse(prk.data(), prk.size());

  SessionKeys keys{pairing_detail::base32_lower(routing),
                   StaticKeypair(host_private, x25519_public_key(host_private)),
                   StaticKeypair(client_private, x25519_public_key(client_private))};
  OPENSSL_cleanse(host_private.data(), host_private.size());
  OPENSSL_cleanse(client_private.data(), client_private.size());
  return keys;
}

}  // namespace qor
