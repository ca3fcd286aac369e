// The configuration of the hosted MCP gateway, as the command line gives it.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <filesystem>
#include <optional>
#include <string>

namespace qor {

// Settings of the hosted MCP gateway.
struct GatewayConfig {
  boost::asio::ip::tcp::endpoint listen;
  std::string relay;
  std::optional<std::filesystem::path> mcp_bin;
};

}  // namespace qor
