// mcp_stub: a stand-in for the Playwright MCP server as the gateway starts
// it, for tests. It takes the gateway's arguments and, in "serve" mode,
// answers HTTP on --host:--port:
//
//   any request       200 application/json describing what arrived: method,
//                     target, headers (in order), body, the client's port,
//                     and the stand-in's argv, working directory and pid;
//                     the reply carries
//                     hop-by-hop headers and a repeated "x-upstream" header
//   GET (no query)    an event stream: "data: one" at once; "data: two" and
//                     the end once a request with "?release" came
//   "?release"        lets the open event streams go on
//   "?close"          closes the connection without an answer
//   "?status=N"       answers with status N
//   "?progress"       (POST) appends each piece of the body to the file
//                     "progress" in its working directory as it arrives
//   "?events"         (POST) the same event stream as a GET's: the reply to
//                     a request, which ends once released
//
//   mcp_stub [--mode serve|exit|silent] [--grandchild] --port P --host H
//            --cdp-endpoint URL --output-dir DIR
//
// At start it writes "stub pid {pid}", "alpha" (CR LF), "beta" (LF) and
// "gamma" (no line end) to standard output and closes it; and "stub
// started", a line that is not UTF-8 and "after the bad line" to standard
// error. "exit" mode then exits with 3; "silent" mode never listens.
// --grandchild starts a child of its own that only sleeps (its pid is in the
// JSON as "grandchild"); like npx, the stand-in passes SIGTERM on to it.
// --write-files keeps writing files into the working directory, as the
// Playwright MCP server writes traces and snapshots there.
#include <CLI/CLI.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "launcher.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using net::ip::tcp;

namespace {

std::vector<std::string> g_argv;
volatile pid_t g_grandchild = 0;
std::mutex g_mutex;
std::condition_variable g_released_cv;
bool g_released = false;

bool has_query(std::string_view target, std::string_view key) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return false;
  auto query = target.substr(q + 1);
  for (;;) {
    auto amp = query.find('&');
    auto item = query.substr(0, amp);
    if (item == key || item.starts_with(std::string(key) + "=")) return true;
    if (amp == std::string_view::npos) return false;
    query.remove_prefix(amp + 1);
  }
}

std::string query_value(std::string_view target, std::string_view key) {
  auto at = target.find(std::string(key) + "=");
  if (at == std::string_view::npos) return {};
  auto v = target.substr(at + key.size() + 1);
  return std::string(v.substr(0, v.find('&')));
}

