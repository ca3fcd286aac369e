/*
 * Carries out one side of a symmetric SPAKE2 exchange over Ed25519, then the sealed swap of
 * records that follows it. start_pairing reduces 64 random bytes to a secret scalar x, hashes the
 * code into a password scalar p and announces X = x·B + p·S. The PairingState it returns is
 * consumed by finish_pairing, which unblinds the peer's Y into a shared element. That step hashes
 * a transcript that does not depend on order, expands the result with HKDF into a routing id and
 * one key per direction, and seals the own record. open_peer_record then opens and checks the
 * peer's record with the receiving key.
 */
#include "pairing.hpp"

#include "base32.hpp"
#include "base64.hpp"
#include "crypto.hpp"
#include "error.hpp"
#include "panic.hpp"
#include "utf8.hpp"

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <optional>

namespace qor {
namespace {

// The fixed point S of the symmetric mode of SPAKE2 over Ed25519 (the
// element that python-spake2 derives from the seed "symmetric"), encoded.
constexpr Point kPointS = {
    0x6f, 0x00, 0xda, 0xe8, 0x7c, 0x1b, 0xe1, 0xa7, 0x3b, 0x59, 0x22, 0xef, 0x43, 0x1c, 0xd8, 0xf5,
    0x78, 0x79, 0x56, 0x9c, 0x22, 0x2d, 0x22, 0xb1, 0xcd, 0x71, 0xe8, 0x54, 0x6a, 0xb8, 0xe6, 0xf1,
};

// HKDF labels; both sides must use the same strings, or their scalars and keys differ and the
// exchange ends in wrong_code.
constexpr std::string_view kPasswordInfo = "SPAKE2 pw";
constexpr std::string_view kHostToClient = "host->client";
constexpr std::string_view kClientToHost = "client->host";
constexpr std::string_view kRouting = "routing";
// The 16-byte Poly1305 tag, which sits after the ciphertext in a sealed record.
constexpr std::size_t kTagSize = crypto_aead_chacha20poly1305_ietf_ABYTES;

const char kInvalidCode[] = "invalid pairing code (expected NNNN-word-word-word)";

// A failed initialisation panics instead of throwing, so it can never be mistaken for a wrong
// code.
void ensure_sodium() {
  if (!sodium_ready()) panic("libsodium could not be initialised");
}

// A view over the string's own characters, with no copy; it is valid only while `s`'s storage
// lives.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

namespace {

// ---- OpenSSL hashing -----------------------------------------------------------

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data) {
  // A library failure, or any length other than 32, panics, so the result is always a full digest.
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 ||
      len != out.size())
    panic("SHA-256 failed");
  return out;
}

// ---- Ed25519 group ----------------------------------------------------------

// x·B + p·S, the element each side announces.
Point own_element(const Scalar& x, const Scalar& p) {
  // The noclamp calls use the scalars exactly as given (already reduced mod L), with no
  // X25519-style clamping. Every input here is local, so any failure panics.
  Point xb{}, ps{}, sum{};
  if (crypto_scalarmult_ed25519_base_noclamp(xb.data(), x.data()) != 0 ||
      crypto_scalarmult_ed25519_noclamp(ps.data(), p.data(), kPointS.data()) != 0 ||
      crypto_core_ed25519_add(sum.data(), xb.data(), ps.data()) != 0)
    panic("SPAKE2 element computation failed");
  return sum;
}

// x·(Y − p·S); nothing when Y does not lead to a usable shared element.
std::optional<Point> shared_element(const Scalar& x, const Scalar& p, const Point& y) {
  // p·S involves only local values and panics on failure. A failed subtraction or multiplication
  // with the peer's Y returns nothing instead, and the caller turns that into wrong_code.
  Point ps{}, unblinded{}, k{};
  if (crypto_scalarmult_ed25519_noclamp(ps.data(), p.data(), kPointS.data()) != 0)
    panic("SPAKE2 element computation failed");
  if (crypto_core_ed25519_sub(unblinded.data(), y.data(), ps.data()) != 0 ||
      crypto_scalarmult_ed25519_noclamp(k.data(), x.data(), unblinded.data()) != 0)
    return std::nullopt;
  return k;
}

// ---- records ----------------------------------------------------------------

std::optional<Role> role_from(std::string_view s) {
  // Only the exact lower-case names match; "Host" or "" give nothing.
  if (s == "host") return Role::Host;
  if (s == "client") return Role::Client;
  return std::nullopt;
}

// Fills `out` from the four values; false when one has the wrong type.
bool record_from_values(const nlohmann::json& v, const nlohmann::json& role,
                        const nlohmann::json& name, const nlohmann::json& static_pub,
                        Record& out) {
  // v must be a non-negative integer that fits in 32 bits. -1, 1.0 (a float in JSON) and
  // 4294967296 are all refused.
  if (!v.is_number_unsigned() || v.get<std::uint64_t>() > UINT32_MAX) return false;
  if (!role.is_string() || !name.is_string() || !static_pub.is_string()) return false;
  auto r = role_from(role.get_ref<const std::string&>());
  if (!r) return false;
  out.v = static_cast<std::uint32_t>(v.get<std::uint64_t>());
  out.role = *r;
  out.name = name.get<std::string>();
  out.static_pub = static_pub.get<std::string>();
  return true;
}

}  // namespace

