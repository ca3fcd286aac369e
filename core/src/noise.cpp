/*
 * Implements the Noise KK handshake and the transport encryption that follows it, on top of
 * OpenSSL's X25519, ChaCha20-Poly1305 and BLAKE2s. CipherState holds a key and a counting nonce.
 * SymmetricState carries the chaining key and the handshake hash and feeds DH outputs through
 * HKDF. HandshakeState drives the two messages: the initiator writes message 1, the responder
 * reads it and writes message 2, and each side then splits the chaining key into two transport
 * keys. into_transport puts those keys into one shared NoiseTransport, read by a NoiseSender and a
 * NoiseReceiver that each count their own nonce from 0.
 */
#include "noise.hpp"

#include "keys.hpp"
#include "panic.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <memory>

namespace qor {
namespace {

// ---- Primitives: X25519, ChaCha20-Poly1305, BLAKE2s (OpenSSL) --------------

constexpr std::size_t kHashLen = 32;
// HMAC depends on this block length, and blake2s() refuses a digest with any other value.
constexpr std::size_t kBlockLen = 64;
// The largest counter is never used as a nonce. Every encrypt and decrypt path stops before it, so
// one key covers at most 2^64 - 1 messages.
constexpr std::uint64_t kMaxNonce = std::numeric_limits<std::uint64_t>::max();

// Clears OpenSSL's error queue first, so the entries left by this failure are not picked up later
// by an unrelated error report. The thrown text carries only the step name, e.g. "noise: Dh".
[[noreturn]] void fail(std::string_view name) {
  ERR_clear_error();
  throw Error("noise: " + std::string(name));
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The cipher and hash are fetched once; without them no handshake of this
// protocol can exist, which is an internal failure.
const EVP_CIPHER* chachapoly() {
  // The fetched cipher is kept for the life of the process and never freed. A failed fetch panics
  // rather than throws.
  static EVP_CIPHER* const cipher = [] {
    EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    if (c == nullptr) panic("valid noise pattern");
    return c;
  }();
  return cipher;
}

const EVP_MD* blake2s() {
  static EVP_MD* const md = [] {
    EVP_MD* m = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
    // Both the size and the block length are checked, because hash2 and hmac expect exactly
    // 32-byte outputs and HMAC works on 64-byte blocks.
    if (m == nullptr || EVP_MD_get_size(m) != static_cast<int>(kHashLen) ||
        EVP_MD_get_block_size(m) != static_cast<int>(kBlockLen))
      panic("valid noise pattern");
    return m;
  }();
  return md;
}

// The Noise ChaChaPoly nonce: 4 zero bytes, then the counter little-endian.
void make_iv(std::uint64_t n, std::uint8_t iv[12]) {
  std::memset(iv, 0, 4);
  // For n = 0x0102 the 12 bytes are 00 00 00 00 02 01 00 00 00 00 00 00.
  for (int i = 0; i < 8; ++i) iv[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
}

// ENCRYPT(k, n, ad, plaintext) for a plaintext given in pieces, read in
// place: writes the pieces' total size + 16 bytes to out.
bool aead_encrypt(const Key32& key, std::uint64_t n, std::span<const std::uint8_t> ad,
                  std::initializer_list<std::span<const std::uint8_t>> plaintext, std::uint8_t* out) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  std::uint8_t iv[12];
  make_iv(n, iv);
  int len = 0;
  if (!ctx || EVP_EncryptInit_ex2(ctx.get(), chachapoly(), key.data(), iv, nullptr) != 1) return false;
  // Associated data goes through an update with a null output pointer, which feeds the tag without
  // producing ciphertext. An empty ad skips the call.
  if (!ad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1)
    return false;
  std::size_t done = 0;
  // The pieces are encrypted back to back into out. A header and a payload therefore come out as
  // one ciphertext without first being copied into one buffer.
  for (auto piece : plaintext) {
    if (!piece.empty() &&
        EVP_EncryptUpdate(ctx.get(), out + done, &len, piece.data(), static_cast<int>(piece.size())) != 1)
      return false;
    done += piece.size();
  }
  // ChaCha20 is a stream cipher, so the final call emits no bytes. The 16-byte tag is therefore
  // placed directly after the ciphertext, at out + done.
  if (EVP_EncryptFinal_ex(ctx.get(), out + done, &len) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(NOISE_TAG_LEN), out + done) == 1;
}

// DECRYPT(k, n, ad, ciphertext): writes ciphertext.size() - 16 bytes to out;
// false when the tag does not verify.
bool aead_decrypt(const Key32& key, std::uint64_t n, std::span<const std::uint8_t> ad,
                  std::span<const std::uint8_t> ciphertext, std::uint8_t* out) {
  // An input too short to hold a tag, e.g. 10 bytes, fails the same way as a bad tag.
  if (ciphertext.size() < NOISE_TAG_LEN) return false;
  const std::size_t body = ciphertext.size() - NOISE_TAG_LEN;
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  std::uint8_t iv[12];
  make_iv(n, iv);
  int len = 0;
  bool ok = ctx && EVP_DecryptInit_ex2(ctx.get(), chachapoly(), key.data(), iv, nullptr) == 1;
  ok = ok && (ad.empty() ||
              EVP_DecryptUpdate(ctx.get(), nullptr, &len, ad.data(), static_cast<int>(ad.size())) == 1);
  ok = ok && (body == 0 ||
              EVP_DecryptUpdate(ctx.get(), out, &len, ciphertext.data(), static_cast<int>(body)) == 1);
  // The tag is read from the last 16 input bytes. When out is the input buffer itself, decryption
  // overwrites only the body in front of the tag, so the tag stays intact.
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(NOISE_TAG_LEN),
                                 const_cast<std::uint8_t*>(ciphertext.data() + body)) == 1;
  std::uint8_t scratch[16];
  // The final call writes no plaintext; it is where the tag is checked. On failure, out may
  // already hold unverified bytes, which callers must not use.
  ok = ok && EVP_DecryptFinal_ex(ctx.get(), scratch, &len) == 1;
  // The queue is cleared on success and on failure alike, so a rejected tag leaves nothing behind
  // for a later error report.
  ERR_clear_error();
  return ok;
}

// HASH(a || b)
Key32 hash2(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  Key32 out{};
  unsigned int len = 0;
  // Empty spans are still fed. hash2(name, {}) is how a long protocol name becomes HASH(name).
  if (!ctx || EVP_DigestInit_ex2(ctx.get(), blake2s(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), a.data(), a.size()) != 1 ||
      EVP_DigestUpdate(ctx.get(), b.data(), b.size()) != 1 || EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 ||
      len != kHashLen)
    fail("Hash");
  return out;
}

// HMAC-HASH(key, data) with BLAKE2s (block length 64).
void hmac(const Key32& key, std::span<const std::uint8_t> data, Key32& out) {
  unsigned int len = 0;
  if (HMAC(blake2s(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len) ==
          nullptr ||
      len != kHashLen)
    fail("Hash");
}

// HKDF(chaining_key, input_key_material, 2) as the Noise document defines it.
void hkdf2(const Key32& chaining_key, std::span<const std::uint8_t> ikm, Key32& out1, Key32& out2) {
  // temp_key is a SecretKey, so its destructor wipes it when hkdf2 returns.
  noise::SecretKey temp_key;
  // chaining_key is read only by this first HMAC. A caller may therefore pass the same array as
  // chaining_key and out1, as mix_key does.
  hmac(chaining_key, ikm, temp_key.bytes);
  const std::uint8_t one = 0x01;
  hmac(temp_key.bytes, {&one, 1}, out1);
  std::uint8_t buf[kHashLen + 1];
  // out2 = HMAC(temp_key, out1 || 0x02). buf holds those 33 bytes and is wiped afterwards.
  std::memcpy(buf, out1.data(), kHashLen);
  buf[kHashLen] = 0x02;
  hmac(temp_key.bytes, buf, out2);
  OPENSSL_cleanse(buf, sizeof buf);
}

Pkey x25519_private(const Key32& priv) {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()));
  if (!key) fail("Dh");
  return key;
}

Key32 x25519_public(const Key32& priv) {
  Pkey key = x25519_private(priv);
  Key32 pub{};
  std::size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != pub.size()) fail("Dh");
  return pub;
}

