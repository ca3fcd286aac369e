#include "host_tunnel.hpp"

#include "channel.hpp"
#include "error.hpp"
#include "frame.hpp"
#include "host_streams.hpp"
#include "log.hpp"
#include "msg.hpp"
#include "noise.hpp"
#include "race.hpp"
#include "task.hpp"
#include "ws.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <variant>

namespace qor::host {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "host::tunnel";
constexpr std::size_t kFrameQueue = 256;
constexpr auto kFirstRetry = std::chrono::milliseconds(200);
constexpr auto kLongestRetry = std::chrono::seconds(2);

bool is_ready(const RelayItem& item) {
  return item.kind == RelayItem::Kind::Text && item.text() == "ready";
}

// Waits for "ready", pinging the relay meanwhile.
net::awaitable<void> wait_ready(RelaySender& tx, RelayReceiver& rx) {
  auto next = Clock::now() + kPingInterval;
  for (;;) {
    auto got = co_await race(rx.recv(), sleep_until(next));
    if (got.index() == 1) {
      co_await tx.send_ping();
      next += kPingInterval;
      continue;
    }
    auto& item = std::get<0>(got);
    if (is_ready(item)) co_return;
    if (item.ends_stream()) throw relay_end_error(item);
  }
}

// Reads the client's handshake message and answers it.
net::awaitable<std::pair<NoiseSender, NoiseReceiver>> answer_handshake(RelaySender& tx, RelayReceiver& rx,
                                                                      const HostConfig& config) {
  auto got = co_await race(recv_binary(rx), sleep_for(kHandshakeDeadline));
  if (got.index() == 1) throw Error("no handshake from the client within 30s");
  auto reply = with_context("client handshake rejected (is this the paired client's key?)", [&] {
    return respond_handshake(build_responder_handshake(config.keys.private_key, config.client_pub),
                             std::get<0>(got));
  });
  co_await send_binary(tx, reply.message2);
  co_return std::pair{std::move(reply.sender), std::move(reply.receiver)};
}

// Encrypts the frames for the client; an empty frame stands for a ping.
net::awaitable<void> write_frames(RelaySender& tx, NoiseSender sender, Receiver<EncodedFrame> frames) {
  while (auto frame = co_await frames.recv()) {
    if (frame->empty()) {
      co_await tx.send_ping();
      continue;
    }
    auto message = encrypt_message(sender, *frame);
    co_await send_binary(tx, message.span());
  }
  throw Error("session ended");
}

// Queues a ping for the writer every kPingInterval. (The writer has one
// queue to wait on, so no wait of its own is ever abandoned.)
net::awaitable<void> ping_relay(Sender<EncodedFrame> frames) {
  auto next = Clock::now() + kPingInterval;
  for (;;) {
    co_await sleep_until(next);
    EncodedFrame ping;
    if (!co_await frames.send(std::move(ping))) co_return;
    next += kPingInterval;
  }
}

// Decrypts the client's messages into frames. Returns when a new client has
// joined the channel ("ready"); throws when the connection ends.
net::awaitable<void> read_frames(RelayReceiver& rx, NoiseReceiver receiver, Sender<Frame> frames) {
  for (;;) {
    RelayItem item = co_await rx.recv();
    if (item.kind == RelayItem::Kind::Binary) {
      auto plaintext = decrypt_message(receiver, std::move(item.data));
      if (!co_await frames.send(decode_frame(plaintext))) throw Error("session ended");
    } else if (is_ready(item)) {
      co_return;
    } else if (item.ends_stream()) {
      throw relay_end_error(item);
    }
  }
}

// One session: Hello, then streams, until a new client joins (returns) or
// the connection ends (throws).
net::awaitable<void> run_session(RelaySender& tx, RelayReceiver& rx, NoiseSender sender, NoiseReceiver receiver,
                                 Backend& backend) {
  auto ex = co_await net::this_coro::executor;
  auto [out_tx, out_rx] = make_channel<EncodedFrame>(ex, kFrameQueue);
  auto [in_tx, in_rx] = make_channel<Frame>(ex, kFrameQueue);
  spawn_detached(ex, serve_frames(backend, std::move(in_rx), out_tx));
  // The first of the three to end, with an error or not, ends the session.
  co_await race(write_frames(tx, std::move(sender), std::move(out_rx)),
                read_frames(rx, std::move(receiver), std::move(in_tx)), ping_relay(out_tx));
}

net::awaitable<void> serve_connection(RelayStream stream, const HostConfig& config, Backend& backend) {
  auto [tx, rx] = std::move(stream).split();
  co_await wait_ready(tx, rx);
  for (;;) {
    log::info(kTarget, "client joined the channel");
    auto [sender, receiver] = co_await answer_handshake(tx, rx, config);
    log::info(kTarget, "session established");
    co_await run_session(tx, rx, std::move(sender), std::move(receiver), backend);
    log::info(kTarget, "a new client joined the channel; starting over");
  }
}

}  // namespace

net::awaitable<void> run_host(const HostConfig& config, Backend& backend, std::function<void()> on_connected) {
  auto url = relay_ws_url(config.relay_url, fmt::format("/v1/ch/{}?role=host", config.routing_id));
  std::chrono::milliseconds retry = kFirstRetry;
  for (;;) {
    auto started = Clock::now();
    try {
      auto stream = co_await connect_relay(url, std::nullopt);
      log::info(kTarget, "connected to {}", url.buffer());
      if (on_connected) on_connected();
      co_await serve_connection(std::move(stream), config, backend);
    } catch (...) {
      auto e = to_error(std::current_exception());
      if (e.is(ErrorKind::Replaced)) throw e.context("another host took over the channel");
      log::warn(kTarget, "relay connection ended: {}", e.chain());
    }
    if (Clock::now() - started > std::chrono::seconds(10)) retry = kFirstRetry;
    co_await sleep_for(retry);
    retry = std::min<std::chrono::milliseconds>(retry * 2, kLongestRetry);
  }
}

}  // namespace qor::host
