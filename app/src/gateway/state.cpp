#include "gateway/state.hpp"

#include "gateway/session_start.hpp"
#include "platform.hpp"

namespace qor {

GatewayState::GatewayState(const boost::asio::any_io_executor& ex, std::string relay_,
                           std::optional<std::filesystem::path> mcp_bin_, GatewayTimings timings_,
                           std::filesystem::path session_root_)
    : http(ex, timings_.http),
      relay(std::move(relay_)),
      mcp_bin(std::move(mcp_bin_)),
      timings(std::move(timings_)),
      session_root(session_root_.empty() ? platform::temp_dir() : std::move(session_root_)),
      executor(ex) {}

GatewayState::~GatewayState() {
  http.close_idle();
  // Sessions still registered are closed with the map; nobody else can
  // reach the registry any more.
  sessions.sessions.clear();
}

void remove_session_if_current(SessionRegistry& registry, const std::string& routing_id,
                               const SessionPtr& session) {
  std::lock_guard lock(registry.mutex);
  auto it = registry.sessions.find(routing_id);
  if (it != registry.sessions.end() && it->second == session) registry.sessions.erase(it);
}

void close_all_sessions(SessionRegistry& registry) {
  std::lock_guard lock(registry.mutex);
  registry.sessions.clear();
}

}  // namespace qor