// DH(private, public); OpenSSL refuses an all-zero result (a low-order point).
noise::SecretKey dh(const noise::SecretKey& priv, const Key32& pub) {
  // A key object is built from the private bytes on every call. Both keys and the context are
  // released by their unique_ptrs on every path, including when fail throws.
  Pkey own = x25519_private(priv.bytes);
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub.data(), pub.size()));
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own.get(), nullptr));
  noise::SecretKey out;
  std::size_t len = out.bytes.size();
  if (!peer || !ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.bytes.data(), &len) != 1 || len != out.bytes.size())
    fail("Dh");
  return out;
}

// Views a string's bytes without copying. It is used for the protocol name and the prologue.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

namespace noise {

// Every SecretKey, including the temporaries in mix_key and hkdf2, is wiped when it goes out of
// scope.
SecretKey::~SecretKey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }

// ---- CipherState -------------------------------------------------------------

void CipherState::initialize_key(const Key32& key) {
  // Setting a key restarts the nonce at 0. Each mix_key in the handshake therefore encrypts with a
  // fresh key starting from nonce 0.
  k_.bytes = key;
  has_key_ = true;
  n_ = 0;
}

void CipherState::encrypt_with_ad(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> plaintext,
                                  std::uint8_t* out) {
  // Before any key has been mixed in, the payload passes through unencrypted. memmove allows out
  // to overlap plaintext.
  if (!has_key_) {
    if (!plaintext.empty()) std::memmove(out, plaintext.data(), plaintext.size());
    return;
  }
  if (n_ == kMaxNonce) fail("State(Exhausted)");
  // The nonce advances only after success, so a failed call throws without consuming a nonce.
  if (!aead_encrypt(k_.bytes, n_, ad, {plaintext}, out)) fail("Encrypt");
  ++n_;
}

