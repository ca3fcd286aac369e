#include "host_pairing.hpp"

#include "error.hpp"
#include "msg.hpp"
#include "panic.hpp"
#include "base64.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <openssl/rand.h>

#include <array>

namespace net = boost::asio;

namespace qor::host {

std::string generate_pairing_code() {
  static constexpr std::array<const char*, 32> kWords = {
      "apple", "river", "stone", "cloud", "maple", "tiger", "ocean", "amber",
      "cedar", "delta", "ember", "frost", "grape", "harbor", "iris", "jade",
      "koala", "lemon", "meadow", "north", "olive", "pearl", "quartz", "raven",
      "sage", "tulip", "umber", "violet", "willow", "yarrow", "zephyr", "birch"};
  std::array<std::uint8_t, 5> random{};
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1)
    panic("operating-system random source failed");
  unsigned digits = ((random[0] << 8) | random[1]) % 10000;
  return fmt::format("{:04}-{}-{}-{}", digits, kWords[random[2] % kWords.size()],
                     kWords[random[3] % kWords.size()], kWords[random[4] % kWords.size()]);
}

net::awaitable<PairedClient> host_exchange(RelayStream& stream, const PairingCode& code,
                                           std::string host_name, const Key32& host_pub) {
  Record own{1, Role::Host, std::move(host_name), encode_key(host_pub)};
  auto client = co_await exchange_sealed_records(stream, code, Role::Host, std::move(own));
  co_return PairedClient{std::move(client.routing_id), client.static_pub, std::move(client.name)};
}

net::awaitable<PairedClient> pair_as_host(std::string relay, std::string code_text,
                                          std::string host_name, Key32 host_pub) {
  auto code = parse_code(code_text);
  auto url = relay_ws_url(relay, fmt::format("/v1/pair/{}", code.digits));
  auto stream = co_await with_context("connect relay", connect_relay(url, std::nullopt));

  std::exception_ptr failure;
  PairedClient client;
  try {
    client = co_await host_exchange(stream, code, std::move(host_name), host_pub);
  } catch (...) {
    failure = std::current_exception();
  }
  // Only sending the close matters: the answer is waited for briefly, since
  // a close that crosses the relay's own close may never be answered.
  co_await stream.close_within(std::chrono::seconds(1));
  if (failure) std::rethrow_exception(failure);
  co_return client;
}

}  // namespace qor::host
