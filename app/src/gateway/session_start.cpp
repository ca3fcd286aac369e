#include "gateway/session_start.hpp"

#include "error.hpp"
#include "folders.hpp"
#include "http_serve.hpp"
#include "launcher.hpp"
#include "log.hpp"
#include "proxy.hpp"
#include "race.hpp"
#include "remove_tree.hpp"
#include "utf8.hpp"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <array>
#include <chrono>

namespace qor {

namespace net = boost::asio;
using net::ip::tcp;

namespace {

// The package npx runs when no --mcp-bin is given.
constexpr std::string_view kMcpPackage = "@playwright/mcp@latest";
// The MCP server's output is read this much at a time.
constexpr std::size_t kOutputReadSize = 8192;
// A line of the MCP server's output goes to the log up to this many bytes,
// followed by kCutMark; the rest of it is read and dropped, so that output
// without line feeds cannot grow the gateway's memory or its log lines.
constexpr std::size_t kMaxOutputLine = 16 * 1024;
constexpr std::string_view kCutMark = " [line cut at 16 KiB]";

// A listener on 127.0.0.1 on a port the system picks.
tcp::acceptor bind_loopback(const net::any_io_executor& ex) {
  return bind_listener(ex, tcp::endpoint(net::ip::address_v4::loopback(), 0));
}

std::uint16_t port_of(const tcp::acceptor& listener) {
  boost::system::error_code ec;
  auto local = listener.local_endpoint(ec);
  throw_if(ec);
  return local.port();
}

// Stops what a start has made so far unless the start succeeds: the child
// first (when there is one), then the tunnel task, then the CDP endpoint
// task, then the directory this start created.
struct StartCleanup {
  Task<void> tunnel_task;
  Task<void> cdp_task;
  std::optional<std::filesystem::path> dir;
  std::optional<platform::Process> child;
  bool succeeded = false;

  ~StartCleanup() {
    if (succeeded) return;
    child.reset();
    if (tunnel_task) tunnel_task.abort();
    if (cdp_task) cdp_task.abort();
    if (dir) platform::remove_tree(*dir);
  }
};

}  // namespace

McpCommand mcp_command(const std::optional<std::filesystem::path>& mcp_bin, std::uint16_t mcp_port,
                       std::uint16_t cdp_port, const std::filesystem::path& dir) {
  McpCommand c;
  if (mcp_bin) {
    c.program = *mcp_bin;
  } else {
    c.program = std::string(platform::kNpx);
    c.args = {"-y", std::string(kMcpPackage)};
  }
  c.args.insert(c.args.end(), {"--port", std::to_string(mcp_port), "--host", "127.0.0.1", "--cdp-endpoint",
                               fmt::format("http://127.0.0.1:{}", cdp_port), "--output-dir", dir.string()});
  return c;
}

std::filesystem::path session_dir_path(const std::filesystem::path& root, std::string_view label) {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  return root / fmt::format("qor-gateway-{}-{}", label, nanos < 0 ? 0 : nanos);
}

net::awaitable<bool> wait_for_browser(SlotReceiver slot, std::chrono::milliseconds limit) {
  auto got = co_await race(slot.wait_for_session(), sleep_for(limit));
  co_return got.index() == 0 && std::get<0>(got);
}

net::awaitable<void> session_cdp_task(tcp::acceptor listener, SlotReceiver slot) {
  co_await serve_local_cdp(std::move(listener), std::move(slot), log::kGateway);
}

net::awaitable<void> log_mcp_output(net::readable_pipe stream, std::string label) {
  std::array<char, kOutputReadSize> piece;
  std::string line;       // the current line so far, at most kMaxOutputLine + 1 bytes
  bool dropping = false;  // the current line went to the log cut: its rest is dropped
  bool copying = true;    // false after a line that is not UTF-8: the rest is only drained
  // Logs `text` (cut: with the mark); false when it is not UTF-8.
  auto log_line = [&label](std::string_view text, bool cut) {
    if (!valid_utf8(text)) return false;
    if (cut)
      log::event(log::Level::Info, log::kGateway, {{"session", label}}, "mcp: {}{}", text, kCutMark);
    else
      log::event(log::Level::Info, log::kGateway, {{"session", label}}, "mcp: {}", text);
    return true;
  };
  // A line too long for the log: its first kMaxOutputLine bytes, less a
  // character cut in two.
  auto log_cut = [&]() {
    std::size_t keep = kMaxOutputLine;
    for (int i = 0; i < 3 && keep > 0 && (static_cast<unsigned char>(line[keep]) & 0xC0) == 0x80; ++i) --keep;
    copying = log_line(std::string_view(line).substr(0, keep), true);
  };

  // Read for as long as the child (or anything it passed the pipe on to)
  // keeps it open: a writer must never find it closed or full.
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(net::buffer(piece), use_tuple);
    if (ec) {
      // The end of the stream ends a last line without a line feed.
      if (ec == net::error::eof && copying && !dropping && !line.empty()) {
        if (line.size() > kMaxOutputLine) log_cut();
        else log_line(line, false);
      }
      co_return;
    }
    std::string_view data(piece.data(), n);
    while (!data.empty()) {
      auto lf = data.find('\n');
      auto part = data.substr(0, lf);
      if (copying && !dropping) {
        // One byte beyond the bound may be the carriage return before the
        // line feed; a second one makes the line too long.
        std::size_t room = kMaxOutputLine + 1 - line.size();
        line.append(part.substr(0, room));
        if (part.size() > room) {
          log_cut();
          dropping = true;
        }
      }
      if (lf == std::string_view::npos) break;
      data.remove_prefix(lf + 1);
      if (copying && !dropping) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() > kMaxOutputLine) log_cut();
        else copying = log_line(line, false);
      }
      line.clear();
      dropping = false;
    }
  }
}