void CipherState::decrypt_with_ad(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> ciphertext,
                                  std::uint8_t* out) {
  if (!has_key_) {
    if (!ciphertext.empty()) std::memmove(out, ciphertext.data(), ciphertext.size());
    return;
  }
  if (n_ == kMaxNonce) fail("State(Exhausted)");
  if (!aead_decrypt(k_.bytes, n_, ad, ciphertext, out)) fail("Decrypt");
  ++n_;
}

// ---- SymmetricState ----------------------------------------------------------

SymmetricState::SymmetricState(std::string_view protocol_name) {
  const auto name = as_bytes(protocol_name);
  // A name of up to 32 bytes is copied into the start of h_, and a longer one is hashed. The
  // chaining key starts out equal to h_.
  if (name.size() <= kHashLen) {
    std::copy(name.begin(), name.end(), h_.begin());
  } else {
    h_ = hash2(name, {});
  }
  ck_.bytes = h_;
}

void SymmetricState::mix_key(std::span<const std::uint8_t> input_key_material) {
  SecretKey temp_k;
  // The new chaining key overwrites ck_ in place, and the second output becomes the cipher key.
  hkdf2(ck_.bytes, input_key_material, ck_.bytes, temp_k.bytes);
  cs_.initialize_key(temp_k.bytes);
}

void SymmetricState::mix_hash(std::span<const std::uint8_t> data) { h_ = hash2(h_, data); }

void SymmetricState::encrypt_and_hash(std::span<const std::uint8_t> plaintext, std::uint8_t* out) {
  cs_.encrypt_with_ad(h_, plaintext, out);
  // The hash covers the output as written. For a keyed state that is the plaintext plus the
  // 16-byte tag, e.g. 0 + 16 bytes for an empty payload; without a key it is just the copied
  // plaintext.
  mix_hash({out, plaintext.size() + (cs_.has_key() ? NOISE_TAG_LEN : 0)});
}

void SymmetricState::decrypt_and_hash(std::span<const std::uint8_t> ciphertext, std::uint8_t* out) {
  // h_ serves as the associated data before mix_hash changes it. This binds the payload to the
  // whole transcript so far.
  cs_.decrypt_with_ad(h_, ciphertext, out);
  // The received ciphertext, tag included, is hashed. This matches exactly what encrypt_and_hash
  // hashed on the writing side.
  mix_hash(ciphertext);
}

