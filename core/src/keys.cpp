/*
 * Produces the program's static X25519 key pair with OpenSSL. generate_static_keypair fills 32
 * private bytes from OpenSSL's random generator and derives the public half through
 * x25519_public_key. Each OpenSSL failure becomes an Error whose text is "noise: " followed by the
 * first entry in OpenSSL's error queue.
 */
#include "keys.hpp"

#include "error.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <string>

namespace qor {
namespace {

std::string openssl_error() {
  char buf[256];
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  return buf;
}

}  // namespace

StaticKeypair generate_static_keypair() {
  StaticKeypair kp;
  if (RAND_bytes(kp.private_key.data(), static_cast<int>(kp.private_key.size())) != 1)
    throw Error("noise: " + openssl_error());
  kp.public_key = x25519_public_key(kp.private_key);
  return kp;
}

Key32 x25519_public_key(const Key32& private_key) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size()),
      EVP_PKEY_free);
  Key32 pub{};
  std::size_t len = pub.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != pub.size())
    throw Error("noise: " + openssl_error());
  return pub;
}

}  // namespace qor
