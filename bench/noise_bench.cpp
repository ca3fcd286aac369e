// Throughput of the tunnel's crypto and framing.
//
// 1. Encrypt + decrypt of full transport messages (65519-byte plaintext,
//    65535-byte message) through NoiseSender/NoiseReceiver, against raw
//    OpenSSL ChaCha20-Poly1305 on the same data: one cipher context per
//    direction keyed once, only the nonce changing, into preallocated
//    buffers (the cheapest way to use the cipher at all).
// 2. A 64 MiB stream message cut into Data frames by data_frames, and the
//    same frames decoded and reassembled by the session dispatcher.
//
// usage: noise_bench [seconds per measurement, default 2]
#include "channel.hpp"
#include "frame.hpp"
#include "log.hpp"
#include "noise.hpp"
#include "session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace net = boost::asio;
using namespace qor;
using Clock = std::chrono::steady_clock;

namespace {

double g_seconds = 2.0;

// Runs `round` (which processes `bytes_per_round` bytes) until the time is
// up, after a short warm-up; returns MB/s (10^6 bytes per second).
template <class F>
double measure(std::size_t bytes_per_round, F&& round, int batch = 32) {
  for (int i = 0; i < batch; ++i) round();
  std::size_t rounds = 0;
  const auto start = Clock::now();
  const auto until = start + std::chrono::duration<double>(g_seconds);
  Clock::time_point now;
  do {
    for (int i = 0; i < batch; ++i) round();
    rounds += batch;
    now = Clock::now();
  } while (now < until);
  const double secs = std::chrono::duration<double>(now - start).count();
  return static_cast<double>(rounds * bytes_per_round) / secs / 1e6;
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "%s failed\n", what);
    std::exit(1);
  }
}

