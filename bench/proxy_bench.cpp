// What the local CDP endpoint itself costs: round trips and bulk messages
// from a WebSocket client through the endpoint, the bridge and the session
// dispatcher to an in-process "host" that echoes every message at once, with
// no tunnel, relay or browser. Compare with cdp_bench (the whole path).
// The endpoint side runs on one loop thread, as in the program.
//
//   build/bench/proxy_bench [ROUND_TRIPS]
#include "proxy.hpp"
#include "session.hpp"
#include "tunnel.hpp"
#include "task.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace net = boost::asio;
namespace websocket = boost::beast::websocket;
using net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// The host: every Data frame goes straight back to its stream.
net::awaitable<void> echo_host(qor::Receiver<qor::EncodedFrame> out, qor::Sender<qor::Frame> in) {
  while (auto f = co_await out.recv()) {
    auto frame = qor::decode_frame(*f);
    if (frame.kind == qor::FrameKind::Data) co_await in.send(std::move(frame));
  }
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// The local WebSocket client, a plain blocking one, as another program would
// be: warm-up, small round trips, then 8 MiB messages.
void run_client(std::uint16_t port, int round_trips) {
  net::io_context client_io;
  websocket::stream<tcp::socket> ws(client_io);
  ws.next_layer().connect({net::ip::make_address("127.0.0.1"), port});
  ws.next_layer().set_option(tcp::no_delay(true));
  ws.read_message_max(0);
  ws.auto_fragment(false);
  ws.handshake(fmt::format("127.0.0.1:{}", port), "/devtools/browser/bench");
  boost::beast::flat_buffer buf;

  auto round_trip = [&](const std::string& msg) {
    ws.write(net::buffer(msg));
    buf.clear();
    ws.read(buf);
    if (buf.size() != msg.size()) std::abort();
  };

  std::string small = R"({"id":1,"method":"Browser.getVersion"})";
  for (int i = 0; i < 200; ++i) round_trip(small);  // warm up
  std::vector<double> samples;
  samples.reserve(round_trips);
  auto t0 = Clock::now();
  for (int i = 0; i < round_trips; ++i) {
    auto s = Clock::now();
    round_trip(small);
    samples.push_back(micros(Clock::now() - s));
  }
  auto total = Clock::now() - t0;
  std::sort(samples.begin(), samples.end());
  fmt::print("small round trips: {} in {:.0f} ms; median {:.1f} µs, p99 {:.1f} µs\n", round_trips,
             micros(total) / 1000, samples[samples.size() / 2], samples[samples.size() * 99 / 100]);

  std::string big(8 * 1024 * 1024, 'x');
  ws.text(true);
  auto b0 = Clock::now();
  for (int i = 0; i < 10; ++i) round_trip(big);
  double secs = micros(Clock::now() - b0) / 1e6;
  fmt::print("8 MiB messages: 10 round trips in {:.0f} ms, {:.0f} MiB/s each way\n", secs * 1000, 80 / secs);

  ws.close(websocket::close_code::normal);
}

// Starts the client once the session is there; the client's thread stops
// the loop when it is done.
net::awaitable<void> start_client(qor::SlotReceiver slot, net::io_context& io, std::uint16_t port,
                                  int round_trips, std::thread& client) {
  co_await slot.wait_for_session();
  client = std::thread([&io, port, round_trips] {
    run_client(port, round_trips);
    io.stop();
  });
}

}  // namespace

int main(int argc, char** argv) {
  int round_trips = std::max(1, argc > 1 ? std::atoi(argv[1]) : 20000);
  // The endpoint, the session dispatcher and the echoing host share one loop
  // thread (this one), as in the program, whose code on this road is written
  // for a single loop thread. Only the client runs on a thread of its own.
  net::io_context io{1};
  auto ex = io.get_executor();

  auto [slot_tx, slot_rx] = qor::make_session_slot(ex);
  auto [in_tx, in_rx] = qor::make_channel<qor::Frame>(ex, qor::kFrameCapacity);
  auto [out_tx, out_rx] = qor::make_channel<qor::EncodedFrame>(ex, qor::kFrameCapacity);
  auto hello = qor::SharedBytes::copy_of(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(R"({"Browser":"bench"})"), 19));
  (void)in_tx.try_send(qor::Frame{qor::FrameKind::Hello, 0, 0, hello});
  qor::spawn_detached(ex, echo_host(std::move(out_rx), in_tx));
  auto dispatcher = qor::spawn(ex, qor::dispatch_frames("bench", std::move(in_rx), std::move(out_tx), slot_tx));
  tcp::acceptor listener(ex, {net::ip::make_address("127.0.0.1"), 0});
  auto port = listener.local_endpoint().port();
  auto endpoint = qor::spawn(ex, qor::serve_cdp_endpoint(std::move(listener), slot_rx));

  std::thread client;
  qor::spawn_detached(ex, start_client(slot_rx, io, port, round_trips, client));
  io.run();
  client.join();
  // The runtime is left as it stands, as the program itself does at exit.
  std::fflush(stdout);
  std::_Exit(0);
}
