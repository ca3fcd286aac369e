// Pairing: the code the user types, the peer's first SPAKE2 message and the
// peer's sealed record.
//
// The first byte picks the mode:
//   0 parse_code(text): digits before the first "-", lower case, trimmed;
//     parsing its own result gives it back
//   1 parse_record(text): what parses serialises to a record that parses to
//     the same
//   2 the client's side of the first case of tests/vectors/spake2_pairing.json
//     (its code, randomness and record): finish_pairing with the peer's first
//     message (the next 33 bytes), then open_peer_record with the rest as
//     the peer's sealed record
//   3 open_peer_record on a record sealed with the receiving key, so the
//     plaintext reaches the record checks (the first byte: which side opens)
//   4 open_peer_record on raw bytes (the tag must not verify)
// Checked besides: an opened record has a 32-byte key and the routing id of
// the keys it was opened with; every failure with the peer's bytes is
// WrongCode.
#include "support.hpp"

#include "crypto.hpp"
#include "error.hpp"
#include "pairing.hpp"
#include "base64.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>

using namespace qor;

namespace {

void code(std::string_view text) {
  PairingCode c;
  try {
    c = parse_code(text);
  } catch (const Error&) {
    return;
  }
  fuzz::check(!c.digits.empty() && std::all_of(c.digits.begin(), c.digits.end(), [](char ch) {
                return ch >= '0' && ch <= '9';
              }), "digits");
  fuzz::check(c.code.starts_with(c.digits + "-"), "code does not start with its digits");
  fuzz::check(std::none_of(c.code.begin(), c.code.end(), [](char ch) { return ch >= 'A' && ch <= 'Z'; }),
              "upper case left in the code");
  PairingCode again = parse_code(c.code);
  fuzz::check(again.code == c.code && again.digits == c.digits, "code not stable");
}

void record(std::string_view text) {
  Record r;
  try {
    r = parse_record(text);
  } catch (const Error& e) {
    fuzz::check(e.is(ErrorKind::WrongCode), "record failure is not WrongCode");
    return;
  }
  Record again = parse_record(serialize_record(r));
  fuzz::check(again.v == r.v && again.role == r.role && again.name == r.name && again.static_pub == r.static_pub,
              "record changed through its text");
}

std::array<std::uint8_t, 64> vector_random() {
  return fuzz::from_hex<64>(
      "1b77d2b84079e7aa85bd83ce33033344eabab099b7e07c88bf4c35ca76845de9"
      "12ec30e773c45cd060e739add2f98b2c843093ceafc18122b77eba784e6504db");
}

void exchange(fuzz::Input& in) {
  Record own{1, Role::Client, "lab-pc", "ObIEqVxvAZRcvRe99I9g2eUf/vxHMIWXYw1E4u3Md0o="};
  auto start = start_pairing(parse_code("4821-apple-river-stone"), Role::Client, own, vector_random());
  std::optional<PairKeys> keys;
  try {
    keys = finish_pairing(std::move(start.state), in.bytes(kFirstMessageSize));
  } catch (const Error& e) {
    fuzz::check(e.is(ErrorKind::WrongCode), "first message failure is not WrongCode");
    return;
  }
  fuzz::check(keys->routing_id.size() == 26, "routing id length");
  const std::string routing_id = keys->routing_id;
  try {
    PairedHost host = open_peer_record(std::move(*keys), in.rest());
    fuzz::check(host.routing_id == routing_id, "routing id");
  } catch (const Error& e) {
    fuzz::check(e.is(ErrorKind::WrongCode), "record failure is not WrongCode");
  }
}

void open_record(Role own_role, std::span<const std::uint8_t> sealed, bool seal) {
  PairKeys keys;
  keys.routing_id = "abcdefghijklmnopqrstuvwxyz";
  keys.role = own_role;
  for (std::size_t i = 0; i < keys.recv_key.size(); ++i) keys.recv_key[i] = static_cast<std::uint8_t>(0xA0 + i);
  std::vector<std::uint8_t> box;
  if (seal) {
    box.resize(sealed.size() + crypto_aead_chacha20poly1305_ietf_ABYTES);
    const std::array<std::uint8_t, crypto_aead_chacha20poly1305_ietf_NPUBBYTES> nonce{};
    unsigned long long len = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(box.data(), &len, sealed.data(), sealed.size(), nullptr, 0,
                                              nullptr, nonce.data(), keys.recv_key.data());
    sealed = box;
  }
  try {
    PairedHost host = open_peer_record(std::move(keys), sealed);
    fuzz::check(seal, "unsealed bytes opened");
    fuzz::check(host.routing_id == "abcdefghijklmnopqrstuvwxyz", "routing id");
    fuzz::check(host.static_pub == decode_key(encode_key(host.static_pub)), "peer key");
  } catch (const Error& e) {
    fuzz::check(e.is(ErrorKind::WrongCode), "record failure is not WrongCode");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!sodium_ready()) fuzz::fail("libsodium");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  switch (in.byte() % 5) {
    case 0: code(fuzz::Input::text_of(in.rest())); break;
    case 1: record(fuzz::Input::text_of(in.rest())); break;
    case 2: exchange(in); break;
    case 3: {
      Role role = in.byte() & 1 ? Role::Host : Role::Client;
      open_record(role, in.rest(), true);
      break;
    }
    case 4: open_record(Role::Client, in.rest(), false); break;
  }
  return 0;
}
