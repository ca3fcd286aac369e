/*
 * Checks how the ends of a relay stream turn into errors and how recv_binary filters a relay
 * stream. describe_close and relay_end_error are first called directly on hand-built RelayItems.
 * Then a local RelayServer closes or drops a connection, so the same endings arrive over a live
 * socket. Each end case runs twice against its own relay: once through recv_binary and once
 * through a raw recv loop. The two paths are expected to word the same ending differently.
 */
#include "msg.hpp"

#include "async_run.hpp"
#include "error.hpp"
#include "relay_server.hpp"

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace net = boost::asio;
using qor::CloseFrame;
using qor::Error;
using qor::RelayItem;
using qor::tools::RelayServer;

namespace {

// Builds a Close item; passing nullopt models a close with no frame, which is described as "no
// close frame".
RelayItem close_item(std::optional<CloseFrame> frame) {
  RelayItem item;
  item.kind = RelayItem::Kind::Close;
  item.close = std::move(frame);
  return item;
}

TEST(DescribeClose, Cases) {
  EXPECT_EQ(qor::describe_close(std::nullopt), "no close frame");
  // An empty reason drops the parentheses, so only the code is shown.
  EXPECT_EQ(qor::describe_close(CloseFrame{1001, ""}), "code 1001");
  EXPECT_EQ(qor::describe_close(CloseFrame{1000, "bye"}), "code 1000 (bye)");
  EXPECT_EQ(qor::describe_close(CloseFrame{4999, "x y"}), "code 4999 (x y)");
}

TEST(RelayEndError, Cases) {
  RelayItem end;
  end.kind = RelayItem::Kind::End;
  RelayItem failed;
  failed.kind = RelayItem::Kind::Error;
  failed.error = net::error::connection_reset;

  EXPECT_EQ(qor::relay_end_error(end).chain(), "relay connection lost");
  // The text after the prefix is whatever the error code's message() returns, so the expectation
  // is built from it rather than written out.
  EXPECT_EQ(qor::relay_end_error(failed).chain(), "relay connection error: " + failed.error.message());
  EXPECT_EQ(qor::relay_end_error(close_item(CloseFrame{1000, "bye"})).chain(),
            "relay closed connection: code 1000 (bye)");
  EXPECT_EQ(qor::relay_end_error(close_item(std::nullopt)).chain(), "relay closed connection: no close frame");
  for (std::uint16_t code : {4002, 1011})
    EXPECT_EQ(qor::relay_end_error(close_item(CloseFrame{code, ""})).chain(),
              "relay closed connection: code " + std::to_string(code));

  // Code 4001 becomes the Replaced kind with a fixed message, and the frame's reason, empty or
  // not, is left out of it.
  for (const char* reason : {"", "newest wins"}) {
    Error e = qor::relay_end_error(close_item(CloseFrame{4001, reason}));
    EXPECT_TRUE(e.is(qor::ErrorKind::Replaced));
    EXPECT_EQ(e.chain(), "another connection for this pairing took over (newest wins)");
    EXPECT_EQ(e.messages().size(), 1u);
  }
  for (const auto& item : {end, failed, close_item(CloseFrame{1000, ""})})
    EXPECT_EQ(qor::relay_end_error(item).messages().size(), 1u);  // no cause attached
}

net::awaitable<qor::RelayStream> connect(const std::string& url) {
  co_return co_await qor::connect_relay(qor::parse_url(url), std::nullopt);
}

// The host sends an empty payload, so the test also shows that a zero-length binary message is
// returned rather than skipped.
TEST(RecvBinary, SkipsTextPingAndPong) {
  RelayServer relay;
  run_async([](std::string base) -> net::awaitable<void> {
    auto client = co_await connect(base + "/v1/ch/r?role=client");
    auto host = co_await connect(base + "/v1/ch/r?role=host");
    co_await client.send_ping();                        // the relay's pong arrives first
    co_await qor::send_binary(host, std::vector<std::uint8_t>{});  // then the empty message
    // Skipped: "ready" and the pong.
    EXPECT_EQ(co_await qor::recv_binary(client), std::vector<std::uint8_t>{});
  }(relay.base_url()));
}

struct EndCase {
  std::string what;
  std::optional<CloseFrame> close;  // nothing: the connection is dropped
  std::string recv_error;           // from recv_binary
  std::string end_error;            // from relay_end_error of the same item
};

TEST(RecvBinary, EndsOfTheStream) {
  const EndCase cases[] = {
      {"close 1000 bye", CloseFrame{1000, "bye"}, "connection closed: code 1000 (bye)",
       "relay closed connection: code 1000 (bye)"},
      {"close 1001", CloseFrame{1001, ""}, "connection closed: code 1001", "relay closed connection: code 1001"},
      {"close 4001", CloseFrame{4001, "taken"}, "connection closed: code 4001 (taken)",
       "another connection for this pairing took over (newest wins)"},
      {"dropped", std::nullopt, "connection closed", "relay connection lost"},
  };
  for (const auto& c : cases) {
    RelayServer relay;
    // Runs one connection to its end. With via_recv_binary the error comes from recv_binary
    // itself; otherwise raw items are read until one ends the stream, and relay_end_error turns it
    // into the thrown Error. The for loop only leaves by a throw.
    auto end_of = [&](bool via_recv_binary) {
      try {
        run_async([](RelayServer& relay, const EndCase& c, bool via_recv_binary) -> net::awaitable<void> {
          auto s = co_await connect(relay.base_url() + "/v1/ch/e?role=client");
          // Acts on the client side of channel "e" after connecting, so the ending is already
          // pending when reading starts.
          if (c.close)
            relay.close_channel_side("e", "client", c.close->code, c.close->reason);
          else
            relay.drop_channel_side("e", "client");
          if (via_recv_binary) co_await qor::recv_binary(s);
          for (;;) {
            auto item = co_await s.recv();
            if (item.ends_stream()) throw qor::relay_end_error(item);
          }
        }(relay, c, via_recv_binary));
      } catch (const Error& e) {
        return e.chain();
      }
      // Reached only if run_async returns without an Error; the expectations then report it as a
      // mismatch.
      return std::string("no error");
    };
    EXPECT_EQ(end_of(true), c.recv_error) << c.what;
    // In the 4001 case recv_binary keeps the reason, while relay_end_error gives the fixed
    // takeover message.
    EXPECT_EQ(end_of(false), c.end_error) << c.what;
  }
}

}  // namespace
