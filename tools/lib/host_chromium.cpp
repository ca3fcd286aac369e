/*
 * Starts a headless Chromium for the host and bridges each tunnel stream to its DevTools
 * WebSocket. The Chromium constructor makes a temporary directory, launches the browser with its
 * output in a log file, polls the profile's port file, then fetches /json/version on a private
 * blocking event loop; a failure at any step runs stop. ChromiumBackend shares the Chromium object
 * and, for each stream, connects to the recorded port and path, then races a client-to-browser
 * pump against a browser-to-client pump.
 */
#include "host_chromium.hpp"

#include "utf8.hpp"

#include "buffer_pool.hpp"
#include "error.hpp"
#include "frame.hpp"
#include "log.hpp"
#include "race.hpp"
#include "shared_bytes_buffer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace qor::host {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

constexpr std::string_view kTarget = "host::chromium";
// The buffer a message to the browser is masked in: a 1 MiB message goes
// out in 16 writes rather than 256.
constexpr std::size_t kMaskBuffer = 64 * 1024;

// A file that cannot be opened yields an empty string, because nothing is copied from an unopened
// buffer. The start-up loop relies on this to keep waiting for a port file that has not been
// written yet.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// A 5000-byte log becomes "..." followed by its last 2000 bytes; a shorter log comes back whole.
std::string log_tail(const std::filesystem::path& p) {
  auto text = read_file(p);
  if (text.size() > 2000) text = "..." + text.substr(text.size() - 2000);
  return text;
}

// GET /json/version from the browser's DevTools server.
net::awaitable<std::string> get_version(std::uint16_t port) {
  auto ex = co_await net::this_coro::executor;
  beast::tcp_stream stream(ex);
  // The expiry covers connect, write and read together, so a server that accepts but never answers
  // fails this attempt after 5 s instead of hanging start-up.
  stream.expires_after(std::chrono::seconds(5));
  co_await stream.async_connect(tcp::endpoint(net::ip::address_v4::loopback(), port), net::use_awaitable);
  http::request<http::empty_body> req(http::verb::get, "/json/version", 11);
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  co_await http::async_write(stream, req, net::use_awaitable);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  co_await http::async_read(stream, buf, res, net::use_awaitable);
  if (res.result() != http::status::ok)
    throw Error("browser answered /json/version with HTTP " + std::to_string(res.result_int()));
  co_return res.body();
}

// Runs get_version to completion on a private io_context on the calling thread, so the constructor
// can block on it. The completion handler keeps any exception, which is rethrown here once run
// returns.
std::string fetch_version(std::uint16_t port) {
  net::io_context io;
  std::string out;
  std::exception_ptr failure;
  net::co_spawn(io, get_version(port), [&](std::exception_ptr ep, std::string body) {
    failure = ep;
    out = std::move(body);
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return out;
}

class ChromiumBackend final : public Backend {
 public:
  explicit ChromiumBackend(std::shared_ptr<Chromium> browser) : browser_(std::move(browser)) {}

  std::string version_json() const override { return browser_->version_json(); }

  net::awaitable<void> serve_stream(Receiver<Message> in, MessageSink out) override {
    auto ex = co_await net::this_coro::executor;
    websocket::stream<beast::tcp_stream> ws(ex);
    auto port = browser_->port();
    try {
      beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(10));
      co_await beast::get_lowest_layer(ws).async_connect(
          tcp::endpoint(net::ip::address_v4::loopback(), port), net::use_awaitable);
      // The 10 s limit covers only the connect. Clearing the TCP timer afterwards keeps a quiet
      // DevTools connection from being cut; the WebSocket's suggested client timeouts apply
      // instead.
      beast::get_lowest_layer(ws).expires_never();
      beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true));
      ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
      ws.read_message_max(kMaxMessage);
      // A client masks what it sends in a buffer of this size, one write
      // per buffer (4 KiB unless told).
      ws.write_buffer_bytes(kMaskBuffer);
      co_await ws.async_handshake("127.0.0.1:" + std::to_string(port), browser_->ws_path(),
                                  net::use_awaitable);
    } catch (const std::exception& e) {
      // A failure to connect or upgrade ends only this stream; the browser and the other streams
      // go on.
      log::warn(kTarget, "cannot reach the browser: {}", e.what());
      co_return;
    }
    co_await race(to_browser(ws, in), to_client(ws, out));
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
  }

 private:
  // The client's messages into the browser, until the client is done. Closes
  // the socket then, which also ends a pending read of `to_client`.
  static net::awaitable<void> to_browser(websocket::stream<beast::tcp_stream>& ws, Receiver<Message>& in) {
    while (auto msg = co_await in.recv()) {
      // Text frames must carry UTF-8, so a message that is not valid UTF-8 goes as a binary frame
      // instead.
      ws.text(valid_utf8(*msg));
      auto [ec, n] = co_await ws.async_write(net::buffer(msg->data(), msg->size()), use_tuple);
      if (ec) break;
    }
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
  }

  // The browser's messages to the client, until the browser is done. Each
  // is read into the buffer that carries it on, from a pool that gets it
  // back once the message is out.
  static net::awaitable<void> to_client(websocket::stream<beast::tcp_stream>& ws, MessageSink& out) {
    BufferPool pool(ws.get_executor());
    for (;;) {
      // Each message gets a fresh pooled buffer, because buf.take hands its bytes on to the sink.
      SharedBytesBuffer buf(kMaxMessage, &pool);
      auto [ec, n] = co_await ws.async_read(buf, use_tuple);
      if (ec) co_return;
      if (!co_await out(buf.take())) co_return;
    }
  }

  std::shared_ptr<Chromium> browser_;
};

}  // namespace