std::pair<SecretKey, SecretKey> SymmetricState::split() const {
  std::pair<SecretKey, SecretKey> keys;
  // With empty input key material, both outputs derive from the chaining key alone. Because split
  // is const, repeating it yields the same pair.
  hkdf2(ck_.bytes, {}, keys.first.bytes, keys.second.bytes);
  return keys;
}

// ---- HandshakeState (KK) -----------------------------------------------------

HandshakeState::HandshakeState(Role role, std::span<const std::uint8_t> prologue, const Key32& static_private,
                               const Key32& remote_static_public, std::optional<Key32> ephemeral_private)
    : role_(role), ss_(NOISE_PROTOCOL_NAME), s_(static_private), rs_(remote_static_public) {
  // A supplied ephemeral key replaces the random one that write_message would otherwise draw,
  // which makes the handshake reproducible.
  if (ephemeral_private) e_.emplace(*ephemeral_private);
  // The own static public key is derived here, because only the private half is passed in.
  s_pub_ = x25519_public(s_.bytes);
  ss_.mix_hash(prologue);
  // Pre-messages: -> s, <- s (initiator's static first).
  if (role_ == Role::Initiator) {
    ss_.mix_hash(s_pub_);
    ss_.mix_hash(rs_);
  } else {
    ss_.mix_hash(rs_);
    ss_.mix_hash(s_pub_);
  }
}

std::pair<SecretKey, SecretKey> HandshakeState::split() const {
  // Both conditions are checked, so a failed handshake can never yield transport keys.
  if (!is_finished() || failed_) fail("State(HandshakeNotFinished)");
  return ss_.split();
}

bool HandshakeState::is_my_turn() const noexcept {
  // Step 0 belongs to the initiator's write and step 1 to the responder's write.
  return (step_ == 0 && role_ == Role::Initiator) || (step_ == 1 && role_ == Role::Responder);
}

void HandshakeState::check_usable(bool writing) const {
  // The checks run in this order, so a failed handshake reports HandshakeFailed even when it is
  // also finished or out of turn.
  if (failed_) fail("State(HandshakeFailed)");
  if (is_finished()) fail("State(HandshakeAlreadyFinished)");
  if (is_my_turn() != writing) fail(writing ? "State(NotTurnToWrite)" : "State(NotTurnToRead)");
}

std::size_t HandshakeState::write_message(std::span<const std::uint8_t> payload, std::span<std::uint8_t> out) {
  check_usable(true);
  const std::size_t len = message_len(payload.size());
  // Both limits are checked before any state changes. An oversize payload or a short buffer
  // therefore fails with Input without marking the handshake failed.
  if (len > NOISE_MAX_MESSAGE || len > out.size()) fail("Input");
  try {
    // e
    if (!e_) {
      // Without a supplied ephemeral key, 32 random bytes are drawn at the first write. The
      // initiator keeps this key for its later read, which needs it for ee.
      e_.emplace();
      if (RAND_bytes(e_->bytes.data(), static_cast<int>(e_->bytes.size())) != 1) fail("Rng");
    }
    e_pub_ = x25519_public(e_->bytes);
    // Message layout: the 32-byte ephemeral public key, then the encrypted payload with its
    // 16-byte tag.
    std::memcpy(out.data(), e_pub_.data(), NOISE_DH_LEN);
    ss_.mix_hash(e_pub_);
    if (step_ == 0) {
      // initiator: es, ss
      ss_.mix_key(dh(*e_, rs_).bytes);
      ss_.mix_key(dh(s_, rs_).bytes);
    } else {
      // responder: ee, se
      ss_.mix_key(dh(*e_, re_).bytes);
      // The responder's se pairs its ephemeral key with the initiator's static key. This gives the
      // same value the initiator gets from its static key and the responder's ephemeral key.
      ss_.mix_key(dh(*e_, rs_).bytes);
    }
    ss_.encrypt_and_hash(payload, out.data() + NOISE_DH_LEN);
  } catch (...) {
    // A throw from the RNG, a DH or the encryption leaves the hash and keys partly updated. The
    // handshake is therefore marked failed, and check_usable refuses every later call.
    failed_ = true;
    throw;
  }
  // step_ advances only after a complete message.
  ++step_;
  return len;
}

