/*
 * Tests the Noise KK handshake and transport wrappers in several ways: known-answer vectors with
 * fixed keys, the program's own entry points (build_handshake, handshake_message1,
 * finish_handshake, respond_handshake), rejection of bad second messages, size limits, nonce
 * handling, and a live exchange with a Python responder over pipes. Keys and vectors arrive as hex
 * and become bytes through unhex and key_of. Most tests build finished NoiseSender/NoiseReceiver
 * halves. They then check that ciphertexts, counters and error texts match, including that refused
 * input leaves the counters where they were.
 */
#include "noise.hpp"

#include "error.hpp"
#include "frame.hpp"
#include "launcher.hpp"

#include <gtest/gtest.h>

#include "error_of.hpp"
#include <nlohmann/json.hpp>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <limits>
#include <string>
#include <vector>

namespace qor {
namespace {

using Bytes = std::vector<std::uint8_t>;
using noise::HandshakeState;
using noise::Role;

// Reads pairs of hex digits; a trailing odd digit is ignored, and a pair that is not hex makes
// std::stoi throw.
Bytes unhex(const std::string& hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// A hex string of the wrong length records a test failure but still returns: extra bytes are cut
// off and missing ones stay zero.
Key32 key_of(const std::string& hex) {
  Bytes b = unhex(hex);
  Key32 k{};
  EXPECT_EQ(b.size(), k.size());
  std::copy_n(b.begin(), std::min(b.size(), k.size()), k.begin());
  return k;
}

Bytes bytes_of(std::span<const std::uint8_t> s) { return Bytes(s.begin(), s.end()); }

// QOR_VECTORS_DIR comes from the build. A missing file is reported, and nlohmann::json then throws
// when parsing the unopened stream.
nlohmann::json load_vectors(const std::string& name) {
  std::ifstream in(std::string(QOR_VECTORS_DIR) + "/" + name);
  EXPECT_TRUE(in) << name;
  return nlohmann::json::parse(in);
}

using qor::test::error_of;

// Both sides of a handshake between fresh static keys, finished.
struct Pair {
  NoiseSender client_tx, host_tx;
  NoiseReceiver client_rx, host_rx;
};

// Runs a whole handshake between fresh static keys through the program's entry points. The client
// writes message 1, the host state reads it and answers with message 2, and the client finishes
// with it. The four transport halves are returned with their counters untouched.
Pair connected_pair() {
  StaticKeypair client = generate_static_keypair();
  StaticKeypair host = generate_static_keypair();
  HandshakeState initiator = build_handshake(client.private_key, host.public_key);
  Bytes m1 = handshake_message1(initiator);
  ResponderResult r = respond_handshake(build_responder_handshake(host.private_key, client.public_key), m1);
  auto [tx, rx] = finish_handshake(std::move(initiator), r.message2);
  return Pair{std::move(tx), std::move(r.sender), std::move(rx), std::move(r.receiver)};
}

// ---- Known answers -----------------------------------------------------------

// Runs one vector in the cacophony format: both roles with fixed keys,
// every message compared byte for byte, every message read by the other side.
void run_vector(const nlohmann::json& v) {
  // The two prologues are read separately, so a vector may give each side its own.
  const Bytes init_prologue = unhex(v["init_prologue"]);
  const Bytes resp_prologue = unhex(v["resp_prologue"]);
  HandshakeState init(Role::Initiator, init_prologue, key_of(v["init_static"]), key_of(v["init_remote_static"]),
                      key_of(v["init_ephemeral"]));
  HandshakeState resp(Role::Responder, resp_prologue, key_of(v["resp_static"]), key_of(v["resp_remote_static"]),
                      key_of(v["resp_ephemeral"]));
  const auto& messages = v["messages"];
  ASSERT_GE(messages.size(), 2u);

  // Indexes 0 and 1 are the two KK handshake messages: the initiator writes the first and the
  // responder the second. Each is compared with the vector and read back by the other side.
  for (std::size_t i = 0; i < 2; ++i) {
    HandshakeState& writer = i == 0 ? init : resp;
    HandshakeState& reader = i == 0 ? resp : init;
    const Bytes payload = unhex(messages[i]["payload"]);
    // Sized to the largest Noise message, then shrunk to the length write_message reports.
    Bytes out(NOISE_MAX_MESSAGE);
    out.resize(writer.write_message(payload, out));
    EXPECT_EQ(out, unhex(messages[i]["ciphertext"])) << "handshake message " << i;
    Bytes read(NOISE_MAX_MESSAGE);
    read.resize(reader.read_message(out, read));
    EXPECT_EQ(read, payload);
  }
  ASSERT_TRUE(init.is_finished() && resp.is_finished());
  EXPECT_EQ(init.handshake_hash(), resp.handshake_hash());
  if (v.contains("handshake_hash")) {
    EXPECT_EQ(init.handshake_hash(), key_of(v["handshake_hash"]));
  }

  // Both states are finished at this point, so into_transport can split each into a sender and a
  // receiver.
  auto [init_tx, init_rx] = into_transport(std::move(init));
  auto [resp_tx, resp_rx] = into_transport(std::move(resp));
  // Only some vectors carry transport keys. The initiator's sending key is the
  // initiator-to-responder key, and its receiving key is the other direction's.
  if (v.contains("transport_key_initiator_to_responder")) {
    EXPECT_EQ(init_tx.transport->sending_key(), key_of(v["transport_key_initiator_to_responder"]));
    EXPECT_EQ(init_rx.transport->receiving_key(), key_of(v["transport_key_responder_to_initiator"]));
  }
  for (std::size_t i = 2; i < messages.size(); ++i) {
    // Transport messages keep alternating after the handshake: even indexes (2, 4, ...) go from
    // initiator to responder, odd ones go back.
    const bool from_initiator = i % 2 == 0;
    NoiseSender& tx = from_initiator ? init_tx : resp_tx;
    NoiseReceiver& rx = from_initiator ? resp_rx : init_rx;
    if (messages[i].contains("nonce")) {
      EXPECT_EQ(tx.nonce, messages[i]["nonce"].get<std::uint64_t>());
    }
    const Bytes payload = unhex(messages[i]["payload"]);
    // encrypt_message advances tx's nonce, so the messages must be handled in the vector's order.
    SharedBytes ct = encrypt_message(tx, payload);
    EXPECT_EQ(bytes_of(ct), unhex(messages[i]["ciphertext"])) << "transport message " << i;
    EXPECT_EQ(bytes_of(decrypt_message(rx, ct)), payload);
  }
}

TEST(NoiseVectors, PublicKkVectors) {
  const auto file = load_vectors("noise_kk_25519_chachapoly_blake2s.json");
  // The public file must hold exactly three KK vectors, and each must name the same protocol the
  // program uses.
  ASSERT_EQ(file["vectors"].size(), 3u);
  for (const auto& v : file["vectors"]) {
    // noise-c names the protocol in "name", the others in "protocol_name".
    ASSERT_EQ(v.value("protocol_name", v.value("name", "")), NOISE_PROTOCOL_NAME);
    // Labels any failure with the vector's prologue.
    SCOPED_TRACE(v["init_prologue"].get<std::string>());
    run_vector(v);
  }
}

TEST(NoiseVectors, TunnelHandshakeAsTheProgramRunsIt) {
  const auto v = load_vectors("noise_kk_qor.json");
  // The program's vector must use NOISE_PROLOGUE, so it checks the tunnel with the exact bytes the
  // program hashes.
  EXPECT_EQ(unhex(v["init_prologue"]), Bytes(NOISE_PROLOGUE.begin(), NOISE_PROLOGUE.end()));
  run_vector(v);

  // The same through the program's own entry points.
  HandshakeState hs = build_handshake(key_of(v["init_static"]), key_of(v["init_remote_static"]),
                                      key_of(v["init_ephemeral"]));
  Bytes m1 = handshake_message1(hs);
  // In KK, message 1 is the 32-byte ephemeral public key plus the 16-byte tag over the empty
  // payload.
  EXPECT_EQ(m1.size(), 48u);
  EXPECT_EQ(m1, unhex(v["messages"][0]["ciphertext"]));
  // finish_handshake reads the vector's message 2 and returns transport halves whose counters both
  // start at zero.
  auto [tx, rx] = finish_handshake(std::move(hs), unhex(v["messages"][1]["ciphertext"]));
  EXPECT_TRUE(tx.transport->initiator);
  EXPECT_EQ(tx.nonce, 0u);
  EXPECT_EQ(rx.nonce, 0u);
  EXPECT_EQ(bytes_of(encrypt_message(tx, unhex(v["messages"][2]["payload"]))),
            unhex(v["messages"][2]["ciphertext"]));
  // Message 3 comes from the responder; after decrypting it must decode as a Hello frame.
  SharedBytes hello = decrypt_message(rx, unhex(v["messages"][3]["ciphertext"]));
  EXPECT_EQ(decode_frame(hello).kind, FrameKind::Hello);

  // The responder side for the host double gives the host's messages.
  ResponderResult r = respond_handshake(
      build_responder_handshake(key_of(v["resp_static"]), key_of(v["resp_remote_static"]), key_of(v["resp_ephemeral"])),
      m1);
  // With the same fixed keys and ephemeral, the responder reproduces message 2 exactly, and its
  // sender is marked as not the initiator.
  EXPECT_EQ(r.message2, unhex(v["messages"][1]["ciphertext"]));
  EXPECT_FALSE(r.sender.transport->initiator);
  EXPECT_EQ(bytes_of(encrypt_message(r.sender, unhex(v["messages"][3]["payload"]))),
            unhex(v["messages"][3]["ciphertext"]));
}

TEST(NoiseVectors, NegativeCases) {
  const auto v = load_vectors("noise_kk_qor.json");
  // Each negative case carries one of two things. It is either a forged message 2, which
  // finish_handshake must reject as a key mismatch, or a transport ciphertext to decrypt at a
  // given nonce.
  for (const auto& n : v["negative"]) {
    SCOPED_TRACE(n["case"].get<std::string>());
    HandshakeState hs = build_handshake(key_of(v["init_static"]), key_of(v["init_remote_static"]),
                                        key_of(v["init_ephemeral"]));
    Bytes m1 = handshake_message1(hs);
    if (n.contains("message2")) {
      try {
        finish_handshake(std::move(hs), unhex(n["message2"]));
        ADD_FAILURE() << "message 2 accepted";
      } catch (const Error& e) {
        EXPECT_TRUE(e.is(ErrorKind::SessionRejected));
        EXPECT_EQ(e.chain(), "session rejected: peer key mismatch");
      }
    } else {
      auto [tx, rx] = finish_handshake(std::move(hs), unhex(v["messages"][1]["ciphertext"]));
      // Sets the receiver's counter directly to the case's nonce before decrypting.
      rx.nonce = n["nonce"].get<std::uint64_t>();
      EXPECT_EQ(error_of([&] { decrypt_message(rx, unhex(n["ciphertext"])); }), "transport decrypt failed");
      // A failed decrypt leaves the counter where it was, so this expects each negative transport
      // case to use nonce 1.
      EXPECT_EQ(rx.nonce, 1u);
    }
  }
}

// ---- Handshake failures --------------------------------------------------------

TEST(NoiseHandshake, ShortLongOrForeignMessageTwoIsSessionRejected) {
  StaticKeypair client = generate_static_keypair();
  StaticKeypair host = generate_static_keypair();
  StaticKeypair impostor = generate_static_keypair();
  // A private key from a fresh keypair is reused as the ephemeral, so the client's message 1 is
  // the same in every case and only the responder changes.
  const Key32 ephemeral = generate_static_keypair().private_key;

  // Message 2 from `responder` to the client's message 1 with the same
  // ephemeral key, so only the responder's static key differs.
  auto message2_from = [&](const StaticKeypair& responder, const Bytes& payload) {
    // Replays the client's side to get message 1, then lets the given responder read it and write
    // message 2 with the payload.
    HandshakeState hs = build_handshake(client.private_key, responder.public_key, ephemeral);
    Bytes m1 = handshake_message1(hs);
    HandshakeState resp = build_responder_handshake(responder.private_key, client.public_key);
    Bytes p(NOISE_MAX_MESSAGE);
    resp.read_message(m1, p);
    Bytes m2(NOISE_MAX_MESSAGE);
    m2.resize(resp.write_message(payload, m2));
    return m2;
  };

  struct Case {
    const char* name;
    Bytes message2;
  };
  // A well-formed message 2 from the real host must be accepted first, so each failure below comes
  // from the changed input alone.
  Bytes good = message2_from(host, {});
  {
    HandshakeState hs = build_handshake(client.private_key, host.public_key, ephemeral);
    handshake_message1(hs);
    EXPECT_NO_THROW(finish_handshake(std::move(hs), good));
  }
  // The cases are a different responder key, one byte short of 48, empty, and longer than any
  // Noise message. Each must surface as SessionRejected rather than as a lower-level noise error.
  std::vector<Case> cases{
      {"from a host with other static keys", message2_from(impostor, {})},
      {"47 bytes", Bytes(good.begin(), good.end() - 1)},
      {"empty", {}},
      {"over 65535 bytes", Bytes(NOISE_MAX_MESSAGE + 1, 0x42)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh initiator for each case, because finish_handshake consumes the state.
    HandshakeState hs = build_handshake(client.private_key, host.public_key, ephemeral);
    handshake_message1(hs);
    try {
      finish_handshake(std::move(hs), c.message2);
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_TRUE(e.is(ErrorKind::SessionRejected)) << e.chain();
    }
  }
}

TEST(NoiseHandshake, MessageTwoWithAPayloadIsAccepted) {
  StaticKeypair client = generate_static_keypair();
  StaticKeypair host = generate_static_keypair();
  // Payload sizes 1 and the largest that still fits: 48 bytes of handshake overhead plus the
  // payload must not pass NOISE_MAX_MESSAGE.
  for (std::size_t payload_len : {std::size_t{1}, NOISE_MAX_MESSAGE - 48}) {
    HandshakeState hs = build_handshake(client.private_key, host.public_key);
    Bytes m1 = handshake_message1(hs);
    HandshakeState resp = build_responder_handshake(host.private_key, client.public_key);
    Bytes p(NOISE_MAX_MESSAGE);
    resp.read_message(m1, p);
    Bytes m2(NOISE_MAX_MESSAGE);
    m2.resize(resp.write_message(Bytes(payload_len, 7), m2));
    EXPECT_EQ(m2.size(), 48 + payload_len);
    auto [tx, rx] = finish_handshake(std::move(hs), m2);
    // The responder's transport halves come from its own state. A round trip shows that both sides
    // derived the same keys even with a payload in message 2.
    auto [rtx, rrx] = into_transport(std::move(resp));
    EXPECT_EQ(bytes_of(decrypt_message(rrx, encrypt_message(tx, Bytes{1, 2, 3}))), (Bytes{1, 2, 3}));
  }
}

TEST(NoiseHandshake, AnotherPrologueCannotComplete) {
  StaticKeypair client = generate_static_keypair();
  StaticKeypair host = generate_static_keypair();
  HandshakeState hs = build_handshake(client.private_key, host.public_key);
  Bytes m1 = handshake_message1(hs);
  const Bytes other{'q', 'o', 'r', '-', 't', 'u', 'n', 'n', 'e', 'l', '-', 'v', '2'};
  // A responder with a prologue other than the initiator's hashes different data. The tag on
  // message 1 then does not verify, and read_message fails with a decrypt error.
  HandshakeState resp(Role::Responder, other, host.private_key, client.public_key);
  Bytes p(NOISE_MAX_MESSAGE);
  EXPECT_EQ(error_of([&] { resp.read_message(m1, p); }), "noise: Decrypt");
}

TEST(NoiseHandshake, IntoTransportNeedsAFinishedHandshake) {
  StaticKeypair client = generate_static_keypair();
  StaticKeypair host = generate_static_keypair();
  HandshakeState hs = build_handshake(client.private_key, host.public_key);
  // Neither an unstarted state nor one that has only written message 1 can be turned into
  // transport.
  EXPECT_EQ(error_of([&] { into_transport(std::move(hs)); }), "noise: State(HandshakeNotFinished)");
  HandshakeState hs2 = build_handshake(client.private_key, host.public_key);
  handshake_message1(hs2);
  EXPECT_EQ(error_of([&] { into_transport(std::move(hs2)); }), "noise: State(HandshakeNotFinished)");
  // Out of turn and after a failure the state refuses to go on.
  HandshakeState hs3 = build_handshake(client.private_key, host.public_key);
  Bytes buf(NOISE_MAX_MESSAGE);
  // A fresh initiator must write first, so a read is refused as out of turn.
  EXPECT_EQ(error_of([&] { hs3.read_message(Bytes(48), buf); }), "noise: State(NotTurnToRead)");
}

// ---- Transport messages ------------------------------------------------------

TEST(NoiseTransport, MessageSizesAtTheLimits) {
  Pair p = connected_pair();
  // Empty, one byte and MAX_PLAINTEXT all fit, and each ciphertext is the plaintext plus the
  // 16-byte tag.
  for (std::size_t len : {std::size_t{0}, std::size_t{1}, MAX_PLAINTEXT}) {
    Bytes plaintext(len, 0x5a);
    SharedBytes ct = encrypt_message(p.client_tx, plaintext);
    EXPECT_EQ(ct.size(), len + 16);
    SharedBytes pt = decrypt_message(p.host_rx, ct);
    EXPECT_EQ(bytes_of(pt), plaintext);
  }
  // Three successful messages leave both counters at 3.
  EXPECT_EQ(p.client_tx.nonce, 3u);
  EXPECT_EQ(p.host_rx.nonce, 3u);

  // An oversized plaintext is refused without using up a nonce.
  EXPECT_EQ(error_of([&] { encrypt_message(p.client_tx, Bytes(MAX_PLAINTEXT + 1)); }), "plaintext too large");
  EXPECT_EQ(p.client_tx.nonce, 3u);
  // 0 and 15 bytes are shorter than a tag, and NOISE_MAX_MESSAGE + 1 is over the limit. All three
  // are refused by length, and none of them moves the receiver's counter.
  for (std::size_t len : {std::size_t{0}, std::size_t{15}, NOISE_MAX_MESSAGE + 1}) {
    EXPECT_EQ(error_of([&] { decrypt_message(p.host_rx, Bytes(len)); }), "bad transport message length") << len;
  }
  EXPECT_EQ(p.host_rx.nonce, 3u);
}

TEST(NoiseTransport, DecryptedPlaintextViewsTheMessageBuffer) {
  Pair p = connected_pair();
  EncodedFrame frame = encode_frame(FrameKind::Data, 5, LAST_CHUNK, Bytes{1, 2, 3});
  SharedBytes pt = decrypt_message(p.host_rx, encrypt_message(p.client_tx, frame));
  Frame f = decode_frame(pt);
  // The payload is a view into the decrypted buffer, starting after the 6-byte header of this Data
  // frame, rather than a copy.
  EXPECT_EQ(f.payload.data(), pt.data() + 6);
  EXPECT_EQ(bytes_of(f.payload), (Bytes{1, 2, 3}));
}

TEST(NoiseTransport, ReplayedSkippedOrCrossedMessagesFail) {
  Pair p = connected_pair();
  SharedBytes m0 = encrypt_message(p.client_tx, Bytes{1});
  SharedBytes m1 = encrypt_message(p.client_tx, Bytes{2});
  SharedBytes m2 = encrypt_message(p.client_tx, Bytes{3});

  // Skipping nonce 0.
  EXPECT_EQ(error_of([&] { decrypt_message(p.host_rx, m1); }), "transport decrypt failed");
  // A failed decrypt does not advance the counter, so m0 can still be read next.
  EXPECT_EQ(p.host_rx.nonce, 0u);
  EXPECT_EQ(bytes_of(decrypt_message(p.host_rx, m0)), Bytes{1});
  // Replaying it.
  EXPECT_EQ(error_of([&] { decrypt_message(p.host_rx, m0); }), "transport decrypt failed");
  // After m0 the counter is 1, so m1, refused earlier, is now accepted.
  EXPECT_EQ(bytes_of(decrypt_message(p.host_rx, m1)), Bytes{2});
  // A flipped bit.
  Bytes bad = bytes_of(m2);
  bad.back() ^= 1;
  EXPECT_EQ(error_of([&] { decrypt_message(p.host_rx, bad); }), "transport decrypt failed");
  // The untouched m2 still decrypts, because the corrupted copy did not move the counter.
  EXPECT_EQ(bytes_of(decrypt_message(p.host_rx, m2)), Bytes{3});
  // The directions have separate keys: a client message reflected back fails.
  SharedBytes reflected = encrypt_message(p.client_tx, Bytes{4});
  // client_rx expects the host's key for its direction, so the client's own message fails there
  // even though the counter is still 0.
  EXPECT_EQ(error_of([&] { decrypt_message(p.client_rx, reflected); }), "transport decrypt failed");
  // And separate counters.
  EXPECT_EQ(bytes_of(decrypt_message(p.client_rx, encrypt_message(p.host_tx, Bytes{9}))), Bytes{9});
}

// Starts both counters one below the maximum. One message still goes through; after it, encrypt
// fails with Exhausted and leaves the counter at the maximum. The receiver, now at the maximum
// too, refuses even a ciphertext it already read.
TEST(NoiseTransport, NonceNeverWraps) {
  Pair p = connected_pair();
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  p.client_tx.nonce = kMax - 1;
  p.host_rx.nonce = kMax - 1;
  SharedBytes last = encrypt_message(p.client_tx, Bytes{1});
  EXPECT_EQ(bytes_of(decrypt_message(p.host_rx, last)), Bytes{1});
  EXPECT_EQ(error_of([&] { encrypt_message(p.client_tx, Bytes{2}); }), "noise: State(Exhausted)");
  EXPECT_EQ(p.client_tx.nonce, kMax);
  EXPECT_EQ(error_of([&] { decrypt_message(p.host_rx, last); }), "transport decrypt failed");
  EXPECT_EQ(p.host_rx.nonce, kMax);
}

// ---- Against an independent implementation ----------------------------------

// The Python responder of tests/interop, run with Debian's Python, spoken to
// through its standard input and output with length-prefixed messages.
class PythonResponder {
 public:
  // Starts the Python script with hex-encoded keys, plus the message-2 payload when it is not
  // empty, as arguments. Standard input and output are both piped, and the pipe ends are taken
  // from the process, so this object closes them.
  PythonResponder(const Key32& static_private, const Key32& initiator_public, const Bytes& payload2 = {}) {
    auto hex = [](std::span<const std::uint8_t> b) {
      std::string s;
      for (std::uint8_t c : b) s += fmt::format("{:02x}", c);
      return s;
    };
    std::vector<std::string> args{"/usr/bin/python3", std::string(QOR_SOURCE_DIR) + "/tests/interop/noise_responder.py",
                                  hex(static_private), hex(initiator_public)};
    if (!payload2.empty()) args.push_back(hex(payload2));
    using qor::platform::Stdio;
    process_ = qor::platform::launch(args[0], {.args = {args.begin() + 1, args.end()},
                                               .in = {Stdio::pipe},
                                               .out = {Stdio::pipe}});
    to_ = process_.take_stdin();
    from_ = process_.take_stdout();
  }
  // Closing the input first lets the script see end of input; the output pipe is closed after.
  ~PythonResponder() {
    close_input();
    if (from_ >= 0) close(from_);
  }

  void send(std::span<const std::uint8_t> message) {
    // A four-byte big-endian length comes first; for example, a 48-byte message is sent as 00 00
    // 00 30 followed by the bytes.
    std::uint8_t header[4] = {static_cast<std::uint8_t>(message.size() >> 24),
                              static_cast<std::uint8_t>(message.size() >> 16),
                              static_cast<std::uint8_t>(message.size() >> 8), static_cast<std::uint8_t>(message.size())};
    write_all(header);
    write_all(message);
  }

  // The next message, or none at end of output (or after 20 s).
  std::optional<Bytes> receive() {
    Bytes header(4);
    if (!read_exact(header)) return std::nullopt;
    // Rebuilds the big-endian length from the header, highest byte first.
    Bytes body((std::size_t{header[0]} << 24) | (std::size_t{header[1]} << 16) | (std::size_t{header[2]} << 8) |
               header[3]);
    if (!read_exact(body)) return std::nullopt;
    return body;
  }

  void close_input() {
    if (to_ >= 0) close(to_);
    to_ = -1;
  }

  // The exit status after end of input.
  int finish() {
    // The script ends at end of input, so input is closed before waiting. A death by signal is
    // reported as -1, so it cannot pass as exit code 0.
    close_input();
    int code = process_.wait();
    return process_.end_signal() ? -1 : code;
  }

 private:
  // Loops over partial writes. With SIGPIPE ignored, a dead reader makes write fail, and that
  // throws.
  void write_all(std::span<const std::uint8_t> b) {
    while (!b.empty()) {
      ssize_t n = write(to_, b.data(), b.size());
      if (n <= 0) throw std::runtime_error("write to responder failed");
      b = b.subspan(static_cast<std::size_t>(n));
    }
  }
  bool read_exact(std::span<std::uint8_t> b) {
    while (!b.empty()) {
      pollfd p{from_, POLLIN, 0};
      // Waits at most 20 s for each chunk. A timeout, a poll error, end of file or a read error
      // all give false.
      if (poll(&p, 1, 20000) <= 0) return false;
      ssize_t n = read(from_, b.data(), b.size());
      if (n <= 0) return false;
      b = b.subspan(static_cast<std::size_t>(n));
    }
    return true;
  }

  qor::platform::Process process_;
  int to_ = -1;
  int from_ = -1;
};

TEST(NoiseInterop, HandshakeAndTransportWithDissononce) {
  // Skipped when no executable python3 is found at that path.
  if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
  // Ignore SIGPIPE so a responder that dies shows up as a failed write.
  signal(SIGPIPE, SIG_IGN);
  StaticKeypair client = generate_static_keypair();
  StaticKeypair host = generate_static_keypair();

  // Runs once with an empty message-2 payload and once with 300 bytes, each against a new
  // responder process.
  for (const Bytes& payload2 : {Bytes{}, Bytes(300, 0x33)}) {
    SCOPED_TRACE(payload2.size());
    PythonResponder peer(host.private_key, client.public_key, payload2);
    HandshakeState hs = build_handshake(client.private_key, host.public_key);
    peer.send(handshake_message1(hs));
    auto m2 = peer.receive();
    ASSERT_TRUE(m2) << "no handshake message 2";
    EXPECT_EQ(m2->size(), 48 + payload2.size());
    auto [tx, rx] = finish_handshake(std::move(hs), *m2);

    // A maximum-size plaintext whose bytes are i * 31 modulo 256, so the content is not uniform.
    const Bytes big = [] {
      Bytes b(MAX_PLAINTEXT);
      for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 31);
      return b;
    }();
    // The inputs are empty, an encoded Open frame, sizes on both sides of 16, and the largest
    // plaintext.
    std::vector<Bytes> plaintexts{{}, bytes_of(encode_frame(FrameKind::Open, 1, 0).joined()), Bytes(15, 1), Bytes(16, 2), big};
    for (const Bytes& pt : plaintexts) {
      peer.send(encrypt_message(tx, pt));
      auto reply = peer.receive();
      ASSERT_TRUE(reply) << "no reply to " << pt.size() << " bytes";
      EXPECT_EQ(reply->size(), pt.size() + 16);
      // The responder answers each message with its plaintext reversed, encrypted in its own
      // direction.
      EXPECT_EQ(bytes_of(decrypt_message(rx, *reply)), Bytes(pt.rbegin(), pt.rend()));
    }
    // The sender's counter started at 0 after the handshake, so it now equals the number of
    // messages sent.
    EXPECT_EQ(tx.nonce, plaintexts.size());
    EXPECT_EQ(peer.finish(), 0);
  }
}

}  // namespace
}  // namespace qor
