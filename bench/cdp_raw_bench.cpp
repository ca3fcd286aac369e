// Raw WebSocket CDP clients for bench/cdp_bench.sh: the same work through
// three paths to one Chromium (direct, ssh -L, qor), taking turns, with
// clients that cost little next to the transport they measure (Playwright's
// CDP session spends about 0.5 ms a call of its own).
//
//   getVersion  Browser.getVersion round trips on the browser connection
//   8 MiB       Runtime.evaluate returning an 8 MiB string, one at a time,
//               in a page of its own (flat session on the browser connection)
//   echo        1 MiB text messages (CDP is JSON text), 8 in flight, 256 MiB
//               each way, against this program's echo server (direct, ssh)
//               or the echo host stand-in (qor)
//
// Every figure is the median over the rounds with its spread (min-max), and
// for each path the CPU time of the processes that carry it: qor, the relay
// and host stand-ins; ssh, and sshd with all its processes.
//
//   cdp_raw_bench --rounds N --direct URL --ssh URL --qor URL
//                 --direct-echo WS --ssh-echo WS --qor-echo WS
//                 [--qor-pid P --qor-echo-pid P --relay-pid P --host-pid P
//                  --echo-host-pid P --ssh-pid P --sshd-pid P]
//   cdp_raw_bench --echo-server   (prints "echo server on PORT", serves until killed)
#include <CLI/CLI.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using Ws = websocket::stream<tcp::socket>;

namespace {

constexpr int kRoundTrips = 5000;                    // getVersion calls a run
constexpr std::size_t kBig = 8 * 1024 * 1024;        // the 8 MiB string
constexpr int kBigCalls = 10;
constexpr std::size_t kEchoSize = 1024 * 1024;       // one echo message
constexpr int kEchoCount = 256;                      // 256 MiB each way a run
constexpr int kEchoInFlight = 8;
constexpr std::size_t kMaxMessage = 64 * 1024 * 1024;
// A masked client message is masked into this buffer and written from it, so
// a 1 MiB message goes out as one frame in one write, as a browser client's does.
constexpr std::size_t kWriteBuffer = 1024 * 1024;
constexpr unsigned kRunLimitSeconds = 600;           // one run that hangs ends the benchmark

[[noreturn]] void fail(const std::string& what) {
  std::fflush(stdout);
  fmt::print(stderr, "cdp_raw_bench: {}\n", what);
  std::exit(1);
}

struct Url {
  std::string host, port, target;
  std::string host_port() const { return host + ":" + port; }
};

// ws://host:port/path or http://host:port (loopback addresses only here).
Url parse_url(std::string_view u) {
  auto scheme = u.find("://");
  if (scheme == std::string_view::npos) fail(fmt::format("not a URL: {}", u));
  u.remove_prefix(scheme + 3);
  auto slash = u.find('/');
  auto host_port = u.substr(0, slash);
  auto colon = host_port.rfind(':');
  if (colon == std::string_view::npos) fail(fmt::format("no port in {}", u));
  return {std::string(host_port.substr(0, colon)), std::string(host_port.substr(colon + 1)),
          slash == std::string_view::npos ? "/" : std::string(u.substr(slash))};
}

// The browser's WebSocket URL from the endpoint's version document.
std::string browser_ws_url(net::io_context& io, const std::string& endpoint) {
  auto u = parse_url(endpoint);
  beast::tcp_stream s(io);
  s.connect(tcp::resolver(io).resolve(u.host, u.port));
  http::request<http::empty_body> req{http::verb::get, "/json/version", 11};
  req.set(http::field::host, u.host_port());
  http::write(s, req);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(s, buf, res);
  if (res.result() != http::status::ok) fail(fmt::format("{}/json/version: {}", endpoint, res.result_int()));
  return nlohmann::json::parse(res.body()).at("webSocketDebuggerUrl").get<std::string>();
}

void tune(Ws& ws) {
  ws.read_message_max(kMaxMessage);
  ws.auto_fragment(false);
  ws.write_buffer_bytes(kWriteBuffer);
}

std::unique_ptr<Ws> open_ws(net::io_context& io, const std::string& url) {
  auto u = parse_url(url);
  auto ws = std::make_unique<Ws>(io);
  net::connect(ws->next_layer(), tcp::resolver(io).resolve(u.host, u.port));
  ws->next_layer().set_option(tcp::no_delay(true));
  tune(*ws);
  ws->handshake(u.host_port(), u.target);
  ws->text(true);
  return ws;
}

std::string_view view(const beast::flat_buffer& b) {
  return {static_cast<const char*>(b.data().data()), b.size()};
}

// A CDP connection to the browser with one page attached as a flat session.
struct Cdp {
  std::unique_ptr<Ws> ws;
  beast::flat_buffer buf;
  int next_id = 1;
  std::string session;
  std::string page;