std::size_t HandshakeState::read_message(std::span<const std::uint8_t> message,
                                         std::span<std::uint8_t> payload_out) {
  check_usable(false);
  // A message shorter than message_len(0), the size with an empty payload, cannot hold both the
  // ephemeral key and the tag. Unlike the write side's input errors, these errors fail the
  // handshake.
  if (message.size() > NOISE_MAX_MESSAGE || message.size() < message_len(0)) {
    failed_ = true;
    fail("Input");
  }
  // For example, a message of message_len(0) + 5 bytes carries a 5-byte payload.
  const std::size_t payload_len = message.size() - message_len(0);
  if (payload_out.size() < payload_len) {
    failed_ = true;
    fail("Input");
  }
  try {
    // e
    std::memcpy(re_.data(), message.data(), NOISE_DH_LEN);
    ss_.mix_hash(re_);
    if (step_ == 0) {
      // responder reads: es, ss
      ss_.mix_key(dh(s_, re_).bytes);
      ss_.mix_key(dh(s_, rs_).bytes);
    } else {
      // initiator reads: ee, se
      ss_.mix_key(dh(*e_, re_).bytes);
      // The initiator's se is DH(s, re), which matches the responder's DH(e, rs).
      ss_.mix_key(dh(s_, re_).bytes);
    }
    // Decryption fails if the two sides differ in static keys, prologue or transcript. This is
    // because h_ is the associated data and the key came from the DH results.
    ss_.decrypt_and_hash(message.subspan(NOISE_DH_LEN), payload_out.data());
  } catch (...) {
    failed_ = true;
    throw;
  }
  ++step_;
  return payload_len;
}

}  // namespace noise

// ---- Handshake as the tunnel runs it ----------------------------------------

noise::HandshakeState build_handshake(const Key32& local_private, const Key32& remote_public,
                                      std::optional<Key32> ephemeral_private) {
  // build_handshake makes the initiator side. NOISE_PROLOGUE is mixed into the hash before the
  // pre-messages.
  return noise::HandshakeState(noise::Role::Initiator, as_bytes(NOISE_PROLOGUE), local_private, remote_public,
                               ephemeral_private);
}

noise::HandshakeState build_responder_handshake(const Key32& local_private, const Key32& remote_public,
                                                std::optional<Key32> ephemeral_private) {
  return noise::HandshakeState(noise::Role::Responder, as_bytes(NOISE_PROLOGUE), local_private, remote_public,
                               ephemeral_private);
}

std::pair<NoiseSender, NoiseReceiver> into_transport(noise::HandshakeState&& handshake) {
  // Checked before split. split itself additionally refuses a failed handshake.
  if (!handshake.is_finished()) fail("State(HandshakeNotFinished)");
  auto keys = handshake.split();
  // Both directions share one immutable NoiseTransport, holding the two split keys and whether
  // this side initiated. The sender and the receiver each count their own nonce from 0.
  auto transport = std::make_shared<const NoiseTransport>(handshake.role() == noise::Role::Initiator,
                                                          keys.first, keys.second);
  return {NoiseSender{transport, 0}, NoiseReceiver{transport, 0}};
}

std::vector<std::uint8_t> handshake_message1(noise::HandshakeState& handshake) {
  // The buffer starts at the maximum message size and is shrunk to the length that write_message
  // returns.
  std::vector<std::uint8_t> buf(NOISE_MAX_MESSAGE, 0);
  buf.resize(handshake.write_message({}, buf));
  return buf;
}

std::pair<NoiseSender, NoiseReceiver> finish_handshake(noise::HandshakeState&& handshake,
                                                       std::span<const std::uint8_t> message2) {
  // The payload of message 2 is not used, whatever its length.
  std::vector<std::uint8_t> payload(NOISE_MAX_MESSAGE, 0);
  try {
    handshake.read_message(message2, payload);
  } catch (const Error&) {
    // Any Error while reading message 2 is reported as a rejected session: wrong turn, bad length,
    // or a Dh or Decrypt failure.
    throw Error::session_rejected();
  }
  return into_transport(std::move(handshake));
}

