// Round trips through qor's tunnel against the same round trips on one
// direct loopback WebSocket.
//
// Tunnel: this process runs the program's tunnel task (run_peer) and opens a
// stream on the published PeerSession; the local relay (tools/relay) and the
// echo host (tools/host serve --backend echo) run as processes of their own.
// Each message goes out as Data frames, is encrypted, crosses the relay to
// the host, comes back the same way and is reassembled by the session.
//
// Direct: a Beast WebSocket echo server and client in this process, one
// binary message per round trip.
//
// The tunnel task and the direct client share one loop thread, as in the
// program, whose code on this road is written for a single loop thread. The
// direct echo server stands for another program: it has a loop and a thread
// of its own, as the relay and the host have processes of their own.
//
// For each size: MB/s = message bytes x round trips / elapsed time (each
// message crosses twice), and the median round-trip time. The last column is
// the tunnel's throughput as a share of the direct one.
//
// usage: tunnel_bench [round-trip scale, default 1.0]
// The relay and host programs are looked up beside this one, in ../tools/.
#include "channel.hpp"
#include "frame.hpp"
#include "log.hpp"
#include "noise.hpp"
#include "launcher.hpp"
#include "race.hpp"
#include "session.hpp"
#include "base64.hpp"
#include "tunnel.hpp"
#include "task.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include <poll.h>
#include <unistd.h>

#include <functional>
#include <optional>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using namespace qor;
using Clock = std::chrono::steady_clock;

