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

Error idle_error(const TunnelTimings& t) {
  return Error(fmt::format("relay connection idle for {}s",
                           std::chrono::duration_cast<std::chrono::seconds>(t.idle).count()));
}

// True once the task running this coroutine has been asked to stop.
net::awaitable<bool> cancelled() {
  auto cs = co_await net::this_coro::cancellation_state;
  co_return cs.cancelled() != net::cancellation_type::none;
}

// One item for the relay: an encrypted frame, or a keep-alive ping when
// `frame` is empty.
struct Outgoing {
  std::optional<EncodedFrame> frame;
};

// Moves the session's frames into the writer's queue. Once every frame
// sender is gone only the keep-alive is left, so it then waits to be stopped.
net::awaitable<void> forward_frames(Receiver<EncodedFrame>& frames, const Sender<Outgoing>& queue) {
  while (auto frame = co_await frames.recv()) {
    Outgoing item{std::move(frame)};
    if (!co_await queue.send(std::move(item))) co_return;
  }
  co_await sleep_until(Clock::time_point::max());
}

// Queues a ping every period from the start, catching up on missed ticks.
net::awaitable<void> keep_alive(const Sender<Outgoing>& queue, const TunnelTimings& t) {
  for (auto next_ping = Clock::now() + t.ping;; next_ping += t.ping) {
    co_await sleep_until(next_ping);
    Outgoing ping;
    if (!co_await queue.send(std::move(ping))) co_return;
  }
}

// Encrypts every frame into one binary message and sends the pings, in
// queue order. The queue is fed by `forward_frames` and `keep_alive` rather
// than raced against the ping timer here: a receive that loses a race may
// already have taken a frame, which would then be lost.
net::awaitable<void> writer(RelaySender& tx, NoiseSender& sender, Receiver<Outgoing>& queue) {
  while (auto item = co_await queue.recv()) {
    if (!item->frame) {
      co_await tx.send_ping();
      continue;
    }
    SharedBytes message = encrypt_message(sender, item->frame->span());
    item->frame.reset();
    co_await tx.send_binary(message.span());
  }
}

net::awaitable<void> send_side(RelaySender& tx, NoiseSender& sender, Receiver<EncodedFrame>& frames,
                               const TunnelTimings& t) {
  auto [queue_tx, queue] = make_channel<Outgoing>(co_await net::this_coro::executor, 1);
  co_await race(writer(tx, sender, queue), forward_frames(frames, queue_tx), keep_alive(queue_tx, t));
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
  co_await race(send_side(tx, sender, outgoing, t), reader(rx, receiver, inbound, t));
}

}  // namespace qor
