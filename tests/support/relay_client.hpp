// The client's side of relay connections in tests: connecting by URL text,
// message bytes from text, and the error a connection attempt ends with.
#pragma once

#include "async_run.hpp"
#include "error.hpp"
#include "ws.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qor::test {

inline std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Connects to the relay URL `url`, through the HTTP proxy `proxy` if given.
inline boost::asio::awaitable<RelayStream> connect(const std::string& url,
                                                   std::optional<std::string> proxy = {}) {
  std::optional<Url> p;
  if (proxy) p = parse_url(*proxy);
  co_return co_await connect_relay(parse_url(url), p);
}

// Runs `body` to its end and returns the error chain it ends with ("" when
// it succeeds).
inline std::string run_error(boost::asio::awaitable<void> body) {
  try {
    run_async(std::move(body));
  } catch (const Error& e) {
    return e.chain();
  }
  return "";
}

}  // namespace qor::test