Chromium::Chromium(ChromiumOptions options) {
  // A constructor that throws never runs its destructor, so stop is called here. It ends a
  // launched browser and deletes the temporary directory before the error goes on.
  try {
    start(options);
  } catch (...) {
    stop();
    throw;
  }
}

Chromium::~Chromium() { stop(); }

void Chromium::start(const ChromiumOptions& options) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qor-host-chromium-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, which is why tmpl is passed writable. dir_ is set only
  // once this succeeds.
  if (!mkdtemp(tmpl.data())) throw Error::from(std::error_code(errno, std::generic_category())).context("make temporary directory");
  dir_ = tmpl;
  auto profile = dir_ / "profile";
  auto log_path = dir_ / "chromium.log";
  std::filesystem::create_directory(profile);

  std::vector<std::string> args = {options.binary,
                                   "--headless",
                                   "--no-sandbox",
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--user-data-dir=" + profile.string(),
                                   "--remote-debugging-port=0",
                                   "about:blank"};
  // Both stdout and stderr go to this one file, which log_tail reads back when start-up fails.
  int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (log_fd < 0) throw Error::from(std::error_code(errno, std::generic_category())).context("open browser log");
  // The browser and its helpers form a process group of their own, killed
  // as one; the kernel kills the browser if this process dies first.
  try {
    process_ = platform::launch(args[0], {.args = {args.begin() + 1, args.end()},
                                          .own_group = true,
                                          .in = {platform::Stdio::null},
                                          .out = {platform::Stdio::descriptor, log_fd},
                                          .err = {platform::Stdio::descriptor, log_fd},
                                          .parent_death_signal = SIGKILL});
  } catch (...) {
    ::close(log_fd);
    throw to_error(std::current_exception()).context("start browser");
  }
  ::close(log_fd);
  pid_ = process_.pid();
  const pid_t pid = pid_;
  log::info(kTarget, "started {} (pid {}, profile in {})", options.binary, pid, profile.string());

  // Wait for the DevTools server: the browser writes its port and browser
  // path into DevToolsActivePort once it listens.
  auto deadline = std::chrono::steady_clock::now() + options.start_timeout;
  auto port_file = profile / "DevToolsActivePort";
  for (;;) {
    // This is checked before each read, so a browser that crashes during start fails at once with
    // its log rather than waiting out the deadline.
    if (process_.exited()) {
      process_.end();
      pid_ = -1;
      throw Error("browser exited during start-up; its log: " + log_tail(log_path));
    }
    std::istringstream lines(read_file(port_file));
    std::string port_line, path_line;
    // The file may be read while only half written. Both lines must be present and the path
    // non-empty, or the poll repeats 50 ms later. A port line that is not a number makes stoul
    // throw, which ends start-up.
    if (std::getline(lines, port_line) && std::getline(lines, path_line) && !path_line.empty()) {
      port_ = static_cast<std::uint16_t>(std::stoul(port_line));
      ws_path_ = path_line;
      break;
    }
    // One deadline covers both waits, so the /json/version retries below get only what remains of
    // start_timeout.
    if (std::chrono::steady_clock::now() > deadline)
      throw Error("browser did not open its DevTools port in time; its log: " + log_tail(log_path));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The port file can appear before the HTTP server answers, so fetching is retried every 100 ms
  // until the deadline.
  for (;;) {
    try {
      version_json_ = fetch_version(port_);
      break;
    } catch (const std::exception& e) {
      if (std::chrono::steady_clock::now() > deadline) throw Error("browser /json/version: " + std::string(e.what()));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  log::info(kTarget, "browser DevTools on 127.0.0.1:{}{}", port_, ws_path_);
}

void Chromium::stop() {
  process_.end();
  pid_ = -1;
  // Clearing dir_ makes a second call skip the removal. The error code keeps remove_all from
  // throwing, since stop also runs from the destructor.
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    dir_.clear();
  }
}

std::unique_ptr<Backend> make_chromium_backend(std::shared_ptr<Chromium> browser) {
  return std::make_unique<ChromiumBackend>(std::move(browser));
}

}  // namespace qor::host
