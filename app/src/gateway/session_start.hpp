// The started pieces of one gateway session: its tunnel to the host, its
// private CDP endpoint on 127.0.0.1, and the Playwright MCP server child that
// drives the host's browser through that endpoint and serves MCP over HTTP
// on a port of 127.0.0.1 of its own.
//
//     auto server = co_await start_mcp_server(state, label, keys);
//     ... forward requests to 127.0.0.1:{server->mcp_port} ...
//     server.reset();   // tasks aborted; the child stopped (a grace, then its
//                       // whole tree killed), then the directory deleted
#pragma once

#include "gateway/state.hpp"
#include "tokens.hpp"
#include "session.hpp"
#include "tunnel.hpp"
#include "task.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/readable_pipe.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qor {

inline constexpr std::string_view kBrowserNotConnected =
    "qor: browser not connected (open the qor extension and keep the session running)";
inline constexpr std::string_view kMcpServerFailed = "qor: MCP server failed to start";


// The child's program and arguments: npx with the Playwright MCP package, or
// `mcp_bin`, then "--port", "--host 127.0.0.1", "--cdp-endpoint" and
// "--output-dir".
struct McpCommand {
  std::filesystem::path program;
  std::vector<std::string> args;
};
McpCommand mcp_command(const std::optional<std::filesystem::path>& mcp_bin, std::uint16_t mcp_port,
                       std::uint16_t cdp_port, const std::filesystem::path& dir);

// "{root}/qor-gateway-{label}-{nanoseconds since the Unix epoch}".
std::filesystem::path session_dir_path(const std::filesystem::path& root, std::string_view label);

// Starts the session of `keys`: CDP endpoint, tunnel, session directory,
// the wait for the host's browser, then the child and the wait until it
// accepts connections. On failure (or when abandoned) everything started so
// far is stopped again. Errors: the bind's, "create session directory: {}",
// kBrowserNotConnected, "spawn playwright-mcp: {}", kMcpServerFailed.
boost::asio::awaitable<std::shared_ptr<McpServer>> start_mcp_server(const GatewayState& state, std::string label,
                                                                    SessionKeys keys);

// Waits at most `limit` for the host's browser; the slot's close (the
// tunnel task ended) ends the wait at once. True once it is there.
boost::asio::awaitable<bool> wait_for_browser(SlotReceiver slot, std::chrono::milliseconds limit);

// Runs the session's CDP endpoint; logs ERROR "CDP proxy failed: {}" if it
// fails.
boost::asio::awaitable<void> session_cdp_task(boost::asio::ip::tcp::acceptor listener, SlotReceiver slot);

// Copies the child's output into the log, one INFO "mcp: {line}" per line
// (a line longer than 16 KiB cut there, with a mark, and the rest of it
// dropped), until a line that is not UTF-8; reads (and drops) the rest of
// the stream until it ends or fails, so that the child never finds its
// output closed or full.
boost::asio::awaitable<void> log_mcp_output(boost::asio::readable_pipe stream, std::string label);

}  // namespace qor