double raw_openssl(const std::vector<std::uint8_t>& plaintext) {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> enc(EVP_CIPHER_CTX_new()), dec(EVP_CIPHER_CTX_new());
  std::uint8_t key[32], iv[12] = {};
  std::memset(key, 0x42, sizeof key);
  check(EVP_EncryptInit_ex2(enc.get(), cipher, key, iv, nullptr) == 1, "encrypt init");
  check(EVP_DecryptInit_ex2(dec.get(), cipher, key, iv, nullptr) == 1, "decrypt init");
  std::vector<std::uint8_t> message(plaintext.size() + 16), out(plaintext.size());
  std::uint64_t n = 0;
  const int len = static_cast<int>(plaintext.size());
  auto set_nonce = [&](std::uint64_t v) {
    for (int i = 0; i < 8; ++i) iv[4 + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  double mbs = measure(plaintext.size(), [&] {
    int l = 0;
    set_nonce(n++);
    check(EVP_EncryptInit_ex2(enc.get(), nullptr, nullptr, iv, nullptr) == 1, "encrypt");
    check(EVP_EncryptUpdate(enc.get(), message.data(), &l, plaintext.data(), len) == 1, "encrypt");
    check(EVP_EncryptFinal_ex(enc.get(), message.data() + len, &l) == 1, "encrypt");
    check(EVP_CIPHER_CTX_ctrl(enc.get(), EVP_CTRL_AEAD_GET_TAG, 16, message.data() + len) == 1, "tag");
    check(EVP_DecryptInit_ex2(dec.get(), nullptr, nullptr, iv, nullptr) == 1, "decrypt");
    check(EVP_DecryptUpdate(dec.get(), out.data(), &l, message.data(), len) == 1, "decrypt");
    check(EVP_CIPHER_CTX_ctrl(dec.get(), EVP_CTRL_AEAD_SET_TAG, 16, message.data() + len) == 1, "tag");
    check(EVP_DecryptFinal_ex(dec.get(), out.data() + len, &l) == 1, "verify");
  });
  EVP_CIPHER_free(cipher);
  return mbs;
}

double noise_transport(const std::vector<std::uint8_t>& plaintext) {
  StaticKeypair client = generate_static_keypair();
  StaticKeypair host = generate_static_keypair();
  noise::HandshakeState hs = build_handshake(client.private_key, host.public_key);
  auto m1 = handshake_message1(hs);
  ResponderResult r = respond_handshake(build_responder_handshake(host.private_key, client.public_key), m1);
  auto [tx, rx] = finish_handshake(std::move(hs), r.message2);
  std::size_t sink = 0;
  double mbs = measure(plaintext.size(), [&, &tx = tx] {
    SharedBytes message = encrypt_message(tx, plaintext);
    SharedBytes pt = decrypt_message(r.receiver, message.span());
    sink += pt.size();
  });
  check(sink != 0, "decrypt");
  return mbs;
}

constexpr std::size_t kBigMessage = 64u * 1024 * 1024;

double chunking(const std::vector<std::uint8_t>& message) {
  std::size_t frames = 0;
  double mbs = measure(message.size(), [&] {
    for (const EncodedFrame& f : data_frames(1, message)) frames += f.size() != 0;
  }, 1);
  check(frames != 0, "data_frames");
  return mbs;
}

// Frames of the message as the tunnel reader hands them on (decoded from
// their plaintext), through dispatch_frames into the stream's channel.
double reassembly(const std::vector<std::uint8_t>& message) {
  std::vector<SharedBytes> plaintexts;
  for (const EncodedFrame& f : data_frames(1, message)) plaintexts.push_back(f.joined());
  const std::string hello = R"({"Browser":"Bench/1.0"})";
  SharedBytes hello_frame =
      encode_frame(FrameKind::Hello, 0, 0, {reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size()})
          .joined();

  double mbs = measure(message.size(), [&] {
    net::io_context io;
    auto ex = io.get_executor();
    auto [slot_tx, slot_rx] = make_session_slot(ex);
    auto [in_tx, in_rx] = make_channel<Frame>(ex, kFrameCapacity);
    auto [out_tx, out_rx] = make_channel<EncodedFrame>(ex, kFrameCapacity);
    std::size_t got = 0;
    net::co_spawn(ex, dispatch_frames("bench", std::move(in_rx), std::move(out_tx), slot_tx), net::detached);
    net::co_spawn(
        ex,
        [&, in_tx = std::move(in_tx), slot_rx = slot_rx]() mutable -> net::awaitable<void> {
          co_await in_tx.send(decode_frame(hello_frame));
          PeerSessionPtr session = co_await slot_rx.wait_for_session();
          // Stream 1; its Open frame waits in the outgoing channel.
          auto [id, stream_rx] = co_await open_stream(session);
          for (const SharedBytes& p : plaintexts) co_await in_tx.send(decode_frame(p));
          auto msg = co_await stream_rx.recv();
          got = msg ? msg->size() : 0;
          in_tx.reset();
        },
        net::detached);
    io.run();
    check(got == message.size(), "reassembly");
  }, 1);
  return mbs;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) g_seconds = std::atof(argv[1]);
  // The dispatcher logs every Hello it sees; keep the report readable.
  log::install(log::parse_filter("error"), false);

  std::vector<std::uint8_t> plaintext(MAX_PLAINTEXT);
  for (std::size_t i = 0; i < plaintext.size(); ++i) plaintext[i] = static_cast<std::uint8_t>(i * 131);

  const double raw = raw_openssl(plaintext);
  const double ours = noise_transport(plaintext);
  fmt::print("transport, {}-byte messages, encrypt + decrypt (MB/s of plaintext)\n", MAX_PLAINTEXT + 16);
  fmt::print("  raw OpenSSL ChaCha20-Poly1305  {:9.1f} MB/s\n", raw);
  fmt::print("  NoiseSender/NoiseReceiver      {:9.1f} MB/s  ({:.1f} % of raw)\n", ours, 100.0 * ours / raw);

  std::vector<std::uint8_t> big(kBigMessage);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i);
  fmt::print("64 MiB stream message ({} Data frames)\n", data_frames(1, big).count());
  fmt::print("  data_frames (encode)           {:9.1f} MB/s\n", chunking(big));
  fmt::print("  decode + dispatch_frames       {:9.1f} MB/s\n", reassembly(big));
  return 0;
}
