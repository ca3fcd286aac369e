#include "noise.hpp"

#include "error.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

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
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, kp.private_key.data(), kp.private_key.size()),
      EVP_PKEY_free);
  std::size_t len = kp.public_key.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), kp.public_key.data(), &len) != 1 || len != 32)
    throw Error("noise: " + openssl_error());
  return kp;
}

}  // namespace qor
