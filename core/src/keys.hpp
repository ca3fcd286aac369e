// The program's static X25519 key pair, shared by the store, the tunnel's
// handshake and pairing.
#pragma once

#include <openssl/crypto.h>

#include <array>
#include <cstdint>

namespace qor {

using Key32 = std::array<std::uint8_t, 32>;

struct StaticKeypair {
  Key32 private_key{};
  Key32 public_key{};

  StaticKeypair() = default;
  StaticKeypair(const Key32& priv, const Key32& pub) : private_key(priv), public_key(pub) {}
  StaticKeypair(const StaticKeypair&) = default;
  StaticKeypair& operator=(const StaticKeypair&) = default;
  ~StaticKeypair() { OPENSSL_cleanse(private_key.data(), private_key.size()); }
};

// A fresh key pair: 32 random private bytes as drawn and their X25519 public
// key. Failures carry "noise: {}".
StaticKeypair generate_static_keypair();

// The X25519 public key of a private key (RFC 7748: the base point times the
// clamped scalar; the private key itself is left as it is).
Key32 x25519_public_key(const Key32& private_key);

}  // namespace qor
