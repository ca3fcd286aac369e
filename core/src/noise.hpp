// Noise_KK_25519_ChaChaPoly_BLAKE2s for the tunnel.
//
// The handshake state machine (CipherState, SymmetricState, HandshakeState,
// named as in the Noise document) does no I/O: it writes and reads messages in
// caller buffers, and the tunnel carries them over the relay. A finished
// handshake splits into a sending half and a receiving half that share the
// two transport keys and keep a counter each, so the tunnel's writer and
// reader use them without a lock.
//
// Every failure is thrown as qor::Error; the Noise failures read
// "noise: {name}" with names such as "Input", "Dh", "Decrypt",
// "State(Exhausted)", "State(HandshakeNotFinished)".
#pragma once

#include "error.hpp"
#include "frame.hpp"
#include "keys.hpp"
#include "shared_bytes.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace qor {

inline constexpr std::string_view NOISE_PROTOCOL_NAME = "Noise_KK_25519_ChaChaPoly_BLAKE2s";
// Both ends of the tunnel give these 13 bytes to the handshake as its prologue.
inline constexpr std::string_view NOISE_PROLOGUE = "qor-tunnel-v1";
// The largest handshake or transport message.
inline constexpr std::size_t NOISE_MAX_MESSAGE = 65535;
inline constexpr std::size_t NOISE_TAG_LEN = 16;
inline constexpr std::size_t NOISE_DH_LEN = 32;
// Largest transport plaintext: 65535 - 16.
inline constexpr std::size_t MAX_PLAINTEXT = NOISE_MAX_MESSAGE - NOISE_TAG_LEN;

namespace noise {

// A 32-byte secret that is wiped when it goes away.
struct SecretKey {
  Key32 bytes{};
  SecretKey() = default;
  explicit SecretKey(const Key32& k) : bytes(k) {}
  SecretKey(const SecretKey&) = default;
  SecretKey& operator=(const SecretKey&) = default;
  ~SecretKey();
};

// One direction's cipher: a ChaCha20-Poly1305 key (once set) and its nonce.
class CipherState {
 public:
  void initialize_key(const Key32& key);
  bool has_key() const noexcept { return has_key_; }
  void set_nonce(std::uint64_t n) noexcept { n_ = n; }
  std::uint64_t nonce() const noexcept { return n_; }
  const Key32& key() const noexcept { return k_.bytes; }

  // Writes plaintext.size() + 16 bytes to `out` (plaintext as is without a
  // key) and advances the nonce. Throws "noise: State(Exhausted)" at nonce
  // 2^64 - 1, the nonce unchanged.
  void encrypt_with_ad(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> plaintext,
                       std::uint8_t* out);
  // Writes ciphertext.size() - 16 bytes to `out` and advances the nonce.
  // Throws "noise: Decrypt" when the tag does not verify and
  // "noise: State(Exhausted)" at nonce 2^64 - 1, the nonce unchanged.
  void decrypt_with_ad(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> ciphertext,
                       std::uint8_t* out);

 private:
  SecretKey k_;
  bool has_key_ = false;
  std::uint64_t n_ = 0;
};

class SymmetricState {
 public:
  explicit SymmetricState(std::string_view protocol_name);

  void mix_key(std::span<const std::uint8_t> input_key_material);
  void mix_hash(std::span<const std::uint8_t> data);
  // Output: plaintext.size() (+ 16 once a key is set) bytes to `out`.
  void encrypt_and_hash(std::span<const std::uint8_t> plaintext, std::uint8_t* out);
  void decrypt_and_hash(std::span<const std::uint8_t> ciphertext, std::uint8_t* out);
  bool has_key() const noexcept { return cs_.has_key(); }
  // The two transport keys: initiator to responder, responder to initiator.
  std::pair<SecretKey, SecretKey> split() const;
  const Key32& handshake_hash() const noexcept { return h_; }

 private:
  CipherState cs_;
  SecretKey ck_;
  Key32 h_{};
};

enum class Role { Initiator, Responder };

// The handshake of pattern KK:
//   -> s
//   <- s
//   ...
//   -> e, es, ss
//   <- e, ee, se
// Once a step fails, the state stays failed.
class HandshakeState {
 public:
  // `ephemeral_private` fixes the ephemeral key (known-answer tests only);
  // without it a fresh one is drawn when message is written.
  HandshakeState(Role role, std::span<const std::uint8_t> prologue, const Key32& static_private,
                 const Key32& remote_static_public, std::optional<Key32> ephemeral_private = std::nullopt);

  Role role() const noexcept { return role_; }
  // True when it is this side's turn to write.
  bool is_my_turn() const noexcept;
  bool is_finished() const noexcept { return step_ == 2; }
  const Key32& handshake_hash() const noexcept { return ss_.handshake_hash(); }
  // The two transport keys (initiator to responder first); finished only.
  std::pair<SecretKey, SecretKey> split() const;

