#include "tunnel.hpp"

#include "base64.hpp"
#include "error.hpp"
#include "log.hpp"
#include "msg.hpp"
#include "race.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <random>

namespace net = boost::asio;

namespace qor {
namespace {

using Clock = std::chrono::steady_clock;

Error idle_error(const TunnelTimings& t) {
  return Error(fmt::format("relay connection idle for {}s",
                           std::chrono::duration_cast<std::chrono::seconds>(t.idle).count()));
}

// The relay's word that both ends of the channel are there: a text message
// of exactly these five bytes.
bool is_ready(const RelayItem& item) { return item.kind == RelayItem::Kind::Text && item.text() == "ready"; }

// Encrypts every frame into one binary message, in channel order. Once every
// frame sender is gone only the keep-alive is left, so it then waits to be
// stopped.
net::awaitable<void> writer(RelaySender& tx, NoiseSender& sender, Receiver<EncodedFrame>& frames) {
  while (auto frame = co_await frames.recv()) {
    SharedBytes message = encrypt_message(sender, *frame);
    frame.reset();
    co_await tx.send_binary(message.span());
  }
  co_await park();
}

// Sends a ping every period from the start, catching up on missed ticks. The
// relay stream sends one message at a time, so a ping waits for the frame
// being written and never costs one.
net::awaitable<void> keep_alive(RelaySender& tx, const TunnelTimings& t) {
  for (auto next_ping = Clock::now() + t.ping;; next_ping += t.ping) {
    co_await sleep_until(next_ping);
    co_await tx.send_ping();
  }
}

// Fails once nothing has arrived from the relay for the idle limit (time the
// reader spends waiting to hand a frame on counts toward it). The reader only
// notes when each item came; this watch sleeps until the limit counted from
// the last item it knows of, and again whenever it wakes early, so there is
// no timer per message.
net::awaitable<void> idle_watch(const Clock::time_point& last_item, const TunnelTimings& t) {
  for (;;) {
    auto due = last_item + t.idle;
    if (Clock::now() >= due) throw idle_error(t);
    co_await sleep_until(due);
  }
}

// Decrypts (where it was read) and decodes every binary message and hands
// the frame on, waiting for room.
//
// "ready" again means the host has joined the channel afresh (it restarted,
// or its connection to the relay was renewed): it no longer holds this
// session's keys and takes whatever comes next for a new handshake. The
// session is over as surely as if the connection had been lost, so this
// attempt ends and the next one starts with a new handshake. Any other text
// is ignored.
net::awaitable<void> reader(RelayReceiver& rx, NoiseReceiver& receiver, Sender<Frame>& inbound,
                            Clock::time_point& last_item) {
  for (;;) {
    RelayItem item = co_await rx.recv();
    last_item = Clock::now();
    if (item.ends_stream()) throw relay_end_error(item);
    if (is_ready(item)) throw Error("vm rejoined the relay channel");
    if (item.kind != RelayItem::Kind::Binary) continue;
    Frame frame = decode_frame(decrypt_message(receiver, std::move(item.data)));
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
        if (is_ready(item)) co_return;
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

net::awaitable<std::pair<NoiseSender, NoiseReceiver>> noise_handshake(RelayStream& stream, const Key32& local_private,
                                                                      const Key32& remote_public) {
  noise::HandshakeState handshake = build_handshake(local_private, remote_public);
  const std::vector<std::uint8_t> message1 = handshake_message1(handshake);
  co_await send_binary(stream, message1);
  const std::vector<std::uint8_t> message2 = co_await recv_binary(stream);
  co_return finish_handshake(std::move(handshake), message2);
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
  // Stopped from outside: no warning.
  co_await throw_if_cancelled();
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
  Clock::time_point last_item = Clock::now();
  co_await race(race(writer(tx, sender, outgoing), keep_alive(tx, t)), reader(rx, receiver, inbound, last_item),
                idle_watch(last_item, t));
}

// ---- The tunnel task ----

namespace {

// A uniform fraction in [0, 1) from 52 random bits of a per-thread
// generator seeded by the operating system.
double random_fraction() {
  thread_local std::mt19937_64 gen([] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }());
  return static_cast<double>(gen() >> 12) * 0x1p-52;
}

}  // namespace

PeerKey peer_key_of(const Peer& peer) {
  try {
    return with_context(fmt::format("peer {}: bad peer_pub", peer.name), [&] { return decode_key(peer.peer_pub); });
  } catch (const Error& e) {
    return e;
  }
}

net::awaitable<void> serve_session(const TunnelTarget& target, RelayStream stream, NoiseSender sender,
                                   NoiseReceiver receiver, const TunnelTimings& timings) {
  auto ex = co_await net::this_coro::executor;
  auto [out_tx, out_rx] = make_channel<EncodedFrame>(ex, kFrameCapacity);
  auto [in_tx, in_rx] = make_channel<Frame>(ex, kFrameCapacity);
  co_await race(run_tunnel(std::move(stream), std::move(sender), std::move(receiver), std::move(out_rx),
                           std::move(in_tx), timings),
                dispatch_frames(target.name, std::move(in_rx), std::move(out_tx), target.slot_tx));
}

net::awaitable<void> connect_and_serve(const TunnelTarget& target, const PeerTimings& timings,
                                       Clock::time_point& started) {
  started = Clock::now();
  auto url = relay_ws_url(target.relay_url, fmt::format("/v1/ch/{}?role=client", target.routing_id));
  if (const Error* bad = std::get_if<Error>(&target.peer_key)) throw *bad;
  const Key32& peer_key = std::get<Key32>(target.peer_key);
  RelayStream stream = co_await with_context("connect relay", connect_relay(url, target.proxy, timings.tunnel.connect));
  log::event(log::Level::Info, log::kSession, {{"peer", target.name}}, "connected to relay, waiting for vm");

  std::optional<std::pair<NoiseSender, NoiseReceiver>> halves;
  std::exception_ptr failure;
  try {
    co_await wait_ready(stream, timings.tunnel);
    halves = co_await establish(stream, target.keys.private_key, peer_key, timings.tunnel);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // Say goodbye, unless the task is being stopped.
    co_await throw_if_cancelled();
    co_await stream.close_within(timings.close_wait);
    std::rethrow_exception(failure);
  }
  log::event(log::Level::Info, log::kSession, {{"peer", target.name}}, "secure session established");
  co_await serve_session(target, std::move(stream), std::move(halves->first), std::move(halves->second),
                         timings.tunnel);
}

net::awaitable<void> run_peer(TunnelTarget target, PeerTimings timings) {
  const std::string& name = target.name;
  auto backoff = timings.backoff_start;
  for (;;) {
    Clock::time_point started = Clock::now();
    std::exception_ptr failure;
    try {
      co_await connect_and_serve(target, timings, started);
    } catch (...) {
      failure = std::current_exception();
    }
    // An aborted task leaves the slot and the session as they are.
    co_await throw_if_cancelled();

    // Readers that take the slot's value from now on never get the old
    // session; then its streams end with `closed` already set.
    if (auto previous = target.slot_tx->replace(nullptr)) previous->close();

    if (failure) {
      Error e = to_error(failure);
      if (e.is(ErrorKind::Replaced)) {
        throw Error::fatal(
            5, fmt::format("another qor client for peer {} took over (newest wins); stopping", name));
      }
      if (e.is(ErrorKind::SessionRejected)) {
        log::event(log::Level::Warn, log::kSession, {{"peer", name}}, "{}", e.root_message());
      } else {
        log::event(log::Level::Info, log::kSession, {{"peer", name}}, "tunnel ended: {}", e.chain());
      }
    }

    if (Clock::now() - started >= timings.reset_after) backoff = timings.backoff_start;
    double u = timings.random ? timings.random() : random_fraction();
    auto delay = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double, std::milli>(backoff) * (0.8 + 0.4 * u));
    backoff = std::min(backoff * 2, timings.backoff_max);
    log::event(log::Level::Info, log::kSession, {{"peer", name}}, "reconnecting in {:.1f}s",
               std::chrono::duration<double>(delay).count());
    co_await sleep_for(delay);
  }
}

}  // namespace qor