namespace {

struct Size {
  std::size_t bytes;
  const char* label;
  int rounds;
};
constexpr Size kSizes[] = {
    {1024, "1 KiB", 2000},
    {64 * 1024, "64 KiB", 400},
    {1024 * 1024, "1 MiB", 40},
    {16 * 1024 * 1024, "16 MiB", 6},
};
// How long one step of the tunnel benchmark (the session's start, a round
// trip) may take before the run is given up.
constexpr auto kStepLimit = std::chrono::seconds(30);

struct Result {
  double mb_per_s = 0;
  double median_ms = 0;
};

Result summarise(std::size_t bytes, std::vector<Clock::duration> rtts) {
  Clock::duration total{};
  for (auto d : rtts) total += d;
  std::sort(rtts.begin(), rtts.end());
  auto median = rtts[rtts.size() / 2];
  Result r;
  r.mb_per_s = static_cast<double>(bytes) * static_cast<double>(rtts.size()) /
               std::chrono::duration<double>(total).count() / 1e6;
  r.median_ms = std::chrono::duration<double, std::milli>(median).count();
  return r;
}

std::vector<std::uint8_t> message_of(std::size_t n) {
  std::vector<std::uint8_t> m(n);
  for (std::size_t i = 0; i < n; ++i) m[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return m;
}

// --- Tunnel ---------------------------------------------------------------------

// The step of the tunnel benchmark under way: until when it may take, and
// what the run fails with if it takes longer. The steps wait without a limit
// of their own, since a stream's receive is never raced against a timer
// (the losing receive may have taken the message); a watch beside them
// gives the run up instead.
struct Progress {
  Clock::time_point due = Clock::time_point::max();
  std::string overrun;
  void begin(std::string failure) {
    overrun = std::move(failure);
    due = Clock::now() + kStepLimit;
  }
  void end() { due = Clock::time_point::max(); }
};

// Fails once a step has taken longer than kStepLimit; looks once a second
// (fewer timers than one per round trip).
net::awaitable<void> watch(const Progress& progress) {
  for (;;) {
    co_await sleep_for(std::chrono::seconds(1));
    if (Clock::now() >= progress.due) throw Error(progress.overrun);
  }
}

net::awaitable<std::vector<Clock::duration>> tunnel_rounds(PeerSessionPtr session, std::uint32_t id,
                                                           StreamReceiver& rx, std::size_t bytes, int rounds,
                                                           Progress& progress) {
  auto msg = message_of(bytes);
  std::vector<Clock::duration> rtts;
  for (int i = -1; i < rounds; ++i) {  // round -1 warms up
    progress.begin(fmt::format("no echo of a {}-byte message within 30 s (round {})", bytes, i));
    auto t0 = Clock::now();
    for (EncodedFrame f : data_frames(id, msg))
      if (!co_await session->frame_tx.send(std::move(f))) throw Error("tunnel refused a frame");
    auto back = co_await rx.recv();
    auto t1 = Clock::now();
    if (!back || back->size() != bytes) throw Error("echo lost or changed");
    if (i >= 0) rtts.push_back(t1 - t0);
  }
  co_return rtts;
}

net::awaitable<std::vector<Result>> run_tunnel_bench(std::string relay_url, StaticKeypair client_keys,
                                                     Key32 host_pub, double scale, Progress& progress) {
  auto ex = co_await net::this_coro::executor;
  auto [slot_tx, slot_rx] = make_session_slot(ex);
  TunnelTarget target{"bench", relay_url, "bench", host_pub, std::nullopt, slot_tx, client_keys};
  slot_tx.reset();
  auto tunnel = spawn(ex, run_peer(std::move(target)));
  progress.begin("no session with the host within 30 s");
  auto session = co_await slot_rx.wait_for_session();
  if (!session) throw Error("no session with the host within 30 s");
  auto [id, rx] = co_await open_stream(session);
  std::vector<Result> out;
  for (const auto& s : kSizes) {
    int rounds = std::max(3, static_cast<int>(s.rounds * scale));
    out.push_back(summarise(s.bytes, co_await tunnel_rounds(session, id, rx, s.bytes, rounds, progress)));
  }
  progress.end();
  tunnel.abort();
  co_return out;
}

// --- Direct WebSocket ------------------------------------------------------------

net::awaitable<void> echo_server(tcp::acceptor acceptor) {
  auto sock = co_await acceptor.async_accept(net::use_awaitable);
  sock.set_option(tcp::no_delay(true));
  websocket::stream<beast::tcp_stream> ws(std::move(sock));
  ws.read_message_max(kMaxMessage);
  co_await ws.async_accept(net::use_awaitable);
  beast::flat_buffer buf;
  for (;;) {
    auto [ec, n] = co_await ws.async_read(buf, use_tuple);
    if (ec) co_return;
    ws.binary(true);
    co_await ws.async_write(buf.data(), net::use_awaitable);
    buf.consume(buf.size());
  }
}

// The client runs on the calling loop, the echo server on `server_ex`.
net::awaitable<std::vector<Result>> run_direct_bench(double scale, net::any_io_executor server_ex) {
  auto ex = co_await net::this_coro::executor;
  tcp::acceptor acceptor(server_ex, tcp::endpoint(net::ip::address_v4::loopback(), 0));
  auto port = acceptor.local_endpoint().port();
  net::co_spawn(server_ex, echo_server(std::move(acceptor)), net::detached);

  websocket::stream<beast::tcp_stream> ws(ex);
  co_await beast::get_lowest_layer(ws).async_connect(tcp::endpoint(net::ip::address_v4::loopback(), port),
                                                     net::use_awaitable);
  beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true));
  ws.read_message_max(kMaxMessage);
  co_await ws.async_handshake(fmt::format("127.0.0.1:{}", port), "/", net::use_awaitable);
  ws.binary(true);
  std::vector<Result> out;
  for (const auto& s : kSizes) {
    int rounds = std::max(3, static_cast<int>(s.rounds * scale));
    auto msg = message_of(s.bytes);
    std::vector<Clock::duration> rtts;
    for (int i = -1; i < rounds; ++i) {
      beast::flat_buffer buf;
      auto t0 = Clock::now();
      co_await ws.async_write(net::buffer(msg), net::use_awaitable);
      co_await ws.async_read(buf, net::use_awaitable);
      auto t1 = Clock::now();
      if (buf.size() != s.bytes) throw Error("echo lost or changed");
      if (i >= 0) rtts.push_back(t1 - t0);
    }
    out.push_back(summarise(s.bytes, std::move(rtts)));
  }
  beast::error_code ignored;
  beast::get_lowest_layer(ws).socket().close(ignored);
  co_return out;
}

