#include "relay_pairing.hpp"

#include "error.hpp"
#include "msg.hpp"
#include "race.hpp"
#include "relay_connect.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <exception>
#include <utility>

namespace net = boost::asio;

namespace qor {
namespace {

// How long the relay may take to answer our close message.
constexpr std::chrono::seconds kCloseGrace{1};

// The exchange from the connection attempt to the close, without a deadline.
net::awaitable<PairedHost> connect_and_exchange(Url url, std::optional<Url> proxy, PairingCode code, Role role,
                                                Record own) {
  auto stream = co_await with_context("connect relay", connect_relay(url, proxy));

  std::exception_ptr failure;
  PairedHost peer;
  try {
    peer = co_await exchange_sealed_records(stream, code, role, std::move(own));
  } catch (...) {
    failure = std::current_exception();
  }
  // Say goodbye whatever the outcome, unless the exchange is being abandoned
  // (its deadline passed): then the connection is just dropped. Only sending
  // the close message matters; the relay's answer to it is waited for briefly
  // at most, so that a relay which never answers (or whose own close crossed
  // ours) cannot hold up the result.
  co_await throw_if_cancelled();
  co_await stream.close_within(kCloseGrace);
  stream = RelayStream();
  if (failure) std::rethrow_exception(failure);
  co_return peer;
}

}  // namespace

Url pairing_channel_url(std::string_view relay, const PairingCode& code) {
  return relay_ws_url(relay, fmt::format("/v1/pair/{}", code.digits));
}

net::awaitable<PairedHost> exchange_sealed_records(RelayStream& stream, const PairingCode& code, Role role,
                                                   Record own) {
  auto start = start_pairing(code, role, own);
  co_await with_context("pairing send", send_binary(stream, start.message));
  auto peer_first = co_await with_context("pairing receive", recv_binary(stream));
  auto keys = finish_pairing(std::move(start.state), peer_first);

  co_await with_context("pairing send", send_binary(stream, keys.sealed));
  auto peer_sealed = co_await with_context("pairing receive", recv_binary(stream));
  co_return open_peer_record(std::move(keys), peer_sealed);
}

net::awaitable<PairedHost> pair_exchange(Url url, std::optional<Url> proxy, PairingCode code, Role role,
                                         Record own, std::chrono::steady_clock::duration deadline) {
  // Whichever ends first (a failure included) cancels the other.
  auto ended = co_await race(
      connect_and_exchange(std::move(url), std::move(proxy), std::move(code), role, std::move(own)),
      sleep_for(deadline));
  if (ended.index() == 1) throw Error("pairing timed out");
  co_return std::get<0>(std::move(ended));
}

}  // namespace qor