PairingState::~PairingState() {
  sodium_memzero(x.data(), x.size());
  sodium_memzero(p.data(), p.size());
  if (!password.empty()) sodium_memzero(password.data(), password.size());
}

PairKeys::~PairKeys() { sodium_memzero(recv_key.data(), recv_key.size()); }

std::string_view role_name(Role role) { return role == Role::Host ? "host" : "client"; }

// Example: "  1234-Apple-Tree " gives digits "1234" and code "1234-apple-tree". Input with no dash
// ("" included), "-abc", "1234-" or "12a4-x" throws. Only ASCII letters are lower-cased, and
// nothing after the first dash is checked.
PairingCode parse_code(std::string_view text) {
  std::string code(trim_white_space(text));
  for (char& c : code)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  auto dash = code.find('-');
  if (dash == std::string::npos || dash == 0 || dash + 1 == code.size()) throw Error(kInvalidCode);
  std::string digits = code.substr(0, dash);
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    throw Error(kInvalidCode);
  return PairingCode{std::move(digits), std::move(code)};
}

std::string serialize_record(const Record& record) {
  // Compact, members in field order. Every text in a record is UTF-8 (the
  // device name is checked, the host's was read as JSON); bytes that are
  // not would be sent as U+FFFD.
  const nlohmann::ordered_json doc = {
      {"v", record.v}, {"role", std::string(role_name(record.role))}, {"name", record.name}, {"static_pub", record.static_pub}};
  // ordered_json keeps the insertion order, and indent -1 adds no white space, so the sealed bytes
  // are exactly {"v":1,"role":...}. ensure_ascii false leaves UTF-8 unescaped.
  return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Record parse_record(std::string_view text) {
  using nlohmann::json;
  static constexpr std::string_view kFields[] = {"v", "role", "name", "static_pub"};
  // The object form may name each field once; unknown members are ignored.
  bool duplicate = false;
  bool seen[4] = {};
  // Called for each parse event. Keys at depth 1 are the top-level object's members, and a second
  // sighting of a known field sets `duplicate`; without this the reader would keep only the last
  // value. Returning true keeps every value.
  auto watch_keys = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::key && depth == 1) {
      const auto& key = parsed.get_ref<const std::string&>();
      for (std::size_t i = 0; i < 4; ++i)
        if (key == kFields[i]) {
          if (seen[i]) duplicate = true;
          seen[i] = true;
        }
    }
    return true;
  };
  // The JSON reader would skip a byte-order mark; a record has none.
  if (text.starts_with("\xEF\xBB\xBF")) throw Error::wrong_code();
  // Without exceptions, malformed JSON yields a discarded value, which is neither object nor
  // array, so it ends in wrong_code below.
  json doc = json::parse(text.begin(), text.end(), watch_keys, /*allow_exceptions=*/false);
  Record record;
  bool ok = false;
  if (doc.is_object() && !duplicate) {
    // The all-seen check must come first: doc["..."] on a non-const json would insert null for a
    // missing member.
    ok = std::all_of(std::begin(seen), std::end(seen), [](bool b) { return b; }) &&
         record_from_values(doc["v"], doc["role"], doc["name"], doc["static_pub"], record);
  } else if (doc.is_array() && doc.size() == 4) {
    // The positional form: v, role, name, static_pub, in exactly four elements.
    ok = record_from_values(doc[0], doc[1], doc[2], doc[3], record);
  }
  if (!ok) throw Error::wrong_code();
  return record;
}

