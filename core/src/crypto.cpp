#include "crypto.hpp"

#include "panic.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <sodium.h>

#include <memory>

namespace qor {
namespace {

// One HKDF-SHA256 call in the given mode. An empty salt or info is left out,
// which HKDF treats as the empty (zero) value.
void hkdf(int mode, std::span<const std::uint8_t> key, std::string_view salt, std::string_view info,
          std::span<std::uint8_t> out) {
  // Fetched once: a fetch searches the providers, and costs more than the
  // derivation itself. The method is shared read-only between threads.
  static EVP_KDF* const kdf = [] {
    EVP_KDF* k = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    if (!k) panic("HKDF unavailable");
    return k;
  }();
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf),
                                                                EVP_KDF_CTX_free);
  if (!ctx) panic("HKDF context allocation failed");
  char digest[] = "SHA256";
  OSSL_PARAM params[6];
  std::size_t n = 0;
  params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(key.data()), key.size());
  if (!salt.empty())
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                                    const_cast<char*>(salt.data()), salt.size());
  if (!info.empty())
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO,
                                                    const_cast<char*>(info.data()), info.size());
  params[n] = OSSL_PARAM_construct_end();
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) panic("HKDF failed");
}

}  // namespace

Key32 hkdf_sha256_extract(std::string_view salt, std::span<const std::uint8_t> ikm) {
  Key32 prk{};
  hkdf(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, ikm, salt, {}, prk);
  return prk;
}

void hkdf_sha256_expand(std::span<const std::uint8_t> prk, std::string_view info, std::span<std::uint8_t> out) {
  hkdf(EVP_KDF_HKDF_MODE_EXPAND_ONLY, prk, {}, info, out);
}

bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace qor