// --- Helper processes --------------------------------------------------------------

// A tool started with its standard output piped (its log goes to our
// standard error), and what it has written so far.
struct Tool {
  platform::Process process;
  std::string out;
};

// Starts `program` and reads its output until `ready(out)` holds; nothing
// when it ends or stays silent for 20 s first.
std::optional<Tool> start_tool(const std::filesystem::path& program, const std::vector<std::string>& args,
                               const std::function<bool(const std::string&)>& ready) {
  Tool t{platform::launch(program, {.args = args, .out = {platform::Stdio::pipe}}), {}};
  int fd = t.process.take_stdout();
  bool ok = false;
  for (;;) {
    if ((ok = ready(t.out))) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) break;
    char buf[4096];
    auto n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    t.out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return t;
}

std::filesystem::path tools_dir() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "tools";
}

}  // namespace

int main(int argc, char** argv) {
  double scale = argc > 1 ? std::stod(argv[1]) : 1.0;
  log::install(log::parse_filter("warn"), false);

  auto tools = tools_dir();
  auto relay = start_tool(tools / "relay", {"--port", "0"},
                          [](const std::string& out) { return out.find('\n') != std::string::npos; });
  if (!relay) {
    std::fprintf(stderr, "relay did not start\n");
    return 1;
  }
  auto port = relay->out.substr(relay->out.rfind(':') + 1);
  auto relay_url = "ws://127.0.0.1:" + port.substr(0, port.find('\n'));

  auto host_keys = generate_static_keypair();
  auto client_keys = generate_static_keypair();
  ::setenv("QOR_LOG", std::getenv("QOR_HOST_LOG") ? std::getenv("QOR_HOST_LOG") : "warn", 1);
  auto host = start_tool(tools / "host",
                         {"serve", "--relay", relay_url, "--routing-id", "bench", "--key",
                          encode_key(host_keys.private_key), "--client-pub", encode_key(client_keys.public_key),
                          "--backend", "echo"},
                         [](const std::string& out) { return out == "host ready\n"; });
  if (!host) {
    std::fprintf(stderr, "host did not start\n");
    return 1;
  }

  net::io_context io{1};
  net::io_context server_io{1};
  auto server_work = net::make_work_guard(server_io);
  std::thread server_thread([&] { server_io.run(); });

  // Both benchmarks on this thread's loop, one after the other; the loop
  // stops once they are done, or once the watch finds the tunnel stalled.
  std::exception_ptr failure;
  std::vector<Result> tunnel, direct;
  Progress progress;
  auto finish = [&](std::exception_ptr ep) {
    failure = ep;
    io.stop();
  };
  net::co_spawn(
      io,
      [&]() -> net::awaitable<void> {
        tunnel = co_await run_tunnel_bench(relay_url, client_keys, host_keys.public_key, scale, progress);
        direct = co_await run_direct_bench(scale, server_io.get_executor());
      },
      finish);
  net::co_spawn(io, watch(progress), finish);
  io.run();
  server_io.stop();
  server_thread.join();

  int code = 0;
  try {
    if (failure) std::rethrow_exception(failure);
    std::printf("%-8s | %14s %14s | %14s %14s | %s\n", "message", "tunnel MB/s", "tunnel median", "direct MB/s",
                "direct median", "tunnel/direct");
    for (std::size_t i = 0; i < std::size(kSizes); ++i) {
      std::printf("%-8s | %14.1f %11.3f ms | %14.1f %11.3f ms | %.2f\n", kSizes[i].label, tunnel[i].mb_per_s,
                  tunnel[i].median_ms, direct[i].mb_per_s, direct[i].median_ms,
                  tunnel[i].mb_per_s / direct[i].mb_per_s);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    code = 1;
  }
  std::fflush(stdout);
  // Their logs went to our standard error as they ran.
  for (auto* tool : {&*host, &*relay}) {
    tool->process.signal(SIGTERM);
    tool->process.wait();
  }
  std::_Exit(code);
}