namespace pairing_detail {

// HKDF with an empty salt over the code's bytes, expanded to 48 bytes.
Scalar password_scalar(std::string_view password) {
  std::array<std::uint8_t, 48> okm{};
  Key32 prk = hkdf_sha256_extract({}, bytes_of(password));
  hkdf_sha256_expand(prk, kPasswordInfo, okm);
  // Big-endian 48 bytes into a little-endian 64-byte number, then mod L.
  std::array<std::uint8_t, 64> wide{};
  // okm[47] lands in wide[0], so okm[0] becomes the most significant byte. wide[48..63] stay zero,
  // so the number is below 2^384 before it is reduced mod L into 32 bytes.
  std::reverse_copy(okm.begin(), okm.end(), wide.begin());
  Scalar p{};
  crypto_core_ed25519_scalar_reduce(p.data(), wide.data());
  sodium_memzero(prk.data(), prk.size());
  sodium_memzero(okm.data(), okm.size());
  sodium_memzero(wide.data(), wide.size());
  return p;
}

}  // namespace pairing_detail

PairingStart start_pairing(const PairingCode& code, Role role, const Record& record) {
  // 64 bytes, so reducing them mod L gives a near-uniform scalar; the buffer is cleansed once it
  // has been used.
  std::array<std::uint8_t, 64> random{};
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1)
    panic("operating-system random source failed");
  auto start = start_pairing(code, role, record, random);
  OPENSSL_cleanse(random.data(), random.size());
  return start;
}

PairingStart start_pairing(const PairingCode& code, Role role, const Record& record,
                           std::span<const std::uint8_t, 64> random) {
  ensure_sodium();
  PairingStart start;
  PairingState& st = start.state;
  crypto_core_ed25519_scalar_reduce(st.x.data(), random.data());
  st.p = pairing_detail::password_scalar(code.code);
  // The password and identity are kept because finish_pairing hashes both into the transcript.
  st.password = code.code;
  st.identity = std::string(kSpakeIdentity);
  st.own_element = own_element(st.x, st.p);
  st.record = serialize_record(record);
  st.role = role;
  start.message.reserve(kFirstMessageSize);
  start.message.push_back(kSymmetricSide);
  start.message.insert(start.message.end(), st.own_element.begin(), st.own_element.end());
  return start;
}

