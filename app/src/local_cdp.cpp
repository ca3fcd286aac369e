#include "local_cdp.hpp"

#include "http_serve.hpp"
#include "launcher.hpp"
#include "log.hpp"
#include "platform.hpp"
#include "proxy.hpp"
#include "race.hpp"
#include "signals.hpp"
#include "store.hpp"
#include "ws.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <cstdio>
#include <unistd.h>
#include <variant>

namespace qor {

namespace net = boost::asio;
using net::ip::tcp;

namespace {

// The tunnel task's own result; a handle that reports a join failure
// instead (the task did not finish by itself) gives "tunnel task failed: {}".
net::awaitable<void> tunnel_result(const Task<void>& task) {
  try {
    co_await task.join();
  } catch (const JoinFailure& failure) {
    throw tunnel_task_failed(failure);
  }
}

void write_stdout(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

Error tunnel_task_failed(const Error& failure) {
  return Error(fmt::format("tunnel task failed: {}", failure.chain()));
}

net::awaitable<PeerEndpoint> setup_peer_endpoint(const std::filesystem::path& dir, const std::string& name,
                                                 std::uint16_t port, const std::optional<std::string>& proxy) {
  auto proxy_url = resolve_proxy(proxy ? std::optional<std::string_view>(*proxy) : std::nullopt);
  StaticKeypair keys = load_or_create_identity(dir);
  std::optional<Peer> peer;
  for (auto& p : load_peers(dir)) {
    if (p.name == name) {
      peer = std::move(p);
      break;
    }
  }
  if (!peer) throw Error(fmt::format("no peer named {}; pair first", name));

  auto ex = co_await net::this_coro::executor;
  auto listener = bind_listener(ex, tcp::endpoint(net::ip::address_v4::loopback(), port));
  boost::system::error_code ec;
  auto local = listener.local_endpoint(ec);
  if (ec) throw Error(ec.message());

  auto [slot_tx, slot_rx] = make_session_slot(ex);
  // The endpoint task is never awaited: a failure of it is only logged.
  spawn(ex, serve_local_cdp(std::move(listener), slot_rx));
  PeerKey peer_key = peer_key_of(*peer);
  auto tunnel = spawn(ex, run_peer(TunnelTarget{std::move(peer->name), std::move(peer->relay_url),
                                                std::move(peer->routing_id), std::move(peer_key),
                                                std::move(proxy_url), slot_tx, keys}));
  // The first connect loads the trust anchors, whose parsing leaves freed
  // heap behind: once connected, the endpoint idles without it.
  spawn(ex, [](SlotReceiver rx) -> net::awaitable<void> {
    if (co_await rx.wait_for_session()) platform::release_free_memory();
  }(slot_rx));
  co_return PeerEndpoint{std::move(slot_tx), local.port(), std::move(tunnel), std::move(slot_rx)};
}

net::awaitable<void> run_cdp(const std::filesystem::path& dir, const std::string& peer, std::uint16_t port,
                             const std::optional<std::string>& proxy) {
  PeerEndpoint endpoint = co_await setup_peer_endpoint(dir, peer, port, proxy);
  // Watched from before the endpoint line, so that a Ctrl-C (or stop
  // request) that follows the line at once is not lost.
  platform::CtrlCWatch ctrl_c(co_await net::this_coro::executor);
  write_stdout(fmt::format("CDP endpoint: http://127.0.0.1:{}\n", endpoint.local_port));
  // Ctrl-C ends the run with success; the tunnel task's end with its result.
  auto ended = co_await race(settle(ctrl_c.wait()), settle(tunnel_result(endpoint.tunnel_task)));
  std::visit([](const std::exception_ptr& e) {
    if (e) std::rethrow_exception(e);
  }, ended);
}

net::awaitable<void> run_mcp_child(const std::string& peer, const std::vector<std::string>& extra,
                                   PeerEndpoint endpoint) {
  // Standard output belongs to the MCP server: nothing of ours goes there.
  log::info(log::kQor, "waiting for {} to connect…", peer);

  // An MCP client that gives up before the host comes closes our standard
  // input: then nobody is left to serve. Nothing is read from it: it is the
  // child's, with whatever the client has sent meanwhile.
  auto wait_for_host = [](SlotReceiver& rx, const std::string& peer) -> net::awaitable<void> {
    auto came = co_await race(rx.wait_for_session(), platform::wait_for_input_closed(STDIN_FILENO));
    if (came.index() == 1)
      throw Error(fmt::format("standard input closed while waiting for {} to connect", peer));
    if (!std::get<0>(came)) throw Error("session slot closed");
  };
  auto connected =
      co_await race(settle(wait_for_host(endpoint.slot_rx, peer)), settle(tunnel_result(endpoint.tunnel_task)));
  if (connected.index() == 1) {
    // The tunnel task ended before the host came: its result, no child.
    auto e = std::get<1>(connected);
    if (e) std::rethrow_exception(e);
    co_return;
  }
  if (auto e = std::get<0>(connected)) std::rethrow_exception(e);

  std::vector<std::string> args{"-y", "@playwright/mcp@latest", "--cdp-endpoint",
                                fmt::format("http://127.0.0.1:{}", endpoint.local_port)};
  args.insert(args.end(), extra.begin(), extra.end());
  auto ex = co_await net::this_coro::executor;
  // The MCP client stops us with SIGTERM: the child gets it, and we end as
  // when it ends. Whatever else ends us, the child and everything it has
  // started (npx runs the server as a grandchild) end as well. The child
  // stays in our process group, so that Ctrl-C in a terminal reaches it.
  platform::StopRequestRelay stops(ex);
  platform::Process child = with_context(fmt::format("spawn {} (is Node.js installed?)", platform::kNpx), [&] {
    return platform::launch(std::string(platform::kNpx), {.args = args, .keeper = true});
  });

  std::optional<int> exit_code;
  auto wait_child = [](platform::Process& c, platform::StopRequestRelay& stops,
                       std::optional<int>& code) -> net::awaitable<void> {
    auto ended = co_await race(c.async_wait(), stops.pass_to(c));
    code = std::get<0>(ended);
  };
  auto ended = co_await race(settle(wait_child(child, stops, exit_code)), settle(tunnel_result(endpoint.tunnel_task)));
  if (ended.index() == 0) {
    if (auto e = std::get<0>(ended)) std::rethrow_exception(e);  // waiting failed; the child is killed
    // The MCP server is done: so is the program, with its exit code.
    platform::exit_now(*exit_code);
  }
  // The tunnel task ended: stop the child first, then report the tunnel's end.
  child.kill();
  co_await settle(wait_child(child, stops, exit_code));
  if (auto e = std::get<1>(ended)) std::rethrow_exception(e);
}

}  // namespace qor