ResponderResult respond_handshake(noise::HandshakeState&& handshake, std::span<const std::uint8_t> message1) {
  std::vector<std::uint8_t> payload(NOISE_MAX_MESSAGE, 0);
  // Errors here propagate as they are, with their "noise: " text, rather than being mapped to a
  // rejected session.
  handshake.read_message(message1, payload);
  // message2 is sized exactly for an empty payload, which is enough to pass write_message's length
  // check.
  std::vector<std::uint8_t> message2(noise::HandshakeState::message_len(0));
  handshake.write_message({}, message2);
  auto [sender, receiver] = into_transport(std::move(handshake));
  return {std::move(message2), std::move(sender), std::move(receiver)};
}

// ---- Transport messages ------------------------------------------------------

SharedBytes encrypt_message(NoiseSender& sender, std::span<const std::uint8_t> plaintext) {
  // The size limit throws a plain Error with no "noise: " prefix. An exhausted nonce throws
  // State(Exhausted).
  if (plaintext.size() > MAX_PLAINTEXT) throw Error("plaintext too large");
  if (sender.nonce == kMaxNonce) fail("State(Exhausted)");
  // The output holds the ciphertext plus the 16-byte tag, e.g. 100 plaintext bytes give a 116-byte
  // message.
  auto [out, p] = SharedBytes::allocate(plaintext.size() + NOISE_TAG_LEN);
  if (!aead_encrypt(sender.transport->sending_key(), sender.nonce, {}, {plaintext}, p)) fail("Encrypt");
  // The nonce advances only after success. The receiver's own counter must therefore see the
  // messages in the order they were sent.
  ++sender.nonce;
  return out;
}

SharedBytes encrypt_message(NoiseSender& sender, const EncodedFrame& frame) {
  if (frame.size() > MAX_PLAINTEXT) throw Error("plaintext too large");
  if (sender.nonce == kMaxNonce) fail("State(Exhausted)");
  auto [out, p] = SharedBytes::allocate(frame.size() + NOISE_TAG_LEN);
  // Header and payload are encrypted as one plaintext, straight from their own buffers.
  if (!aead_encrypt(sender.transport->sending_key(), sender.nonce, {}, {frame.header(), frame.payload().span()}, p))
    fail("Encrypt");
  ++sender.nonce;
  return out;
}

SharedBytes decrypt_message(NoiseReceiver& receiver, std::span<const std::uint8_t> message) {
  // A length outside 16..NOISE_MAX_MESSAGE is refused before any decryption.
  if (message.size() < NOISE_TAG_LEN || message.size() > NOISE_MAX_MESSAGE)
    throw Error("bad transport message length");
  // An exhausted nonce is reported with the same text as a bad tag.
  if (receiver.nonce == kMaxNonce) throw Error("transport decrypt failed");
  auto [out, p] = SharedBytes::allocate(message.size());
  if (!aead_decrypt(receiver.transport->receiving_key(), receiver.nonce, {}, message, p))
    throw Error("transport decrypt failed");
  ++receiver.nonce;
  // The last 16 allocated bytes are never written, and the slice drops them, e.g. 116 bytes in,
  // 100 bytes out.
  return out.slice(0, message.size() - NOISE_TAG_LEN);
}

SharedBytes decrypt_message(NoiseReceiver& receiver, SharedBytes&& message) {
  SharedBytes own = std::move(message);
  std::uint8_t* p = own.unique_data();
  // When unique_data gives no writable pointer, the copying overload decrypts into a fresh buffer
  // instead.
  if (!p) return decrypt_message(receiver, own.span());
  if (own.size() < NOISE_TAG_LEN || own.size() > NOISE_MAX_MESSAGE) throw Error("bad transport message length");
  if (receiver.nonce == kMaxNonce) throw Error("transport decrypt failed");
  // Here the message is decrypted in place, with p serving as both the ciphertext's and the
  // plaintext's address.
  if (!aead_decrypt(receiver.transport->receiving_key(), receiver.nonce, {}, own.span(), p))
    throw Error("transport decrypt failed");
  ++receiver.nonce;
  return own.slice(0, own.size() - NOISE_TAG_LEN);
}

}  // namespace qor
