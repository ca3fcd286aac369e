#include "pair.hpp"

#include "error.hpp"
#include "base64.hpp"
#include "store.hpp"
#include "utf8.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace net = boost::asio;

namespace qor {

std::string device_name(const EnvLookup& getenv, const std::filesystem::path& hostname_file) {
  // COMPUTERNAME, or HOSTNAME only when COMPUTERNAME is absent (or not text);
  // a present but empty value goes on with the file.
  auto text_var = [&](const char* name) -> std::optional<std::string> {
    auto v = getenv(name);
    if (v && !valid_utf8(*v)) return std::nullopt;
    return v;
  };
  auto value = text_var("COMPUTERNAME");
  if (!value) value = text_var("HOSTNAME");
  if (value && !value->empty()) return *value;

  std::ifstream in(hostname_file, std::ios::binary);
  if (in) {
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.bad() && valid_utf8(text)) {
      auto trimmed = trim_white_space(text);
      if (!trimmed.empty()) return std::string(trimmed);
    }
  }
  return "qor-device";
}

std::string device_name() {
  return device_name(
      [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        if (!v) return std::nullopt;
        return std::string(v);
      },
      "/etc/hostname");
}

namespace {

// A host being paired chooses its own name, so it could claim the name of a
// host already trusted and take over its connections. As ssh does with a
// changed host key, a stored peer of that name with another key is kept and
// the pairing refused, unless the user chose the name with --name; then the
// entry is replaced and the user told so. The same host paired again (same
// key) just updates its entry.
void check_name_claim(const std::filesystem::path& config_dir, const Peer& peer, const Key32& key,
                      bool name_chosen) {
  bool other_key = false;
  bool stored = false;
  for (const Peer& p : load_peers(config_dir)) {
    if (p.name != peer.name) continue;
    stored = true;
    bool same = false;
    try {
      same = decode_key(p.peer_pub) == key;
    } catch (const std::exception&) {
    }
    if (!same) other_key = true;
  }
  if (!stored) return;
  const std::string shown = escape_controls(peer.name);
  if (name_chosen) {
    auto line = fmt::format("replacing the stored peer {}\n", shown);
    std::fwrite(line.data(), 1, line.size(), stderr);
    return;
  }
  if (other_key) {
    throw Error(fmt::format(
        "a different host is already paired as {}; run `qor unpair {}` first or pass --name to save this one "
        "under another name",
        shown, shown));
  }
}

}  // namespace

net::awaitable<void> run_pair(std::filesystem::path config_dir, std::string code_text,
                              std::string relay, std::optional<std::string> name,
                              std::optional<std::string> proxy_text,
                              std::chrono::steady_clock::duration deadline) {
  auto proxy = resolve_proxy(proxy_text ? std::optional<std::string_view>(*proxy_text) : std::nullopt);
  auto identity = load_or_create_identity(config_dir);
  auto code = parse_code(code_text);
  auto url = pairing_channel_url(relay, code);

  Record own{1, Role::Client, device_name(), encode_key(identity.public_key)};
  auto host = co_await pair_exchange(std::move(url), std::move(proxy), std::move(code), Role::Client,
                                     std::move(own), deadline);

  if (x25519_result_is_zero(identity.private_key, host.static_pub))
    throw Error("the host's key cannot be used (low-order X25519 point)").context("pairing failed");

  Peer peer{name.value_or(host.name), relay, host.routing_id, encode_key(host.static_pub)};
  check_name_claim(config_dir, peer, host.static_pub, name.has_value());
  upsert_peer(config_dir, peer);

  // The host chose its name: it is stored as announced but shown escaped.
  auto line = peer.name == host.name
                  ? fmt::format("paired with {}\n", escape_controls(host.name))
                  : fmt::format("paired with {} (saved as {})\n", escape_controls(host.name),
                                escape_controls(peer.name));
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace qor