net::awaitable<std::shared_ptr<McpServer>> start_mcp_server(const GatewayState& state, std::string label,
                                                            SessionKeys keys) {
  const auto& ex = state.executor;
  const auto& timings = state.timings;

  // The session's CDP endpoint, on a port the system picks.
  auto cdp_listener = bind_loopback(ex);
  const std::uint16_t cdp_port = port_of(cdp_listener);

  auto [slot_tx, slot] = make_session_slot(ex);
  StartCleanup started;
  started.cdp_task = spawn(ex, session_cdp_task(std::move(cdp_listener), slot));

  // The tunnel task holds the slot's only sender: the slot closes when the
  // task ends.
  TunnelTarget target{fmt::format("s-{}", label), state.relay, keys.routing_id, keys.host_static.public_key,
                      std::nullopt, std::move(slot_tx), keys.client_static};
  started.tunnel_task = spawn(ex, run_peer(std::move(target), timings.tunnel));

  auto dir = session_dir_path(state.session_root, label);
  with_context("create session directory", [&] { platform::create_private_dir(dir); });
  started.dir = dir;

  // The host's browser, for at most host_wait; the tunnel task's end ends
  // the wait at once.
  if (!co_await wait_for_browser(slot, timings.host_wait)) throw Error(std::string(kBrowserNotConnected));

  // A free port for the child; it binds it itself.
  std::uint16_t mcp_port = 0;
  {
    auto probe = bind_loopback(ex);
    mcp_port = port_of(probe);
  }

  auto command = mcp_command(state.mcp_bin, mcp_port, cdp_port, dir);
  log::event(log::Level::Info, log::kGateway, {{"session", label}}, "starting MCP server");
  started.child.emplace(with_context("spawn playwright-mcp", [&] {
    return platform::launch(command.program, {.args = command.args,
                                              .cwd = dir,
                                              .own_group = true,
                                              .in = {platform::Stdio::null},
                                              .out = {platform::Stdio::pipe},
                                              .err = {platform::Stdio::pipe},
                                              .keeper = true});
  }));
  spawn_detached(ex, log_mcp_output(net::readable_pipe(ex, started.child->take_stdout()), label));
  spawn_detached(ex, log_mcp_output(net::readable_pipe(ex, started.child->take_stderr()), label));

  // Ready once it accepts a connection on its port, which only trying
  // tells; an exit ends the tries.
  auto accepting = [](const tcp::endpoint at, platform::Process& child,
                      std::chrono::milliseconds retry) -> net::awaitable<bool> {
    auto ex = co_await net::this_coro::executor;
    for (;;) {
      tcp::socket probe(ex);
      auto [ec] = co_await probe.async_connect(at, use_tuple);
      if (!ec) co_return true;
      if (child.exited()) co_return false;
      co_await sleep_for(retry);
    }
  };
  const tcp::endpoint mcp_at(net::ip::address_v4::loopback(), mcp_port);
  auto ready = co_await race(accepting(mcp_at, *started.child, timings.ready_retry), sleep_for(timings.ready_timeout));
  if (ready.index() == 1 || !std::get<0>(ready)) throw Error(std::string(kMcpServerFailed));

  started.succeeded = true;
  co_return std::make_shared<McpServer>(std::move(slot), std::move(*started.child), std::move(started.tunnel_task),
                                        std::move(started.cdp_task), std::move(dir), mcp_port, state.stops);
}

}  // namespace qor
