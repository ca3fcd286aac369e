/*
 * Turns a session token into the values that find and secure its session. token_prk checks the
 * token's form and extracts an HKDF pseudo-random key from its 32-byte secret. routing_id_of and
 * derive_session_keys then expand that key under fixed labels. The decoded secret and the expanded
 * private-key bytes held here live in Secret objects, which wipe them on destruction.
 */
#include "tokens.hpp"

#include "base32.hpp"
#include "crypto.hpp"
#include "error.hpp"
#include "utf8.hpp"

#include <openssl/crypto.h>

#include <array>
#include <cstdint>

namespace qor {
namespace {

constexpr std::string_view kPrefix = "qor_";
// The 4 prefix bytes plus 52 base32 characters: 52 × 5 = 260 bits, which is the 256 secret bits
// followed by 4 zero bits.
constexpr std::size_t kTokenSize = 56;
constexpr std::size_t kLabelSize = 6;

[[noreturn]] void invalid() { throw Error("invalid session token"); }

// Wipes its bytes when it goes.
template <std::size_t N>
struct Secret {
  std::array<std::uint8_t, N> bytes{};
  ~Secret() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

}  // namespace

std::string session_label(std::string_view routing_id) {
  // substr clamps to the input, so a routing id shorter than six characters comes back whole, and
  // an empty one gives an empty label.
  return std::string(routing_id.substr(0, kLabelSize));
}

namespace {

// Checks the form of `token` and returns the HKDF pseudo-random key of its
// secret.
Secret<32> token_prk(std::string_view token) {
  token = trim_white_space(token);
  // Both this check and the length check throw the same error, so a caller cannot tell a wrong
  // prefix from a wrong length.
  if (token.size() < kPrefix.size() || token.substr(0, kPrefix.size()) != kPrefix) invalid();
  if (token.size() != kTokenSize) invalid();
  auto body = token.substr(kPrefix.size());

  // 52 characters of 5 bits: the 256 bits of the secret, then 4 zero bits.
  Secret<32> secret;
  if (!base32_lower_decode(body, secret.bytes)) invalid();

  Secret<32> prk;
  // Only the extract step happens here; each caller expands this key under its own label, so the
  // routing id and both private keys differ from one another yet all follow from the token.
  prk.bytes = hkdf_sha256_extract(kSessionTokenSalt, secret.bytes);
  return prk;
}

std::string routing_id_of(const Secret<32>& prk) {
  std::array<std::uint8_t, 16> routing{};
  hkdf_sha256_expand(prk.bytes, "routing", routing);
  return base32_lower(routing);
}

}  // namespace

std::string session_routing_id(std::string_view token) { return routing_id_of(token_prk(token)); }

SessionKeys derive_session_keys(std::string_view token) {
  auto prk = token_prk(token);
  Secret<32> host_private, client_private;
  hkdf_sha256_expand(prk.bytes, "host-static", host_private.bytes);
  hkdf_sha256_expand(prk.bytes, "client-static", client_private.bytes);
  return SessionKeys{routing_id_of(prk),
                     StaticKeypair(host_private.bytes, x25519_public_key(host_private.bytes)),
                     StaticKeypair(client_private.bytes, x25519_public_key(client_private.bytes))};
}

}  // namespace qor
