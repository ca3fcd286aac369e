#include "gateway/state.hpp"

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

McpServer::McpServer(SlotReceiver slot_, platform::Process child_, Task<void> tunnel_task_, Task<void> cdp_task_,
                     std::filesystem::path dir_, std::uint16_t mcp_port_)
    : slot(std::move(slot_)),
      child(std::move(child_)),
      tunnel_task(std::move(tunnel_task_)),
      cdp_task(std::move(cdp_task_)),
      dir(std::move(dir_)),
      mcp_port(mcp_port_) {}

McpServer::~McpServer() {
  tunnel_task.abort();
  cdp_task.abort();
  // The child's whole group ends before the directory goes: a process that
  // still ran would go on writing into it. The child itself is reaped here;
  // what it started was killed in the same instant.
  child.end();
  platform::remove_tree(dir);
  slot = SlotReceiver();
}

bool mcp_exited(McpServer& server) { return server.child.exited(); }

}  // namespace qor
