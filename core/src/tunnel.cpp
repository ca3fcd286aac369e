#include "tunnel.hpp"

#include "error.hpp"
#include "log.hpp"
#include "msg.hpp"
#include "race.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace net = boost::asio;

namespace qor {
namespace {

using Clock = std::chrono::steady_clock;

net::awaitable<void> sleep_until(Clock::time_point when) {
  net::steady_timer t(co_await net::this_coro::executor, when);
  co_await t.async_wait(net::use_awaitable);
}

Error idle_error(const TunnelTimings& t) {
  return Error(fmt::format("relay connection idle for {}s",
                           std::chrono::duration_cast<std::chrono::seconds>(t.idle).count()));
}

// True once the task running this coroutine has been asked to stop.
net::awaitable<bool> cancelled() {
  auto cs = co_await net::this_coro::cancellation_state;
  co_return cs.cancelled() != net::cancellation_type::none;
}

// Encrypts every outgoing frame into one binary message and pings the relay
// every period from the writer's start, catching up on missed ticks.
net::awaitable<void> writer(RelaySender& tx, NoiseSender& sender, Receiver<EncodedFrame>& outgoing,
                            const TunnelTimings& t) {
  auto next_ping = Clock::now() + t.ping;
  bool frames_open = true;
  for (;;) {
    if (!frames_open) {
      co_await sleep_until(next_ping);
    } else {
      auto got = co_await race(outgoing.recv(), sleep_until(next_ping));
      if (got.index() == 0) {
        auto& frame = std::get<0>(got);
        if (!frame) {
          // Every sender is gone; only the keep-alive is left to do.
          frames_open = false;
          continue;
        }
        SharedBytes message = encrypt_message(sender, frame->span());
        frame.reset();
        co_await tx.send_binary(message.span());
        continue;
      }
    }
    co_await tx.send_ping();
    next_ping += t.ping;
  }
}

// Decrypts and decodes every binary message and hands the frame on, waiting
// for room; fails after the idle limit without any item from the relay.
net::awaitable<void> reader(RelayReceiver& rx, NoiseReceiver& receiver, Sender<Frame>& inbound,
                            const TunnelTimings& t) {
  auto last = Clock::now();
  for (;;) {
    auto got = co_await race(rx.recv(), sleep_until(last + t.idle));
    if (got.index() == 1) throw idle_error(t);
    last = Clock::now();
    RelayItem& item = std::get<0>(got);
    if (item.ends_stream()) throw relay_end_error(item);
    if (item.kind != RelayItem::Kind::Binary) continue;
    SharedBytes plaintext = decrypt_message(receiver, item.data);
    Frame frame = decode_frame(plaintext);
    if (!co_await inbound.send(std::move(frame))) co_return;
  }
}

}  // namespace

net::awaitable<void> wait_ready(RelayStream& stream, TunnelTimings t) {
  auto next_ping = Clock::now() + t.ping;
  auto last = Clock::now();
  for (;;) {
    auto got = co_await race(stream.recv(), sleep_until(next_ping), sleep_until(last + t.idle));
    switch (got.index()) {
      case 0: {
        last = Clock::now();
        const RelayItem& item = std::get<0>(got);
        if (item.kind == RelayItem::Kind::Text && item.text() == "ready") co_return;
        if (item.ends_stream()) throw relay_end_error(item);
        break;
      }
      case 1:
        co_await stream.send_ping();
        next_ping += t.ping;
        break;
      default:
        throw idle_error(t);
    }
  }
}

net::awaitable<std::pair<NoiseSender, NoiseReceiver>> establish(RelayStream& stream, const Key32& own_private,
                                                                const Key32& peer_public,
                                                                TunnelTimings t) {
  auto deadline = Clock::now() + t.handshake;
  std::exception_ptr failure;
  try {
    auto got = co_await race(noise_handshake(stream, own_private, peer_public), sleep_until(deadline));
    if (got.index() == 0) co_return std::move(std::get<0>(got));
  } catch (...) {
    failure = std::current_exception();
  }
  // The deadline came first: no warning, the host may just be slow.
  if (!failure) throw Error("handshake timed out");
  if (co_await cancelled()) std::rethrow_exception(failure);
  Error e = to_error(failure);
  if (!e.is(ErrorKind::SessionRejected) && !e.is(ErrorKind::Replaced)) {
    log::warn(log::kTunnel,
              "the host hung up during the handshake; if this keeps happening it does not recognise "
              "this device's key (re-pair both sides)");
  }
  throw e;
}

net::awaitable<void> run_tunnel(RelayStream stream, NoiseSender sender, NoiseReceiver receiver,
                                Receiver<EncodedFrame> outgoing, Sender<Frame> inbound,
                                TunnelTimings t) {
  auto [tx, rx] = std::move(stream).split();
  co_await race(writer(tx, sender, outgoing, t), reader(rx, receiver, inbound, t));
}

}  // namespace qor
