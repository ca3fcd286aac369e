// The gateway's request path and session tokens: the path "/mcp/{token}"
// and the token in it come from whoever can reach the gateway.
//
// The first byte picks the mode:
//   0 route_gateway(target), then derive_session_keys on the token it finds
//   1 derive_session_keys(text)
//   2 a token made from the next 32 bytes as the secret, with the rest of
//     the input around it
// Checked: only "/mcp/{one segment}" is an MCP route, and its token is the
// segment percent-decoded, valid UTF-8; a token that derives gives a
// 26-character lower-case base32 routing id and key pairs whose public halves
// belong to their private halves; the routing id alone comes from exactly
// the same tokens and is the same; white space around a token changes
// nothing; the only failure is "invalid session token"; every secret makes a
// valid token.
#include "support.hpp"

#include "error.hpp"
#include "gateway/server.hpp"
#include "tokens.hpp"
#include "base32.hpp"
#include "utf8.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>

using namespace qor;

namespace {

Key32 public_of(const Key32& priv) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()), EVP_PKEY_free);
  Key32 pub{};
  std::size_t len = pub.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1) fuzz::fail("X25519");
  return pub;
}

std::optional<SessionKeys> derive(std::string_view text) {
  std::optional<SessionKeys> keys;
  try {
    keys = derive_session_keys(text);
  } catch (const Error& e) {
    fuzz::check(e.message() == "invalid session token", "token failure text");
  }
  // Finding a session by the routing id alone accepts the same tokens and
  // gives the same id.
  std::optional<std::string> routing;
  try {
    routing = session_routing_id(text);
  } catch (const Error& e) {
    fuzz::check(e.message() == "invalid session token", "token failure text");
  }
  fuzz::check(keys.has_value() == routing.has_value(), "routing id alone accepts the same tokens");
  if (keys) fuzz::check(keys->routing_id == *routing, "routing id alone is the same");
  return keys;
}

bool same(const SessionKeys& a, const SessionKeys& b) {
  return a.routing_id == b.routing_id && a.host_static.private_key == b.host_static.private_key &&
         a.client_static.private_key == b.client_static.private_key;
}

void check_keys(const SessionKeys& k) {
  fuzz::check(k.routing_id.size() == 26, "routing id length");
  fuzz::check(std::all_of(k.routing_id.begin(), k.routing_id.end(),
                          [](char c) { return (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'); }),
              "routing id alphabet");
  fuzz::check(session_label(k.routing_id) == k.routing_id.substr(0, 6), "label");
  fuzz::check(public_of(k.host_static.private_key) == k.host_static.public_key, "host key pair");
  fuzz::check(public_of(k.client_static.private_key) == k.client_static.public_key, "client key pair");
}

void token(std::string_view text) {
  auto keys = derive(text);
  if (!keys) return;
  check_keys(*keys);
  // The token alone, without what was around it.
  auto at = text.find("qor_");
  fuzz::check(at != std::string_view::npos, "token without its prefix");
  auto bare = derive(text.substr(at, 56));
  fuzz::check(bare && same(*bare, *keys), "white space changed the keys");
}

void route(std::string_view target) {
  GatewayRoute r = route_gateway(target);
  auto path = target.substr(0, target.find('?'));
  bool mcp_path = path.starts_with("/mcp/") && path.size() > 5 && path.find('/', 5) == std::string_view::npos;
  fuzz::check(mcp_path == (r.kind != GatewayRoute::Kind::Other), "route kind");
  if (r.kind != GatewayRoute::Kind::Mcp) return;
  fuzz::check(valid_utf8(r.token), "token not UTF-8");
  fuzz::check(r.token.size() <= path.size() - 5, "decoded token longer than its segment");
  token(r.token);
}

void from_secret(fuzz::Input& in) {
  auto secret = in.bytes(32);
  std::array<std::uint8_t, 32> s{};
  std::copy(secret.begin(), secret.end(), s.begin());
  std::string text = "qor_" + base32_lower(s);
  auto keys = derive(text);
  fuzz::check(keys.has_value(), "a secret's token does not derive");
  check_keys(*keys);
  // The same token as a request path names the same session.
  GatewayRoute r = route_gateway("/mcp/" + text + "?x=1");
  fuzz::check(r.kind == GatewayRoute::Kind::Mcp && r.token == text, "token path");
  std::string_view around = fuzz::Input::text_of(in.rest());
  auto half = around.size() / 2;
  auto wrapped = derive(std::string(around.substr(0, half)) + text + std::string(around.substr(half)));
  if (wrapped) fuzz::check(same(*wrapped, *keys), "a wrapped token derives other keys");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  switch (in.byte() % 3) {
    case 0: route(fuzz::Input::text_of(in.rest())); break;
    case 1: token(fuzz::Input::text_of(in.rest())); break;
    case 2: from_secret(in); break;
  }
  return 0;
}