PairKeys finish_pairing(PairingState state, std::span<const std::uint8_t> peer_message) {
  ensure_sodium();
  // Both sides send the same side byte, since the mode is symmetric. Example: a 32-byte message,
  // or one starting 0x41, is refused.
  if (peer_message.size() != kFirstMessageSize || peer_message[0] != kSymmetricSide)
    throw Error::wrong_code();
  Point y{};
  std::copy(peer_message.begin() + 1, peer_message.end(), y.begin());
  // libsodium's check refuses non-canonical encodings, points of small order and points outside
  // the main subgroup before Y is used.
  if (crypto_core_ed25519_is_valid_point(y.data()) != 1) throw Error::wrong_code();
  auto k = shared_element(state.x, state.p, y);
  if (!k) throw Error::wrong_code();

  // Transcript: H(password) | H(identity) | min(X, Y) | max(X, Y) | K.
  std::array<std::uint8_t, 160> transcript{};
  auto out = transcript.begin();
  auto h_pw = sha256(bytes_of(state.password));
  auto h_id = sha256(bytes_of(state.identity));
  const Point& x = state.own_element;
  // Ordering X and Y lexicographically makes both sides write identical 160 bytes (5 × 32), though
  // each sees its own element as X.
  bool x_first = std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end());
  const Point& lo = x_first ? x : y;
  const Point& hi = x_first ? y : x;
  // h_pw and h_id are 32-byte arrays of the same type as Point, so one pointer list can walk all
  // five parts.
  for (const Point* part : std::initializer_list<const Point*>{&h_pw, &h_id, &lo, &hi, &*k})
    out = std::copy(part->begin(), part->end(), out);
  auto secret = sha256(transcript);

  std::array<std::uint8_t, 32> host_to_client{}, client_to_host{};
  std::array<std::uint8_t, 16> routing{};
  // The salt kPairingSalt and three distinct labels; the 16 routing bytes (128 bits) encode to 26
  // base32 characters, since 128/5 rounds up to 26.
  Key32 prk = hkdf_sha256_extract(kPairingSalt, secret);
  hkdf_sha256_expand(prk, kHostToClient, host_to_client);
  hkdf_sha256_expand(prk, kClientToHost, client_to_host);
  hkdf_sha256_expand(prk, kRouting, routing);

  PairKeys keys;
  keys.routing_id = base32_lower(routing);
  keys.role = state.role;
  // A client seals with client_to_host and opens with host_to_client, and a host the reverse, so
  // each side's sealing key is the other's receiving key.
  const auto& seal_key = state.role == Role::Client ? client_to_host : host_to_client;
  const auto& recv_key = state.role == Role::Client ? host_to_client : client_to_host;
  std::copy(recv_key.begin(), recv_key.end(), keys.recv_key.begin());

  const auto plain = bytes_of(state.record);
  if (plain.size() > crypto_aead_chacha20poly1305_ietf_MESSAGEBYTES_MAX) throw Error("encrypt failed");
  // The nonce is fixed at zero. The key comes from this call's fresh derivation, and this function
  // seals just this one record with it.
  const std::array<std::uint8_t, crypto_aead_chacha20poly1305_ietf_NPUBBYTES> nonce{};
  keys.sealed.resize(plain.size() + kTagSize);
  unsigned long long sealed_len = 0;
  if (crypto_aead_chacha20poly1305_ietf_encrypt(keys.sealed.data(), &sealed_len, plain.data(),
                                                plain.size(), nullptr, 0, nullptr, nonce.data(),
                                                seal_key.data()) != 0 ||
      sealed_len != keys.sealed.size())
    throw Error("encrypt failed");

  sodium_memzero(transcript.data(), transcript.size());
  // Every part listed is a 32-byte array, so one loop wipes them all; `k` has a value here because
  // the earlier check threw otherwise.
  for (Point* key : std::initializer_list<Point*>{&secret, &prk, &host_to_client, &client_to_host, &*k})
    sodium_memzero(key->data(), key->size());
  return keys;
}

PairedHost open_peer_record(PairKeys keys, std::span<const std::uint8_t> sealed) {
  ensure_sodium();
  // Anything shorter than a tag is refused. Exactly 16 bytes opens to an empty text, which
  // parse_record then rejects.
  if (sealed.size() < kTagSize) throw Error::wrong_code();
  const auto cipher = sealed.first(sealed.size() - kTagSize);
  const auto tag = sealed.last(kTagSize);
  const std::array<std::uint8_t, crypto_aead_chacha20poly1305_ietf_NPUBBYTES> nonce{};
  // The tag is checked in constant time before anything is decrypted; on a
  // mismatch no plaintext is produced.
  std::string plain(cipher.size(), '\0');
  if (crypto_aead_chacha20poly1305_ietf_decrypt_detached(
          reinterpret_cast<unsigned char*>(plain.data()), nullptr, cipher.data(), cipher.size(),
          tag.data(), nullptr, 0, nonce.data(), keys.recv_key.data()) != 0)
    throw Error::wrong_code();

  Record record = parse_record(plain);
  if (record.v != 1) throw Error::wrong_code();
  // A record that claims the receiver's own role (for example, two clients) is refused.
  if (record.role == keys.role) throw Error::wrong_code();
  PairedHost host;
  try {
    // Errors from decoding the key are rethrown as wrong_code, so a bad key looks the same as a
    // wrong code.
    host.static_pub = decode_key(record.static_pub);
  } catch (const Error&) {
    throw Error::wrong_code();
  }
  host.name = std::move(record.name);
  host.routing_id = std::move(keys.routing_id);
  return host;
}

bool x25519_result_is_zero(const Key32& own_private, const Key32& peer_public) {
  ensure_sodium();
  std::array<std::uint8_t, crypto_scalarmult_BYTES> shared{};
  // libsodium refuses (-1) exactly when the result is all zero.
  const bool zero = crypto_scalarmult(shared.data(), own_private.data(), peer_public.data()) != 0;
  // The product is wiped even though only the return code is used.
  sodium_memzero(shared.data(), shared.size());
  return zero;
}

}  // namespace qor