// True once the peer has closed its end.
bool peer_gone(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return true;
  char c;
  return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

void serve_events(tcp::socket& s, unsigned version) {
  http::response<http::empty_body> res{http::status::ok, version};
  res.set(http::field::content_type, "text/event-stream");
  res.set(http::field::cache_control, "no-cache");
  res.chunked(true);
  http::response_serializer<http::empty_body> sr(res);
  http::write_header(s, sr);
  net::write(s, http::make_chunk(net::buffer(std::string_view("event: message\ndata: one\n\n"))));
  std::unique_lock lock(g_mutex);
  while (!g_released) {
    g_released_cv.wait_for(lock, std::chrono::milliseconds(20));
    if (peer_gone(s.native_handle())) return;
  }
  lock.unlock();
  net::write(s, http::make_chunk(net::buffer(std::string_view("event: message\ndata: two\n\n"))));
  net::write(s, http::make_chunk_last());
}

void serve_connection(tcp::socket s) try {
  beast::flat_buffer buffer;
  boost::system::error_code ec;
  for (;;) {
    http::request_parser<http::buffer_body> p;
    p.body_limit(boost::none);
    http::read_header(s, buffer, p, ec);
    if (ec) return;
    auto& req = p.get();
    std::string target(req.target());
    if (has_query(target, "close")) return;
    bool progress = has_query(target, "progress");

    std::string body;
    char piece[4096];
    while (!p.is_done()) {
      req.body().data = piece;
      req.body().size = sizeof piece;
      http::read_some(s, buffer, p, ec);
      if (ec == http::error::need_buffer) ec = {};
      if (ec) return;
      std::string got(piece, sizeof piece - req.body().size);
      body += got;
      if (progress && !got.empty()) {
        std::ofstream("progress", std::ios::app) << got;
      }
    }

    if (has_query(target, "release")) {
      std::lock_guard lock(g_mutex);
      g_released = true;
      g_released_cv.notify_all();
    }
    if (req.method() == http::verb::get && target.find('?') == std::string::npos) {
      serve_events(s, req.version());
      return;
    }
    // A request whose reply is an event stream.
    if (req.method() == http::verb::post && has_query(target, "events")) {
      serve_events(s, req.version());
      return;
    }

    nlohmann::json headers = nlohmann::json::array();
    for (const auto& f : req) headers.push_back({std::string(f.name_string()), std::string(f.value())});
    nlohmann::json doc{{"method", std::string(req.method_string())},
                       {"target", target},
                       {"headers", headers},
                       {"body", body},
                       {"argv", g_argv},
                       {"cwd", std::filesystem::current_path().string()},
                       {"pid", ::getpid()},
                       {"peer_port", s.remote_endpoint().port()},
                       {"grandchild", static_cast<pid_t>(g_grandchild)}};
    unsigned status = 200;
    if (auto v = query_value(target, "status"); !v.empty()) status = static_cast<unsigned>(std::stoi(v));
    http::response<http::string_body> res{static_cast<http::status>(status), req.version()};
    res.set(http::field::content_type, "application/json");
    for (auto [name, value] : {std::pair{"x-upstream", "a"}, {"x-upstream", "b"}, {"keep-alive", "timeout=5"},
                               {"proxy-connection", "keep-alive"}, {"upgrade", "h2c"}, {"trailer", "x-t"},
                               {"te", "trailers"}, {"origin", "http://elsewhere"},
                               {"proxy-authorization", "secret"}})
      res.insert(name, value);
    res.body() = doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    http::write(s, res, ec);
    if (ec || !req.keep_alive()) return;
  }
} catch (const std::exception&) {
  // The peer went away while an event stream was written.
}

// As npx does: a stop request goes on to the server it runs.
void pass_on_sigterm(int) {
  if (g_grandchild > 0) ::kill(g_grandchild, SIGTERM);
  ::signal(SIGTERM, SIG_DFL);
  ::raise(SIGTERM);
}

// Writes files into the working directory for as long as the stand-in runs,
// reusing a few names so that the disk does not fill.
void write_files() {
  for (unsigned n = 0;; ++n) {
    std::ofstream("trace-" + std::to_string(n % 64) + ".txt") << "step " << n << "\n";
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Stand-in for the Playwright MCP server"};
  std::string mode = "serve", host = "127.0.0.1", cdp, out_dir;
  unsigned short port = 0;
  bool grandchild = false, writes_files = false;
  app.add_option("--mode", mode)->check(CLI::IsMember({"serve", "exit", "silent"}));
  app.add_flag("--grandchild", grandchild);
  app.add_flag("--write-files", writes_files);
  app.add_option("--port", port)->required();
  app.add_option("--host", host)->required();
  app.add_option("--cdp-endpoint", cdp)->required();
  app.add_option("--output-dir", out_dir)->required();
  CLI11_PARSE(app, argc, argv);
  g_argv.assign(argv, argv + argc);

  // The grandchild, like the server under npx, gets no parent-death signal:
  // only what we pass on, or the end of its group, ends it.
  std::optional<qor::platform::Process> sleeper;
  if (grandchild) {
    // It keeps no end of our output pipes open.
    sleeper = qor::platform::launch("sleep", {.args = {"infinity"},
                                              .in = {qor::platform::Stdio::null},
                                              .out = {qor::platform::Stdio::null},
                                              .err = {qor::platform::Stdio::null},
                                              .parent_death_signal = 0});
    g_grandchild = sleeper->pid();
    ::signal(SIGTERM, pass_on_sigterm);
  }
  if (writes_files) std::thread(write_files).detach();

  std::string out = "stub pid " + std::to_string(::getpid()) + "\nalpha\r\nbeta\ngamma";
  (void)!::write(STDOUT_FILENO, out.data(), out.size());
  ::close(STDOUT_FILENO);
  std::string err = "stub started\n\xff\xfe\nafter the bad line\n";
  (void)!::write(STDERR_FILENO, err.data(), err.size());

  if (mode == "exit") return 3;
  if (mode == "silent") {
    for (;;) ::pause();
  }

  // The port was free when the gateway picked it, but nothing reserved it:
  // if it has been taken meanwhile, end like a server that cannot listen.
  net::io_context io;
  boost::system::error_code ec;
  tcp::acceptor acceptor(io);
  tcp::endpoint at(net::ip::make_address(host), port);
  acceptor.open(at.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return 4;
  for (;;) {
    tcp::socket s(io);
    acceptor.accept(s);
    std::thread(serve_connection, std::move(s)).detach();
  }
}
