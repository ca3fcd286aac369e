// The HTTP CONNECT proxy's answer: connect_relay through a stand-in proxy on
// 127.0.0.1 that reads the CONNECT request and answers with the input, then
// ends its side of the connection. The reply head is read and judged as the
// client reads it (byte by byte up to the blank line, then the status); the
// bytes after a 200 head reach the relay's WebSocket upgrade answer.
//
// Checked: connect_relay ends with an Error (a stand-in cannot complete the
// WebSocket upgrade) and never hangs; the CONNECT request names the relay
// and carries the proxy's credentials.
#include "support.hpp"

#include "error.hpp"
#include "race.hpp"
#include "ws.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <vector>

namespace net = boost::asio;
using net::ip::tcp;
using namespace qor;

namespace {

struct Proxy {
  net::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)};
  std::uint16_t port = acceptor.local_endpoint().port();
};

Proxy& proxy() {
  static Proxy p;
  return p;
}

net::awaitable<void> answer(std::span<const std::uint8_t> reply) {
  auto [aec, sock] = co_await proxy().acceptor.async_accept(use_tuple);
  if (aec) fuzz::fail("accept failed");
  std::string request;
  auto [rec, n] = co_await net::async_read_until(sock, net::dynamic_buffer(request), "\r\n\r\n", use_tuple);
  if (rec) fuzz::fail("no CONNECT request");
  fuzz::check(request.starts_with("CONNECT 127.0.0.1:1 HTTP/1.1\r\nHost: 127.0.0.1:1\r\n"), "CONNECT request line");
  fuzz::check(request.find("\r\nProxy-Authorization: Basic dXNlcjpwYUBzcw==\r\n") != std::string::npos,
              "proxy credentials");
  co_await net::async_write(sock, net::buffer(reply.data(), reply.size()), use_tuple);
  boost::system::error_code ec;
  sock.shutdown(tcp::socket::shutdown_send, ec);
  // Whatever the client sends next (its WebSocket upgrade), until it hangs up.
  char sink[4096];
  for (;;) {
    auto [e, got] = co_await sock.async_read_some(net::buffer(sink), use_tuple);
    if (e) break;
  }
}

net::awaitable<void> client() {
  Url relay = parse_url("ws://127.0.0.1:1/v1/ch/fuzz?role=client");
  Url via = parse_url(fmt::format("http://user:pa%40ss@127.0.0.1:{}", proxy().port));
  try {
    auto stream = co_await connect_relay(relay, via);
  } catch (const Error&) {
    co_return;
  }
  fuzz::fail("connect_relay succeeded without a relay");
}

}  // namespace

// Some memory outlives each run here (the client's resolver thread and TLS
// setup), so nearly every run ends with more allocations than frees and
// libFuzzer would scan the whole heap for leaks after each one (ten times
// slower). Unless the command line says otherwise, leaks are left to the
// other targets.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static std::vector<char*> args(*argv, *argv + *argc);
  bool given = std::any_of(args.begin(), args.end(),
                           [](const char* a) { return std::string_view(a).starts_with("-detect_leaks="); });
  if (!given) args.insert(args.begin() + 1, const_cast<char*>("-detect_leaks=0"));
  args.push_back(nullptr);
  *argc = static_cast<int>(args.size() - 1);
  *argv = args.data();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& p = proxy();
  bool served = false, connected = false;
  net::co_spawn(p.io, answer({data, size}), [&](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
    served = true;
  });
  net::co_spawn(p.io, client(), [&](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
    connected = true;
  });
  p.io.restart();
  p.io.run();
  fuzz::check(served && connected, "proxy exchange did not finish");
  return 0;
}
