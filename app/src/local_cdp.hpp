// The `cdp` and `mcp` runs: one paired host's browser served on 127.0.0.1.
//
// Both start the same two tasks for the named peer, joined by an empty
// SessionSlot: the CDP endpoint on a local listener and the tunnel task that
// keeps the encrypted session to the host alive.
//
//     qor cdp --peer vm1              -> "CDP endpoint: http://127.0.0.1:9222", until Ctrl-C
//     qor mcp --peer vm1 -- --caps x  -> npx -y @playwright/mcp@latest --cdp-endpoint ... --caps x
#pragma once

#include "error.hpp"
#include "session.hpp"
#include "tunnel.hpp"
#include "task.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qor {

// What setup_peer_endpoint hands its caller.
struct PeerEndpoint {
  // The slot's sending end, shared with the tunnel task; keeps the slot open.
  std::shared_ptr<SlotSender> slot_tx;
  // The port the CDP endpoint's listener is bound to on 127.0.0.1.
  std::uint16_t local_port = 0;
  // The tunnel task; dropping the handle leaves the task running.
  Task<void> tunnel_task;
  // A receiving end of the same slot, for `mcp`'s wait for the host.
  SlotReceiver slot_rx;
};

// Loads the identity (creating it on first use) and the named peer, binds
// 127.0.0.1:{port} (0: the system picks), and starts the CDP endpoint task
// and the tunnel task. Errors: the proxy setting's, the store's, "no peer
// named {}; pair first", "bind 127.0.0.1:{port}: {os error}".
boost::asio::awaitable<PeerEndpoint> setup_peer_endpoint(const std::filesystem::path& dir,
                                                         const std::string& peer, std::uint16_t port,
                                                         const std::optional<std::string>& proxy);

// `cdp`: sets up, prints "CDP endpoint: http://127.0.0.1:{port}" on standard
// output and serves until Ctrl-C (success) or until the tunnel task ends
// (its result).
boost::asio::awaitable<void> run_cdp(const std::filesystem::path& dir, const std::string& peer,
                                     std::uint16_t port, const std::optional<std::string>& proxy);

// `mcp`, after setup_peer_endpoint with port 0: waits for the host, then runs
// the Playwright MCP server on the program's standard streams and ends the
// process with its exit code. Returns only with an error (the tunnel task's
// end kills the child first).
boost::asio::awaitable<void> run_mcp_child(const std::string& peer, const std::vector<std::string>& extra,
                                           PeerEndpoint endpoint);

// The error for a tunnel task whose handle reports that it did not finish
// by itself: "tunnel task failed: {}".
Error tunnel_task_failed(const Error& failure);

}  // namespace qor
