#include "gateway/state.hpp"

#include "folders.hpp"
#include "race.hpp"
#include "remove_tree.hpp"

#include <boost/asio/use_awaitable.hpp>

namespace qor {

namespace net = boost::asio;

GatewayState::GatewayState(const boost::asio::any_io_executor& ex, std::string relay_,
                           std::optional<std::filesystem::path> mcp_bin_, GatewayTimings timings_,
                           std::filesystem::path session_root_)
    : http(ex, timings_.http),
      relay(std::move(relay_)),
      mcp_bin(std::move(mcp_bin_)),
      timings(std::move(timings_)),
      session_root(session_root_.empty() ? platform::temp_dir() : std::move(session_root_)),
      executor(ex),
      stops(std::make_shared<ServerStops>(ex)) {}

GatewayState::~GatewayState() {
  http.close_idle();
  // Sessions still registered are closed with the map; nobody else can
  // reach the registry any more.
  sessions.sessions.clear();
}

McpServer::McpServer(SlotReceiver slot_, platform::Process child_, Task<void> tunnel_task_, Task<void> cdp_task_,
                     std::filesystem::path dir_, std::uint16_t mcp_port_, std::shared_ptr<ServerStops> stops_)
    : slot(std::move(slot_)),
      child(std::move(child_)),
      tunnel_task(std::move(tunnel_task_)),
      cdp_task(std::move(cdp_task_)),
      dir(std::move(dir_)),
      mcp_port(mcp_port_),
      stops(std::move(stops_)) {}

McpServer::~McpServer() {
  tunnel_task.abort();
  cdp_task.abort();
  stops->stop(std::move(child), dir);
  slot = SlotReceiver();
}

ServerStops::ServerStops(const net::any_io_executor& ex)
    : executor_(ex), idle_(ex, net::steady_timer::time_point::max()) {}

void ServerStops::stop(platform::Process child, std::filesystem::path dir) {
  ++running_;
  spawn_detached(executor_, run(std::move(child), std::move(dir)));
}

net::awaitable<void> ServerStops::run(platform::Process child, std::filesystem::path dir) {
  // Counted out however this ends, also when the loop drops it unfinished
  // (the handle then kills what is left at once).
  struct Finish {
    std::shared_ptr<ServerStops> self;
    ~Finish() {
      if (--self->running_ == 0) self->idle_.cancel();
    }
  } finish{shared_from_this()};
  child.stop();
  try {
    co_await child.async_wait();
  } catch (const std::exception&) {
    // Cannot be watched (no descriptor left): killed and reaped below.
  }
  child.end();
  // The whole group has ended before the directory goes: a process that
  // still ran would go on writing into it.
  platform::remove_tree(dir);
}

net::awaitable<void> ServerStops::all_done() {
  while (running_ > 0) co_await park(idle_);
}

bool mcp_exited(McpServer& server) { return server.child.exited(); }

}  // namespace qor