  // Size of the next message with a payload of `payload_len` bytes.
  static constexpr std::size_t message_len(std::size_t payload_len) {
    return NOISE_DH_LEN + payload_len + NOISE_TAG_LEN;
  }
  // Writes the next message into `out`, returning its length. Throws
  // "noise: ..." (not this side's turn, `out` too small, message over 65535
  // bytes, a DH failure, no randomness).
  std::size_t write_message(std::span<const std::uint8_t> payload, std::span<std::uint8_t> out);
  // Reads the peer's next message, writing its payload into `payload_out`
  // and returning the payload's length. Throws "noise: ..." for a message
  // that is too short, too long, does not fit or does not verify.
  std::size_t read_message(std::span<const std::uint8_t> message, std::span<std::uint8_t> payload_out);

 private:
  void check_usable(bool writing) const;

  Role role_;
  SymmetricState ss_;
  SecretKey s_;
  Key32 s_pub_{};
  Key32 rs_{};
  std::optional<SecretKey> e_;
  Key32 e_pub_{};
  Key32 re_{};
  int step_ = 0;  // messages processed
  bool failed_ = false;
};

}  // namespace noise

// What a finished handshake leaves: the role taken and the two transport
// keys, never written again. Its nonces live in the two halves.
class NoiseTransport {
 public:
  NoiseTransport(bool initiator, const noise::SecretKey& initiator_to_responder,
                 const noise::SecretKey& responder_to_initiator)
      : initiator(initiator), i2r_(initiator_to_responder), r2i_(responder_to_initiator) {}

  const bool initiator;
  const Key32& sending_key() const noexcept { return initiator ? i2r_.bytes : r2i_.bytes; }
  const Key32& receiving_key() const noexcept { return initiator ? r2i_.bytes : i2r_.bytes; }

 private:
  noise::SecretKey i2r_;
  noise::SecretKey r2i_;
};

struct NoiseSender {
  std::shared_ptr<const NoiseTransport> transport;
  std::uint64_t nonce = 0;  // of the next message to send
};

struct NoiseReceiver {
  std::shared_ptr<const NoiseTransport> transport;
  std::uint64_t nonce = 0;  // expected on the next message received
};

// An initiator handshake state with the tunnel's prologue. The ephemeral
// key is drawn when message 1 is written; known-answer tests fix it.
noise::HandshakeState build_handshake(const Key32& local_private, const Key32& remote_public,
                                      std::optional<Key32> ephemeral_private = std::nullopt);
// The host's side of the same handshake (used by the local host double).
noise::HandshakeState build_responder_handshake(const Key32& local_private, const Key32& remote_public,
                                                std::optional<Key32> ephemeral_private = std::nullopt);

// Splits a finished handshake into its two halves, both at nonce 0. Throws
// "noise: State(HandshakeNotFinished)" otherwise.
std::pair<NoiseSender, NoiseReceiver> into_transport(noise::HandshakeState&& handshake);

// Encrypts one transport message into a buffer of exactly plaintext + 16
// bytes. Throws "plaintext too large" (over 65519 bytes) or
// "noise: State(Exhausted)"; the nonce moves on success only.
SharedBytes encrypt_message(NoiseSender& sender, std::span<const std::uint8_t> plaintext);
// The same for one frame, encrypted from its header and payload where they
// are (the frame is never joined into one buffer first).
SharedBytes encrypt_message(NoiseSender& sender, const EncodedFrame& frame);
// Decrypts one transport message into a buffer of the message's size and
// returns a view of its first size - 16 bytes. Throws "bad transport message
// length" (outside 16..65535) or "transport decrypt failed"; the nonce moves
// on success only.
SharedBytes decrypt_message(NoiseReceiver& receiver, std::span<const std::uint8_t> message);
// The same, in place when `message` is the only view of its buffer (a
// message just read): the plaintext is then a view of that buffer.
SharedBytes decrypt_message(NoiseReceiver& receiver, SharedBytes&& message);

// The initiator's two handshake steps around the I/O: message 1 (empty
// payload, 48 bytes), then reading message 2 and splitting. Any failure to
// read message 2 throws SessionRejected.
std::vector<std::uint8_t> handshake_message1(noise::HandshakeState& handshake);
std::pair<NoiseSender, NoiseReceiver> finish_handshake(noise::HandshakeState&& handshake,
                                                       std::span<const std::uint8_t> message2);

// The responder's step: reads message 1 (its payload is not used) and
// returns message 2 (empty payload) and the transport halves. Failures are
// "noise: ...".
struct ResponderResult {
  std::vector<std::uint8_t> message2;
  NoiseSender sender;
  NoiseReceiver receiver;
};
ResponderResult respond_handshake(noise::HandshakeState&& handshake, std::span<const std::uint8_t> message1);

}  // namespace qor
