// The gateway's shared state: the HTTP client that forwards to the sessions'
// MCP servers, the settings every session is started with, and the session
// registry, one hosted session per session token.
//
// A session is shared by its registry entry and by every request handler
// working for it; when the last reference goes, the session is closed (its
// MCP server torn down, see session_start.hpp). All of it belongs to the
// gateway's one loop thread: nothing here is touched from another thread,
// so nothing here locks.
#pragma once

#include "gateway/http_client.hpp"
#include "gateway/once_cell.hpp"
#include "http_serve.hpp"
#include "launcher.hpp"
#include "session.hpp"
#include "task.hpp"
#include "tunnel.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

namespace qor {

// At most this many sessions are registered at a time.
inline constexpr std::size_t MAX_SESSIONS = 32;

// Every interval of the gateway. The defaults are the product's; tests
// shorten them.
struct GatewayTimings {
  // The reaper's period; its first pass runs at once.
  std::chrono::milliseconds reap_interval{std::chrono::seconds(30)};
  // A session whose browser has been absent this long is closed.
  std::chrono::milliseconds gone_after{std::chrono::seconds(120)};
  // A session without a request for this long is closed.
  std::chrono::milliseconds idle_after{std::chrono::seconds(1800)};
  // How long a start, and a request, waits for the host's browser.
  std::chrono::milliseconds host_wait{std::chrono::seconds(15)};
  // How long a started MCP server may take to accept connections, and the
  // pause between two tries.
  std::chrono::milliseconds ready_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds ready_retry{std::chrono::milliseconds(100)};
  // The forwarding client's connection pool.
  HttpClientSettings http;
  // The gateway's own HTTP connections: how long one may stay idle, how
  // long a request head may take, how long a write may make no progress,
  // and how many may be open (room for every session with several clients
  // each). Forwarded request bodies, and responses as long as the client
  // reads them, have no time limit.
  HttpLimits connections{.max_connections = 256};
  // The sessions' tunnel tasks.
  PeerTimings tunnel;
};

// MCP servers on their way out. Each is asked to stop and gets a short
// grace, time to remove its own files, before whatever is left of it is
// killed; its session directory goes once all of it has ended. On the loop
// thread only.
class ServerStops : public std::enable_shared_from_this<ServerStops> {
 public:
  explicit ServerStops(const boost::asio::any_io_executor& ex);
  // Begins to stop `child`, and deletes `dir` (failures ignored) once the
  // child and everything it started have ended.
  void stop(platform::Process child, std::filesystem::path dir);
  // Completes once every stop begun so far has finished.
  boost::asio::awaitable<void> all_done();

 private:
  boost::asio::awaitable<void> run(platform::Process child, std::filesystem::path dir);

  const boost::asio::any_io_executor executor_;
  std::size_t running_ = 0;
  // Waited on by all_done(); never expires, cancelled when the last stop
  // finishes.
  boost::asio::steady_timer idle_;
};

// The started pieces of one session (see session_start.hpp for the start).
struct McpServer {
  McpServer(SlotReceiver slot, platform::Process child, Task<void> tunnel_task, Task<void> cdp_task,
            std::filesystem::path dir, std::uint16_t mcp_port, std::shared_ptr<ServerStops> stops);
  McpServer(const McpServer&) = delete;
  McpServer& operator=(const McpServer&) = delete;
  // Aborts the tunnel task, then the CDP endpoint task, then hands the
  // child to `stops`, which deletes the session directory once the child's
  // whole tree has ended: nothing writes into it any more.
  ~McpServer();

  // The session's slot: whether the host's browser is connected.
  SlotReceiver slot;
  // The MCP server child.
  platform::Process child;
  Task<void> tunnel_task;
  Task<void> cdp_task;
  // The session directory: the child's working and output directory.
  const std::filesystem::path dir;
  // Where the child serves MCP on 127.0.0.1.
  const std::uint16_t mcp_port;
  const std::shared_ptr<ServerStops> stops;
};

// True when the session's child has exited or cannot be polled; does not
// wait.
bool mcp_exited(McpServer& server);

// One hosted session: one session token.
struct GatewaySession {
  using Clock = std::chrono::steady_clock;

  explicit GatewaySession(std::string label_) : label(std::move(label_)) {}
  GatewaySession(const GatewaySession&) = delete;
  GatewaySession& operator=(const GatewaySession&) = delete;

  // The first 6 characters of the routing id: the log field `session`.
  const std::string label;
  // The session's MCP server, once a start has succeeded.
  OnceCell<McpServer> server;
  // When a request of the session last began to be forwarded (creation at
  // first).
  Clock::time_point last_activity = Clock::now();
  // The reaper's pass that first found the browser absent; written by the
  // reaper alone.
  std::optional<Clock::time_point> disconnected_since;
};

using SessionPtr = std::shared_ptr<GatewaySession>;

// Routing id -> session; at most MAX_SESSIONS entries (enforced where
// sessions are created).
struct SessionRegistry {
  std::unordered_map<std::string, SessionPtr> sessions;
  // The routing ids of the tokens of recent requests, by a digest of the
  // token (see routing_id_for_token).
  std::unordered_map<std::string, std::string> routing_ids;
};

struct GatewayState {
  GatewayState(const boost::asio::any_io_executor& ex, std::string relay_,
               std::optional<std::filesystem::path> mcp_bin_, GatewayTimings timings_ = {},
               std::filesystem::path session_root_ = {});
  GatewayState(const GatewayState&) = delete;
  GatewayState& operator=(const GatewayState&) = delete;
  // Closes the pooled connections first, then every session still registered.
  ~GatewayState();

  // Forwards requests to the sessions' MCP servers; one pool for all.
  HttpClient http;
  // The relay's base URL, for every session's tunnel.
  const std::string relay;
  // The MCP server program; none: npx with the Playwright MCP package.
  const std::optional<std::filesystem::path> mcp_bin;
  SessionRegistry sessions;

  const GatewayTimings timings;
  // Where session directories are made: the system's temporary directory.
  const std::filesystem::path session_root;
  // Where the sessions' tasks run.
  const boost::asio::any_io_executor executor;
  // The closed sessions' MCP servers that are still ending.
  const std::shared_ptr<ServerStops> stops;
};

}  // namespace qor