  // Sends one command and returns its response, skipping events. Only the
  // head of the response is looked at, so an 8 MiB result costs no parsing.
  std::string_view call(std::string_view method, const std::string& params_json = "{}", bool in_page = false) {
    int id = next_id++;
    auto msg = fmt::format(R"({{"id":{},"method":"{}","params":{}{}}})", id, method, params_json,
                           in_page ? fmt::format(R"(,"sessionId":"{}")", session) : "");
    ws->write(net::buffer(msg));
    auto head = fmt::format(R"({{"id":{})", id);
    for (;;) {
      buf.clear();
      ws->read(buf);
      auto v = view(buf);
      if (v.size() <= head.size() || !v.starts_with(head) || (v[head.size()] != ',' && v[head.size()] != '}')) continue;
      if (v.substr(head.size(), 10) == R"(,"error":)") fail(fmt::format("{}: {}", method, v));
      return v;
    }
  }

  nlohmann::json call_json(std::string_view method, const std::string& params_json = "{}") {
    return nlohmann::json::parse(call(method, params_json)).at("result");
  }
};

Cdp open_cdp(net::io_context& io, const std::string& endpoint) {
  Cdp c;
  c.ws = open_ws(io, browser_ws_url(io, endpoint));
  c.page = c.call_json("Target.createTarget", R"({"url":"about:blank"})").at("targetId").get<std::string>();
  c.session = c.call_json("Target.attachToTarget", nlohmann::json{{"targetId", c.page}, {"flatten", true}}.dump())
                  .at("sessionId")
                  .get<std::string>();
  return c;
}

// --- the echo server for the direct and ssh paths ---------------------------

// Sends every message back as it came (text stays text).
net::awaitable<void> echo_session(tcp::socket sock) {
  sock.set_option(tcp::no_delay(true));
  Ws ws(std::move(sock));
  tune(ws);
  auto [ec] = co_await ws.async_accept(net::as_tuple(net::use_awaitable));
  if (ec) co_return;
  beast::flat_buffer buf;
  for (;;) {
    auto [rec, n] = co_await ws.async_read(buf, net::as_tuple(net::use_awaitable));
    if (rec) co_return;
    ws.text(ws.got_text());
    auto [wec, m] = co_await ws.async_write(buf.data(), net::as_tuple(net::use_awaitable));
    if (wec) co_return;
    buf.consume(n);
  }
}

net::awaitable<void> echo_listener(tcp::acceptor acceptor) {
  for (;;) {
    auto sock = co_await acceptor.async_accept(net::use_awaitable);
    net::co_spawn(acceptor.get_executor(), echo_session(std::move(sock)), net::detached);
  }
}

int echo_server() {
  net::io_context io(1);
  tcp::acceptor acceptor(io, {net::ip::make_address("127.0.0.1"), 0});
  fmt::print("echo server on {}\n", acceptor.local_endpoint().port());
  std::fflush(stdout);
  net::co_spawn(io, echo_listener(std::move(acceptor)), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
  return 0;
}

// --- the echo client --------------------------------------------------------

// Keeps kEchoInFlight messages outstanding until kEchoCount came back whole.
class EchoClient {
 public:
  EchoClient(Ws& ws, const std::string& payload) : ws_(ws), payload_(payload) {}

  void run(net::io_context& io) {
    read();
    pump();
    io.restart();
    io.run();
    if (received_ != kEchoCount) fail("echo ended early");
  }

 private:
  void pump() {
    if (writing_ || sent_ == kEchoCount || sent_ - received_ >= kEchoInFlight) return;
    writing_ = true;
    ws_.async_write(net::buffer(payload_), [this](beast::error_code ec, std::size_t) {
      if (ec) fail(fmt::format("echo write: {}", ec.message()));
      writing_ = false;
      ++sent_;
      pump();
    });
  }

  void read() {
    ws_.async_read(buf_, [this](beast::error_code ec, std::size_t n) {
      if (ec) fail(fmt::format("echo read: {}", ec.message()));
      if (!ws_.got_text() || view(buf_) != payload_) fail(fmt::format("echo of {} bytes differs", n));
      buf_.consume(n);
      ++received_;
      if (received_ == kEchoCount) return;
      pump();
      read();
    });
  }

  Ws& ws_;
  const std::string& payload_;
  beast::flat_buffer buf_;
  int sent_ = 0, received_ = 0;
  bool writing_ = false;
};

// One JSON-like text message of exactly kEchoSize bytes.
std::string echo_payload() {
  std::string head = R"({"id":1,"method":"Runtime.evaluate","params":{"expression":")";
  std::string tail = R"("}})";
  std::string s = head;
  for (std::size_t i = 0; s.size() < kEchoSize - tail.size(); ++i) s += static_cast<char>('a' + i % 26);
  return s + tail;
}

