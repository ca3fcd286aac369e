#include "gateway/registry.hpp"

#include "crypto.hpp"
#include "log.hpp"
#include "race.hpp"
#include "tokens.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <sodium.h>

#include <array>

namespace qor {

namespace net = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Tokens whose routing ids are remembered; beyond it the memory starts over.
constexpr std::size_t kRememberedTokens = 4 * MAX_SESSIONS;

// Time from `earlier` to `now`; zero when `earlier` is in fact later (a
// request may set its activity after the pass time was taken).
Clock::duration elapsed(Clock::time_point earlier, Clock::time_point now) {
  return earlier > now ? Clock::duration::zero() : now - earlier;
}

}  // namespace

std::string routing_id_for_token(SessionRegistry& registry, std::string_view token) {
  if (!sodium_ready()) return session_routing_id(token);
  std::array<unsigned char, crypto_generichash_BYTES> digest{};
  crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(token.data()),
                     token.size(), nullptr, 0);
  std::string key(reinterpret_cast<const char*>(digest.data()), digest.size());
  if (auto it = registry.routing_ids.find(key); it != registry.routing_ids.end()) return it->second;
  std::string routing_id = session_routing_id(token);  // throws for a malformed token: not remembered
  if (registry.routing_ids.size() >= kRememberedTokens) registry.routing_ids.clear();
  registry.routing_ids.emplace(std::move(key), routing_id);
  return routing_id;
}

SessionPtr lookup_or_create(SessionRegistry& registry, const std::string& routing_id) {
  auto it = registry.sessions.find(routing_id);
  if (it != registry.sessions.end()) return it->second;
  if (registry.sessions.size() >= MAX_SESSIONS) return nullptr;
  auto session = std::make_shared<GatewaySession>(session_label(routing_id));
  registry.sessions.emplace(routing_id, session);
  return session;
}

bool is_current(SessionRegistry& registry, const std::string& routing_id, const SessionPtr& session) {
  auto it = registry.sessions.find(routing_id);
  return it != registry.sessions.end() && it->second == session;
}

void remove_session_if_current(SessionRegistry& registry, const std::string& routing_id,
                               const SessionPtr& session) {
  auto it = registry.sessions.find(routing_id);
  if (it != registry.sessions.end() && it->second == session) registry.sessions.erase(it);
}

void close_all_sessions(SessionRegistry& registry) {
  registry.sessions.clear();
}

void reap_pass(SessionRegistry& registry, const GatewayTimings& timings, Clock::time_point now) {
  for (auto it = registry.sessions.begin(); it != registry.sessions.end();) {
    GatewaySession& session = *it->second;
    auto server = session.server.get();
    // Not started yet, starting, or its start failed: not examined.
    if (!server) {
      ++it;
      continue;
    }
    bool gone = false;
    if (server->slot.borrow()) {
      session.disconnected_since.reset();
    } else {
      if (!session.disconnected_since) session.disconnected_since = now;
      gone = elapsed(*session.disconnected_since, now) >= timings.gone_after;
    }
    bool idle = elapsed(session.last_activity, now) >= timings.idle_after;
    bool expired = gone || idle || mcp_exited(*server) || server->tunnel_task.is_finished();
    if (!expired) {
      ++it;
      continue;
    }
    log::event(log::Level::Info, log::kGateway, {{"session", session.label}}, "session closed");
    server.reset();
    // The last reference closes the session right here.
    it = registry.sessions.erase(it);
  }
}

net::awaitable<void> reap_sessions(std::shared_ptr<GatewayState> state) {
  const auto start = Clock::now();
  const auto period = state->timings.reap_interval;
  for (std::int64_t n = 0;; ++n) {
    // Ticks stay on the schedule; one that is already due fires at once.
    co_await sleep_until(start + n * period);
    reap_pass(state->sessions, state->timings, Clock::now());
  }
}

}  // namespace qor
