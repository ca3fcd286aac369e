// The session reaper: closes sessions whose browser has been gone too long,
// that have been idle too long, whose MCP server child has exited or whose
// tunnel task has ended (another client took its relay channel over).
#pragma once

#include "gateway/state.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

namespace qor {

struct McpServer;

// Runs a pass at once and then at every whole multiple of reap_interval after
// its start (missed ticks run back to back) until cancelled.
boost::asio::awaitable<void> reap_sessions(std::shared_ptr<GatewayState> state);

// One pass with the pass time `now`, under the registry lock: every started
// session that is gone, idle, has an exited child or a finished tunnel task
// is logged as "session closed" and removed (and closed, if the registry held
// its last reference).
void reap_pass(SessionRegistry& registry, const GatewayTimings& timings, std::chrono::steady_clock::time_point now);

// True when the session's child has exited or cannot be polled; polls under
// the child's lock without waiting.
bool mcp_exited(McpServer& server);

}  // namespace qor
