// Relay and proxy URLs: the relay base URL from the command line or
// peers.json with the routing id from peers.json, and the proxy setting from
// the command line or the environment.
//
// The first byte picks the mode; the rest is text pieces split at NUL bytes.
//   0 relay_ws_url(base, "/v1/ch/{routing id}?role=client"), as a tunnel
//     builds it
//   1 relay_ws_url(base, "/" + route) with any route
//   2 resolve_proxy(option)
//   3 resolve_proxy from HTTPS_PROXY / https_proxy
//   4 parse_url(text) and the user name and password as the CONNECT request
//     decodes them
// Checked: a relay URL is ws/wss, keeps the base's host and port (the route
// never changes where we connect), and ws only for loopback hosts; a proxy is
// http with a host; parse_url gives the same URL when given its own output;
// decoded credentials are UTF-8.
#include "support.hpp"

#include "error.hpp"
#include "utf8.hpp"
#include "ws.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <string>

using namespace qor;

namespace {

void check_idempotent(const Url& u) {
  Url again = parse_url(u.buffer());
  fuzz::check(again.buffer() == u.buffer(), "parse_url is not stable on its own output");
}

void relay(std::string_view base, std::string_view route) {
  Url u;
  try {
    u = relay_ws_url(base, route);
  } catch (const Error&) {
    return;
  }
  fuzz::check(u.scheme() == "ws" || u.scheme() == "wss", "relay URL scheme");
  if (u.scheme() == "ws")
    fuzz::check(u.encoded_host() == "127.0.0.1" || u.encoded_host() == "localhost", "ws to a remote host");
  // The same base with the plainest route: the route must not move the
  // connection elsewhere.
  Url plain = relay_ws_url(base, "/");
  fuzz::check(u.scheme() == plain.scheme() && u.encoded_host() == plain.encoded_host() &&
                  u.has_port() == plain.has_port() && u.port() == plain.port(),
              "route changed where the relay connection goes");
  try {
    Url b = parse_url(base);
    fuzz::check(b.encoded_host() == u.encoded_host(), "relay host differs from the base URL's");
  } catch (const Error&) {
    // Unicode white space around the base: only relay_ws_url trims it.
  }
  check_idempotent(u);
}

void proxy(const std::optional<Url>& p) {
  if (!p) return;
  fuzz::check(p->scheme() == "http", "proxy scheme");
  fuzz::check(p->has_authority() && !p->encoded_host().empty(), "proxy without a host");
  fuzz::check(valid_utf8(percent_decode(p->encoded_user())), "user name not UTF-8");
  fuzz::check(valid_utf8(percent_decode(p->encoded_password())), "password not UTF-8");
  check_idempotent(*p);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  std::uint8_t mode = in.byte() % 5;
  std::string a(in.until(0));
  std::string b(in.until(0));
  switch (mode) {
    case 0:
      relay(a, fmt::format("/v1/ch/{}?role=client", b));
      break;
    case 1:
      // Routes are always absolute paths ("/v1/...").
      relay(a, "/" + b);
      break;
    case 2:
      try {
        proxy(resolve_proxy(std::string_view(a)));
      } catch (const Error&) {
      }
      break;
    case 3:
      ::setenv("HTTPS_PROXY", a.c_str(), 1);
      ::setenv("https_proxy", b.c_str(), 1);
      try {
        proxy(resolve_proxy(std::nullopt));
      } catch (const Error&) {
      }
      break;
    case 4:
      try {
        Url u = parse_url(a);
        check_idempotent(u);
        fuzz::check(valid_utf8(percent_decode(u.encoded_user())), "user name not UTF-8");
        fuzz::check(valid_utf8(percent_decode(u.encoded_password())), "password not UTF-8");
      } catch (const Error&) {
      }
      break;
  }
  return 0;
}