// --- CPU time ---------------------------------------------------------------

// Time on CPU in ns of every thread of a process, 0 if it is gone.
std::uint64_t cpu_ns(int pid) {
  std::uint64_t sum = 0;
  std::error_code ec;
  for (auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::ifstream f(task.path() / "schedstat");
    std::uint64_t ns = 0;
    if (f >> ns) sum += ns;
  }
  return sum;
}

// The same for a process and all its descendants (sshd forks per connection).
std::uint64_t tree_cpu_ns(int root) {
  std::multimap<int, int> children;
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    auto name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(f)), {});
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2) children.emplace(ppid, std::stoi(name));
  }
  std::uint64_t sum = 0;
  std::vector<int> todo{root};
  while (!todo.empty()) {
    int pid = todo.back();
    todo.pop_back();
    sum += cpu_ns(pid);
    for (auto [it, end] = children.equal_range(pid); it != end; ++it) todo.push_back(it->second);
  }
  return sum;
}

// --- statistics -------------------------------------------------------------

double median(std::vector<double> xs) {
  if (xs.empty()) return 0;
  std::sort(xs.begin(), xs.end());
  auto n = xs.size();
  return n % 2 ? xs[n / 2] : (xs[n / 2 - 1] + xs[n / 2]) / 2;
}

// "median (min-max)" with the given precision.
std::string spread(const std::vector<double>& xs, int digits) {
  if (xs.empty()) return "-";
  auto [lo, hi] = std::minmax_element(xs.begin(), xs.end());
  return fmt::format("{:.{}f} ({:.{}f}-{:.{}f})", median(xs), digits, *lo, digits, *hi, digits);
}

enum Part { kGetVersion, kBigString, kEcho, kParts };
enum Side { kDirect, kSsh, kQor, kSides };
constexpr std::array<const char*, kSides> kSideNames{"direct", "ssh -L", "qor"};
enum Proc { kQorProc, kRelay, kHost, kSshClient, kSshd, kProcs };

struct Pids {
  int qor = 0, qor_echo = 0, relay = 0, host = 0, echo_host = 0, ssh = 0, sshd = 0;
};

// CPU ns of each process that carries the side's traffic in this part.
std::array<std::uint64_t, kProcs> sample_cpu(const Pids& p, Side side, Part part) {
  std::array<std::uint64_t, kProcs> t{};
  auto one = [](int pid) { return pid ? cpu_ns(pid) : 0; };
  if (side == kQor) {
    t[kQorProc] = one(part == kEcho ? p.qor_echo : p.qor);
    t[kRelay] = one(p.relay);
    t[kHost] = one(part == kEcho ? p.echo_host : p.host);
  } else if (side == kSsh) {
    t[kSshClient] = one(p.ssh);
    t[kSshd] = p.sshd ? tree_cpu_ns(p.sshd) : 0;
  }
  return t;
}

struct Results {
  // [part][side]: per round, µs a call (getVersion) or MB/s (the others).
  std::array<std::array<std::vector<double>, kSides>, kParts> value;
  // [part][proc]: per round, µs a call (getVersion) or s per GB each way.
  std::array<std::array<std::vector<double>, kProcs>, kParts> cpu;
  std::array<std::vector<double>, kSides> latencies;  // every getVersion call, µs
};

