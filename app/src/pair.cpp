#include "pair.hpp"

#include "error.hpp"
#include "msg.hpp"
#include "base64.hpp"
#include "store.hpp"
#include "utf8.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace net = boost::asio;

namespace qor {
namespace {

// How long the relay may take to answer our close message.
constexpr std::chrono::seconds kCloseGrace{1};

}  // namespace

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

net::awaitable<PairedHost> exchange_records(RelayStream& stream, const PairingCode& code,
                                            std::string device, const Key32& own_pub) {
  Record own{1, Role::Client, std::move(device), encode_key(own_pub)};
  co_return co_await exchange_sealed_records(stream, code, Role::Client, std::move(own));
}

net::awaitable<PairedHost> pair_exchange(Url url, std::optional<Url> proxy, PairingCode code,
                                         Key32 own_pub) {
  auto stream = co_await with_context("connect relay", connect_relay(url, proxy));
  auto device = device_name();

  std::exception_ptr failure;
  PairedHost host;
  try {
    host = co_await exchange_records(stream, code, std::move(device), own_pub);
  } catch (...) {
    failure = std::current_exception();
  }
  // Say goodbye whatever the outcome, unless the exchange is being abandoned
  // (its deadline passed): then the connection is just dropped. Only sending
  // the close message matters; the relay's answer to it is waited for briefly
  // at most, so that a relay which never answers cannot hold up the result.
  auto cancel = (co_await net::this_coro::cancellation_state).cancelled();
  if (cancel == net::cancellation_type::none) {
    co_await stream.close_within(kCloseGrace);
  }
  stream = RelayStream();
  if (failure) std::rethrow_exception(failure);
  co_return host;
}

namespace {

// The exchange raced against its deadline. Whichever ends first (a failure
// included) cancels the other.
net::awaitable<PairedHost> exchange_within(Url url, std::optional<Url> proxy, PairingCode code,
                                           Key32 own_pub,
                                           std::chrono::steady_clock::duration deadline) {
  auto ex = co_await net::this_coro::executor;
  net::steady_timer timer(ex, deadline);
  auto [order, failure, host, timer_ec] =
      co_await net::experimental::make_parallel_group(
          net::co_spawn(ex, pair_exchange(std::move(url), std::move(proxy), std::move(code), own_pub),
                        net::deferred),
          timer.async_wait(net::deferred))
          .async_wait(net::experimental::wait_for_one(), net::use_awaitable);
  (void)timer_ec;
  if (order[0] == 1) throw Error("pairing timed out");
  if (failure) std::rethrow_exception(failure);
  co_return std::move(host);
}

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
  auto url = relay_ws_url(relay, fmt::format("/v1/pair/{}", code.digits));

  auto host =
      co_await exchange_within(std::move(url), std::move(proxy), std::move(code), identity.public_key, deadline);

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
