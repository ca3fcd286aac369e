#include "base64.hpp"

#include "error.hpp"

#include <sodium.h>

namespace qor {

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  constexpr int kVariant = sodium_base64_VARIANT_ORIGINAL;
  // The encoded length counts the terminating NUL that libsodium writes.
  std::string out(sodium_base64_encoded_len(bytes.size(), kVariant), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), kVariant);
  out.pop_back();
  return out;
}

std::string base64_encode(std::string_view bytes) {
  return base64_encode({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

Key32 decode_key(std::string_view text) {
  // libsodium takes only the canonical text: padding required, no white
  // space, the unused bits of the last symbol zero, and all of it consumed
  // (no end pointer is asked for). More than 32 bytes does not fit.
  Key32 key{};
  std::size_t len = 0;
  if (sodium_base642bin(key.data(), key.size(), text.data(), text.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      len != key.size())
    throw Error("invalid 32-byte base64 key");
  return key;
}

std::string encode_key(const Key32& key) { return base64_encode(key); }

}  // namespace qor