void on_alarm(int) {
  const char msg[] = "cdp_raw_bench: a run took too long\n";
  (void)!write(2, msg, sizeof msg - 1);
  _exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Raw WebSocket CDP benchmark: direct, ssh -L and qor side by side"};
  bool serve_echo = false;
  int rounds = 5;
  std::array<std::string, kSides> endpoint, echo_url;
  Pids pids;
  app.add_flag("--echo-server", serve_echo, "serve the echo on a free loopback port");
  app.add_option("--rounds", rounds)->check(CLI::PositiveNumber);
  app.add_option("--direct", endpoint[kDirect]);
  app.add_option("--ssh", endpoint[kSsh]);
  app.add_option("--qor", endpoint[kQor]);
  app.add_option("--direct-echo", echo_url[kDirect]);
  app.add_option("--ssh-echo", echo_url[kSsh]);
  app.add_option("--qor-echo", echo_url[kQor]);
  app.add_option("--qor-pid", pids.qor);
  app.add_option("--qor-echo-pid", pids.qor_echo);
  app.add_option("--relay-pid", pids.relay);
  app.add_option("--host-pid", pids.host);
  app.add_option("--echo-host-pid", pids.echo_host);
  app.add_option("--ssh-pid", pids.ssh);
  app.add_option("--sshd-pid", pids.sshd);
  CLI11_PARSE(app, argc, argv);
  if (serve_echo) return echo_server();
  for (int s = 0; s < kSides; ++s)
    if (endpoint[s].empty() || echo_url[s].empty()) fail("every path needs its endpoint and echo URL (see --help)");
  std::signal(SIGALRM, on_alarm);

  net::io_context io(1);
  std::array<Cdp, kSides> cdp;
  for (int s = 0; s < kSides; ++s) cdp[s] = open_cdp(io, endpoint[s]);
  const auto payload = echo_payload();
  std::array<std::string, kBigCalls> big_expr;
  for (int i = 0; i < kBigCalls; ++i)
    big_expr[i] = fmt::format(R"j({{"expression":"'{}'.repeat({})","returnByValue":true}})j", char('a' + i), kBig);

  // Warm every path up: connections, the page, the JIT.
  for (int s = 0; s < kSides; ++s)
    for (int i = 0; i < 200; ++i) cdp[s].call("Browser.getVersion");

  Results r;
  for (auto& l : r.latencies) l.reserve(std::size_t(kRoundTrips) * rounds);
  for (int round = 0; round < rounds; ++round) {
    for (int part = 0; part < kParts; ++part) {
      // Rotate which path goes first, so none always runs on a warm browser.
      for (int k = 0; k < kSides; ++k) {
        auto side = Side((k + round) % kSides);
        auto& c = cdp[side];
        std::unique_ptr<Ws> echo_ws;
        if (part == kEcho) echo_ws = open_ws(io, echo_url[side]);
        std::vector<double> lat;
        lat.reserve(kRoundTrips);
        alarm(kRunLimitSeconds);
        auto cpu0 = sample_cpu(pids, side, Part(part));
        auto t0 = Clock::now();
        if (part == kGetVersion) {
          for (int i = 0; i < kRoundTrips; ++i) {
            auto s = Clock::now();
            c.call("Browser.getVersion");
            lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - s).count());
          }
        } else if (part == kBigString) {
          for (int i = 0; i < kBigCalls; ++i)
            if (c.call("Runtime.evaluate", big_expr[i], true).size() < kBig) fail("short 8 MiB result");
        } else {
          EchoClient(*echo_ws, payload).run(io);
        }
        double secs = std::chrono::duration<double>(Clock::now() - t0).count();
        auto cpu1 = sample_cpu(pids, side, Part(part));
        alarm(0);
        if (echo_ws) echo_ws->close(websocket::close_code::normal);

        // Bytes carried each way: the echo sends and receives each message,
        // a result comes back once.
        double bytes = part == kBigString ? double(kBigCalls) * kBig : double(kEchoCount) * kEchoSize;
        if (part == kGetVersion) {
          r.value[part][side].push_back(median(lat));
          r.latencies[side].insert(r.latencies[side].end(), lat.begin(), lat.end());
        } else {
          r.value[part][side].push_back(bytes / 1e6 / secs);
        }
        for (int p = 0; p < kProcs; ++p) {
          if (!cpu1[p]) continue;
          double ns = double(cpu1[p] - cpu0[p]);
          // µs a call for round trips; seconds per GB each way for bulk work.
          r.cpu[part][p].push_back(part == kGetVersion ? ns / 1e3 / kRoundTrips : ns / bytes);
        }
        if (std::getenv("QOR_BENCH_VERBOSE"))
          fmt::print(stderr, "  raw part {} {} {:.0f} ms\n", part, kSideNames[side], secs * 1000);
      }
    }
    fmt::print(stderr, "raw round {}/{} done\n", round + 1, rounds);
  }
  for (auto& c : cdp) c.call("Target.closeTarget", nlohmann::json{{"targetId", c.page}}.dump());

  auto p99 = [](std::vector<double> xs) {
    std::sort(xs.begin(), xs.end());
    return xs.empty() ? 0 : xs[std::min(xs.size() - 1, xs.size() * 99 / 100)];
  };
  fmt::print("\nRaw WebSocket clients, {} rounds, paths alternating; median over rounds (min-max)\n", rounds);
  fmt::print("{:<34}{:<24}{:<24}{:<24}\n", "", kSideNames[0], kSideNames[1], kSideNames[2]);
  auto row = [&](const char* name, Part part, int digits) {
    fmt::print("{:<34}", name);
    for (int s = 0; s < kSides; ++s) fmt::print("{:<24}", spread(r.value[part][s], digits));
    fmt::print("\n");
  };
  row("Browser.getVersion µs", kGetVersion, 0);
  fmt::print("{:<34}", "  p99 over all calls µs");
  for (int s = 0; s < kSides; ++s) fmt::print("{:<24.0f}", p99(r.latencies[s]));
  fmt::print("\n");
  row("8 MiB string result MB/s", kBigString, 0);
  row("1 MiB text echo x8, MB/s each way", kEcho, 0);

  // Ratios per round (the paths of one round ran back to back), then their median.
  auto ratios = [&](Part part, Side side, Side base) {
    std::vector<double> out;
    auto& a = r.value[part][side];
    auto& b = r.value[part][base];
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) out.push_back(a[i] / b[i]);
    return out;
  };
  fmt::print("\nratios per round, median (min-max)    ssh -L / direct         qor / direct            qor / ssh -L\n");
  for (auto [name, part] : {std::pair{"Browser.getVersion time", kGetVersion}, {"8 MiB string MB/s", kBigString},
                            {"1 MiB text echo MB/s", kEcho}})
    fmt::print("{:<38}{:<24}{:<24}{:<24}\n", name, spread(ratios(part, kSsh, kDirect), 2),
               spread(ratios(part, kQor, kDirect), 2), spread(ratios(part, kQor, kSsh), 2));

  // CPU: ssh and sshd are summed round by round.
  auto sum = [](const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> out;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) out.push_back(a[i] + b[i]);
    return out;
  };
  fmt::print("\nCPU of the processes on each path, median (min-max)\n");
  fmt::print("{:<22}{:<26}{:<26}{:<26}\n", "", "getVersion µs a call", "8 MiB s per GB", "echo s per GB each way");
  auto cpu_row = [&](const char* name, auto get) {
    fmt::print("{:<22}", name);
    for (int part = 0; part < kParts; ++part) fmt::print("{:<26}", spread(get(Part(part)), part == kGetVersion ? 0 : 1));
    fmt::print("\n");
  };
  cpu_row("qor", [&](Part p) { return r.cpu[p][kQorProc]; });
  cpu_row("relay stand-in", [&](Part p) { return r.cpu[p][kRelay]; });
  cpu_row("host stand-in", [&](Part p) { return r.cpu[p][kHost]; });
  cpu_row("ssh", [&](Part p) { return r.cpu[p][kSshClient]; });
  cpu_row("sshd", [&](Part p) { return r.cpu[p][kSshd]; });
  cpu_row("ssh + sshd", [&](Part p) { return sum(r.cpu[p][kSshClient], r.cpu[p][kSshd]); });

  auto check = [](bool ok, const std::string& text) { fmt::print("{}  {}\n", ok ? "met " : "MISS", text); };
  double qor_echo_cpu = median(r.cpu[kEcho][kQorProc]);
  double echo_qor = median(r.value[kEcho][kQor]), echo_ssh = median(r.value[kEcho][kSsh]);
  double big_ratio = median(ratios(kBigString, kQor, kDirect));
  fmt::print("targets:\n");
  if (!r.cpu[kEcho][kQorProc].empty())
    check(qor_echo_cpu <= 4, fmt::format("qor CPU per GB each way in the 1 MiB text echo <= 4 s ({:.1f} s)", qor_echo_cpu));
  check(echo_qor >= echo_ssh, fmt::format("1 MiB text echo through qor >= ssh -L's ({:.0f} vs {:.0f} MB/s)", echo_qor, echo_ssh));
  check(big_ratio >= 0.95, fmt::format("8 MiB strings through qor >= 0.95x direct ({:.2f}x)", big_ratio));
  return 0;
}
