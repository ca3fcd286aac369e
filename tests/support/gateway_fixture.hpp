// What the gateway tests share: session tokens, the MCP server stand-in
// behind a script, the host double on a token's channel, a gateway run
// in-process (with short timings) and a plain HTTP client.
#pragma once

#include "gateway/server.hpp"
#include "gateway/state.hpp"
#include "tokens.hpp"
#include "base32.hpp"
#include "process.hpp"
#include "scratch_dir.hpp"
#include "wait.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qor::test {

namespace gnet = boost::asio;
namespace ghttp = boost::beast::http;

// The token of the 32-byte secret {seed, seed+1, ...}.
inline std::string token_of(std::uint8_t seed) {
  std::array<std::uint8_t, 32> secret{};
  for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(seed + i);
  return "qor_" + base32_lower(secret);
}

// A script that runs the MCP stand-in with `extra` arguments before the
// gateway's; its path serves as --mcp-bin. The script execs the stand-in,
// unless `before` is given: then it runs those shell lines first, and the
// stand-in as its child, as a wrapper script or npx does.
inline std::string stub_script(const ScratchDir& dir, const std::string& extra = "", const std::string& before = "") {
  auto path = dir.path / "mcp-stub.sh";
  std::ofstream(path) << "#!/bin/sh\n"
                      << (before.empty() ? "exec " : before + "\n") << QOR_TOOLS_DIR << "/mcp_stub " << extra
                      << " \"$@\"\n";
  ::chmod(path.c_str(), 0755);
  return path.string();
}

// The host double serving a token's channel.
struct TokenHost {
  Child child;
  TokenHost(const std::string& relay_url, const std::string& token)
      : child(std::string(QOR_TOOLS_DIR) + "/host", {"serve", "--relay", relay_url, "--token", token}) {
    EXPECT_TRUE(child.wait_for([](auto& out, auto&) { return out == "host ready\n"; }, std::chrono::seconds(40)))
        << child.err();
  }
};

// Timings for tests: short waits, a reaper that stays out of the way.
inline GatewayTimings quick_timings() {
  GatewayTimings t;
  t.reap_interval = std::chrono::hours(1);
  t.host_wait = std::chrono::seconds(10);
  t.ready_timeout = std::chrono::seconds(20);
  t.ready_retry = std::chrono::milliseconds(10);
  t.tunnel.backoff_start = std::chrono::milliseconds(20);
  t.tunnel.backoff_max = std::chrono::milliseconds(200);
  return t;
}

// Runs `f` on `io`'s thread and returns its result: the sessions, their
// slots and tasks belong to the loop, and the test reaches them through it.
template <class F>
auto on_loop(gnet::io_context& io, F f) {
  std::packaged_task<decltype(f())()> task(std::move(f));
  auto result = task.get_future();
  gnet::post(io, [&] { task(); });
  return result.get();
}

// `serve_gateway` on 127.0.0.1, port 0, run by one thread (as the program
// runs its event loop) until stop().
struct InProcessGateway {
  gnet::io_context io{1};
  std::shared_ptr<GatewayState> state;
  std::uint16_t port = 0;
  gnet::experimental::concurrent_channel<void(boost::system::error_code)> stop_signal{io, 0};
  std::future<void> served;
  std::vector<std::thread> threads;

  InProcessGateway(std::string relay, std::optional<std::filesystem::path> mcp_bin, GatewayTimings timings,
                   std::filesystem::path session_root) {
    state = std::make_shared<GatewayState>(io.get_executor(), std::move(relay), std::move(mcp_bin), timings,
                                           std::move(session_root));
    auto listener = bind_listener(io.get_executor(),
                                 gnet::ip::tcp::endpoint(gnet::ip::address_v4::loopback(), 0));
    port = listener.local_endpoint().port();
    auto shutdown = [this]() -> gnet::awaitable<void> {
      co_await stop_signal.async_receive(gnet::as_tuple(gnet::use_awaitable));
    };
    served = gnet::co_spawn(io, serve_gateway(state, std::move(listener), shutdown), gnet::use_future);
    threads.emplace_back([this] { io.run(); });
  }

  // Shuts the gateway down (drain, close every session); true when it ended.
  bool stop(std::chrono::seconds limit = std::chrono::seconds(20)) {
    stop_signal.close();
    return served.wait_for(limit) == std::future_status::ready;
  }

  ~InProcessGateway() {
    stop();
    io.stop();
    for (auto& t : threads) t.join();
  }

  // Runs `f` on the gateway's loop, which owns the state.
  template <class F>
  auto loop(F f) {
    return on_loop(io, std::move(f));
  }

  std::size_t sessions() {
    return loop([&] { return state->sessions.sessions.size(); });
  }
};

struct HttpReply {
  unsigned status = 0;
  unsigned version = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Every value of header `name` (case-insensitive), in order.
  std::vector<std::string> values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [n, v] : headers)
      if (boost::beast::iequals(n, name)) out.push_back(v);
    return out;
  }
};

// A connection to 127.0.0.1:{port} for raw requests.
struct HttpConnection {
  gnet::io_context io;
  gnet::ip::tcp::socket socket{io};
  boost::beast::flat_buffer buffer;

  explicit HttpConnection(std::uint16_t port) {
    socket.connect(gnet::ip::tcp::endpoint(gnet::ip::address_v4::loopback(), port));
  }
  void send(std::string_view raw) { gnet::write(socket, gnet::buffer(raw)); }

  // Reads one whole response; status 0 when the connection ended first.
  HttpReply read(bool head_request = false) {
    ghttp::response_parser<ghttp::string_body> p;
    p.body_limit(boost::none);
    if (head_request) p.skip(true);
    boost::system::error_code ec;
    ghttp::read(socket, buffer, p, ec);
    HttpReply r;
    if (ec) return r;
    r.status = p.get().result_int();
    r.version = p.get().version();
    for (const auto& f : p.get()) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    r.body = p.get().body();
    return r;
  }
};

// The raw text of a request with a content length (when there is a body).
inline std::string request_text(std::string_view method, std::string_view target, std::uint16_t port,
                                const std::vector<std::pair<std::string, std::string>>& headers = {},
                                std::string_view body = {}) {
  std::string raw = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                    std::to_string(port) + "\r\n";
  for (const auto& [n, v] : headers) raw += n + ": " + v + "\r\n";
  if (!body.empty()) raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  raw += "\r\n";
  raw += body;
  return raw;
}

// One request on a connection of its own.
inline HttpReply http_call(std::uint16_t port, std::string_view method, std::string_view target,
                           const std::vector<std::pair<std::string, std::string>>& headers = {},
                           std::string_view body = {}) {
  HttpConnection c(port);
  c.send(request_text(method, target, port, headers, body));
  return c.read(method == "HEAD");
}

}  // namespace qor::test
