// The Noise KK handshake and transport messages with fixed keys: the keys of
// tests/vectors/noise_kk_qor.json, so the vector's messages (the seeds) get
// through and every mutation of them exercises the failure paths.
//
// The first byte picks the mode:
//   0 initiator: message 2 from the peer (2-byte length), then the
//     responder's transport messages (each 2-byte length) decrypted in
//     order and decoded as frames
//   1 responder: message 1 from the peer, then the initiator's transport
//     messages, likewise
//   2 the handshake state itself: read a message into a payload buffer of a
//     given size, then write one with a payload into a buffer of a given
//     size (its bounds checks)
//   3 transport round trip: each plaintext piece encrypted and decrypted
//     again must come back unchanged, and with one byte changed must not
//     decrypt (the receiving nonce then stays where it was)
#include "support.hpp"

#include "error.hpp"
#include "frame.hpp"
#include "noise.hpp"

#include <array>
#include <memory>

using namespace qor;

namespace {

constexpr auto hex32 = fuzz::from_hex<32>;

const Key32 kInitStatic = hex32("3ab731c99e163405284c989c4744d49fb683c310bbbd21e62396e58a611a2cd2");
const Key32 kInitEphemeral = hex32("b18254f86192544c99acef63642cfeda43f854b4ded674be52094c457670a490");
const Key32 kInitStaticPublic = hex32("39b204a95c6f01945cbd17bdf48f60d9e51ffefc47308597630d44e2edcc774a");
const Key32 kRespStatic = hex32("a5821381e950009fd69302e67f363d0daebd9d6a06932e9d7e0a42c85168f644");
const Key32 kRespEphemeral = hex32("28fa19f129319e78f06dc7df173156d0bf7921ec31cfcf1a36c100a50b0b1861");
const Key32 kRespStaticPublic = hex32("d94ceae7677fdc89238222ad17bccedece66a970a5f3fa7f45488cf3e678b756");

// Decrypts the remaining pieces in order, decoding each plaintext as a frame.
void read_transport(NoiseReceiver& rx, fuzz::Input& in) {
  while (!in.empty()) {
    auto message = in.sized();
    const std::uint64_t nonce = rx.nonce;
    SharedBytes plain;
    try {
      plain = decrypt_message(rx, message);
    } catch (const Error&) {
      fuzz::check(rx.nonce == nonce, "failed decrypt moved the nonce");
      continue;
    }
    fuzz::check(rx.nonce == nonce + 1, "decrypt did not move the nonce by one");
    fuzz::check(plain.size() + NOISE_TAG_LEN == message.size(), "plaintext size");
    try {
      Frame f = decode_frame(plain);
      fuzz::check(f.payload.size() + FRAME_HEADER_LEN == plain.size(), "frame payload size");
    } catch (const Error&) {
    }
  }
}

void initiator(fuzz::Input& in) {
  auto hs = build_handshake(kInitStatic, kRespStaticPublic, kInitEphemeral);
  auto message1 = handshake_message1(hs);
  fuzz::check(message1.size() == 48, "message 1 size");
  std::optional<std::pair<NoiseSender, NoiseReceiver>> halves;
  try {
    halves = finish_handshake(std::move(hs), in.sized());
  } catch (const Error& e) {
    fuzz::check(e.is(ErrorKind::SessionRejected), "message 2 failure is not SessionRejected");
    return;
  }
  read_transport(halves->second, in);
}

void responder(fuzz::Input& in) {
  auto hs = build_responder_handshake(kRespStatic, kInitStaticPublic, kRespEphemeral);
  std::optional<ResponderResult> result;
  try {
    result = respond_handshake(std::move(hs), in.sized());
  } catch (const Error&) {
    return;
  }
  fuzz::check(result->message2.size() == 48, "message 2 size");
  read_transport(result->receiver, in);
}

void state_bounds(fuzz::Input& in) {
  auto hs = noise::HandshakeState(noise::Role::Responder, fuzz::bytes_of(NOISE_PROLOGUE), kRespStatic,
                                  kInitStaticPublic, kRespEphemeral);
  auto message = in.sized();
  std::vector<std::uint8_t> payload(in.u16());
  try {
    std::size_t n = hs.read_message(message, payload);
    fuzz::check(n + 48 == message.size(), "payload length");
  } catch (const Error&) {
    // Once failed, it stays failed.
    std::vector<std::uint8_t> out(128);
    try {
      hs.write_message({}, out);
    } catch (const Error&) {
      return;
    }
    fuzz::fail("write after a failed read succeeded");
  }
  auto body = in.sized();
  std::vector<std::uint8_t> out(in.u16());
  try {
    std::size_t n = hs.write_message(body, out);
    fuzz::check(n == noise::HandshakeState::message_len(body.size()) && n <= out.size(), "written length");
    fuzz::check(hs.is_finished(), "not finished after message 2");
  } catch (const Error&) {
    const std::size_t len = noise::HandshakeState::message_len(body.size());
    fuzz::check(len > out.size() || len > NOISE_MAX_MESSAGE, "write failed with room");
  }
}

void round_trip(fuzz::Input& in) {
  noise::SecretKey a(kInitEphemeral), b(kRespEphemeral);
  auto t = std::make_shared<const NoiseTransport>(true, a, b);
  auto back = std::make_shared<const NoiseTransport>(false, a, b);
  NoiseSender tx{t, 0};
  NoiseReceiver rx{back, 0};
  while (!in.empty()) {
    auto plain = in.sized();
    std::uint16_t flip = in.u16();
    SharedBytes message = encrypt_message(tx, plain);
    fuzz::check(message.size() == plain.size() + NOISE_TAG_LEN, "ciphertext size");
    std::vector<std::uint8_t> bad(message.begin(), message.end());
    bad[flip % bad.size()] ^= static_cast<std::uint8_t>(1u << (flip >> 13));
    const std::uint64_t nonce = rx.nonce;
    try {
      decrypt_message(rx, bad);
      fuzz::fail("changed message decrypted");
    } catch (const Error&) {
      fuzz::check(rx.nonce == nonce, "failed decrypt moved the nonce");
    }
    SharedBytes got = decrypt_message(rx, message);
    fuzz::check(std::equal(got.begin(), got.end(), plain.begin(), plain.end()), "round trip changed bytes");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  switch (in.byte() % 4) {
    case 0: initiator(in); break;
    case 1: responder(in); break;
    case 2: state_bounds(in); break;
    case 3: round_trip(in); break;
  }
  return 0;
}
