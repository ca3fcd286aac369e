// The session registry's operations: finding or creating a token's session,
// removing one, emptying the registry, and the reaper, which closes sessions
// whose browser has been gone too long, that have been idle too long, whose
// MCP server child has exited or whose tunnel task has ended (another client
// took its relay channel over).
#pragma once

#include "gateway/state.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace qor {

// The routing id of `token`, as session_routing_id gives it (which throws
// "invalid session token"), remembered for the tokens of recent requests:
// the derivation takes tens of microseconds, on every request of a session
// otherwise. Tokens are remembered by a BLAKE2b digest, not in the clear.
std::string routing_id_for_token(SessionRegistry& registry, std::string_view token);

// The registry's session for `routing_id`, created when there is none;
// null when the registry is full.
SessionPtr lookup_or_create(SessionRegistry& registry, const std::string& routing_id);

// True while the registry's entry of `routing_id` is `session` itself.
bool is_current(SessionRegistry& registry, const std::string& routing_id, const SessionPtr& session);

// Removes the entry of `routing_id` only if it is `session` itself (not a
// newer session of the same token). A session whose last reference that was
// is closed before this returns.
void remove_session_if_current(SessionRegistry& registry, const std::string& routing_id,
                               const SessionPtr& session);

// Empties the registry, closing every session whose last reference it held.
void close_all_sessions(SessionRegistry& registry);

// Runs a pass at once and then at every whole multiple of reap_interval after
// its start (missed ticks run back to back) until cancelled.
boost::asio::awaitable<void> reap_sessions(std::shared_ptr<GatewayState> state);

// One pass with the pass time `now`: every started
// session that is gone, idle, has an exited child or a finished tunnel task
// is logged as "session closed" and removed (and closed, if the registry held
// its last reference).
void reap_pass(SessionRegistry& registry, const GatewayTimings& timings, std::chrono::steady_clock::time_point now);

}  // namespace qor
