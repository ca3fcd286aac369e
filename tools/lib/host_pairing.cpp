/*
 * Generates the host's pairing code and runs the host side of the relay pairing exchange, turning
 * the client's record into a PairedClient. The code that generate_pairing_code returns is what the
 * user types in and what pair_as_host parses.
 */
#include "host_pairing.hpp"

#include "panic.hpp"
#include "base64.hpp"
#include "relay_pairing.hpp"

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
  // Two random bytes give 0 to 65535, taken modulo 10000 and zero-padded: the bytes 0x00 0x07 give
  // "0007". Each word takes one byte modulo 32; since 256 is a multiple of 32, every word is
  // equally likely.
  unsigned digits = ((random[0] << 8) | random[1]) % 10000;
  return fmt::format("{:04}-{}-{}-{}", digits, kWords[random[2] % kWords.size()],
                     kWords[random[3] % kWords.size()], kWords[random[4] % kWords.size()]);
}

net::awaitable<PairedClient> pair_as_host(std::string relay, std::string code_text,
                                          std::string host_name, Key32 host_pub) {
  auto code = parse_code(code_text);
  auto url = pairing_channel_url(relay, code);
  Record own{1, Role::Host, std::move(host_name), encode_key(host_pub)};
  auto client = co_await pair_exchange(std::move(url), std::nullopt, std::move(code), Role::Host, std::move(own),
                                       kPairingDeadline);
  co_return PairedClient{std::move(client.routing_id), client.static_pub, std::move(client.name)};
}

}  // namespace qor::host
