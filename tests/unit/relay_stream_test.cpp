// A connection to the relay (the local relay double) once it is open:
// messages both ways and in order, the channel's "ready", pongs, the ends of
// a stream and its message limit, and receives and sends at the same time.
#include "relay_stream.hpp"

#include "race.hpp"
#include "msg.hpp"
#include "relay_client.hpp"
#include "relay_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace net = boost::asio;
using namespace net::experimental::awaitable_operators;
using namespace std::chrono_literals;
using qor::test::bytes;
using qor::test::connect;
using qor::test::run_error;

namespace {

using qor::RelayItem;
using qor::RelayStream;
using qor::tools::RelayServer;

// On a pairing channel, messages sent by a before b joins are held and delivered to b in order
// once it connects, the empty one included.
TEST(RelayStream, PairingChannelPassesBinaryMessagesBothWaysInOrder) {
  RelayServer relay;
  auto url = relay.base_url() + "/v1/pair/1234";
  run_async([](std::string url) -> net::awaitable<void> {
    // The first end sends before the second is there.
    auto a = co_await connect(url);
    co_await qor::send_binary(a, bytes("one"));
    co_await qor::send_binary(a, bytes(""));
    co_await qor::send_binary(a, bytes("three"));
    auto b = co_await connect(url);
    EXPECT_EQ(co_await qor::recv_binary(b), bytes("one"));
    EXPECT_EQ(co_await qor::recv_binary(b), bytes(""));
    EXPECT_EQ(co_await qor::recv_binary(b), bytes("three"));
    // All 256 byte values travel the other way, from b to a, unaltered.
    std::vector<std::uint8_t> all(256);
    for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
    co_await qor::send_binary(b, all);
    EXPECT_EQ(co_await qor::recv_binary(a), all);
  }(url));
}

// Once both roles of a ch channel are connected, each end's first item is the text "ready", ahead
// of any binary message.
TEST(RelayStream, ChannelSaysReadyToBothEnds) {
  RelayServer relay;
  run_async([](std::string base) -> net::awaitable<void> {
    auto client = co_await connect(base + "/v1/ch/abc?role=client");
    auto host = co_await connect(base + "/v1/ch/abc?role=host");
    for (auto* s : {&client, &host}) {
      auto item = co_await s->recv();
      EXPECT_EQ(item.kind, RelayItem::Kind::Text);
      EXPECT_EQ(item.text(), "ready");
    }
    co_await qor::send_binary(host, bytes("hello"));
    EXPECT_EQ(co_await qor::recv_binary(client), bytes("hello"));
  }(relay.base_url()));
}

TEST(RelayStream, RelayHookCanDropMessages) {
  qor::tools::RelayOptions options;
  // on_binary sees every binary message with the channel path after "/v1/" and the sending role.
  // Returning false drops the message, so the client's first binary is "keep me".
  options.on_binary = [](std::string_view channel, std::string_view from, std::string_view message) {
    EXPECT_EQ(channel, "ch/abc");
    EXPECT_EQ(from, "host");
    return message != "drop me";
  };
  RelayServer relay(options);
  run_async([](std::string base) -> net::awaitable<void> {
    auto client = co_await connect(base + "/v1/ch/abc?role=client");
    auto host = co_await connect(base + "/v1/ch/abc?role=host");
    co_await qor::send_binary(host, bytes("drop me"));
    co_await qor::send_binary(host, bytes("keep me"));
    EXPECT_EQ(co_await qor::recv_binary(client), bytes("keep me"));
  }(relay.base_url()));
}

TEST(RelayStream, PongArrivesAsAnItem) {
  RelayServer relay;
  run_async([](std::string url) -> net::awaitable<void> {
    auto s = co_await connect(url);
    // The reply to send_ping comes back through recv as a Pong item, not as data.
    co_await s.send_ping();
    auto item = co_await s.recv();
    EXPECT_EQ(item.kind, RelayItem::Kind::Pong);
  }(relay.base_url() + "/v1/pair/9"));
}

TEST(RelayStream, NewerConnectionOfARoleReplacesTheOlder) {
  RelayServer relay;
  run_async([](std::string base) -> net::awaitable<void> {
    // A second connection with the same role makes the relay close the older one with code 4001,
    // which relay_end_error maps to ErrorKind::Replaced. value_or keeps a missing close frame from
    // throwing, so the check fails instead.
    auto older = co_await connect(base + "/v1/ch/abc?role=client");
    auto newer = co_await connect(base + "/v1/ch/abc?role=client");
    auto item = co_await older.recv();
    EXPECT_EQ(item.kind, RelayItem::Kind::Close);
    EXPECT_EQ(item.close.value_or(qor::CloseFrame{}).code, 4001);
    EXPECT_TRUE(qor::relay_end_error(item).is(qor::ErrorKind::Replaced));
    // The stream has ended: what follows is the end.
    EXPECT_EQ((co_await older.recv()).kind, RelayItem::Kind::End);
  }(relay.base_url()));
}

TEST(RelayStream, RecvBinaryReportsTheCloseWithItsCode) {
  RelayServer relay;
  std::string e = run_error([](RelayServer& relay) -> net::awaitable<void> {
    auto s = co_await connect(relay.base_url() + "/v1/ch/xyz?role=client");
    // The relay closes the client side with a code and a reason. recv_binary, which expects data,
    // turns that close into an error carrying both.
    relay.close_channel_side("xyz", "client", 4001, "newest wins");
    co_await qor::recv_binary(s);
  }(relay));
  EXPECT_EQ(e, "connection closed: code 4001 (newest wins)");
}

TEST(RelayStream, MessageLimit) {
  RelayServer relay;
  run_async([](std::string url) -> net::awaitable<void> {
    auto a = co_await connect(url);
    auto b = co_await connect(url);
    // 70000 bytes still arrive whole. One byte more ends b's stream with an Error item instead of
    // a message; relay_end_error prefixes that error's message, and End follows.
    std::vector<std::uint8_t> limit(70000, 'x');
    co_await qor::send_binary(a, limit);
    EXPECT_EQ((co_await qor::recv_binary(b)).size(), 70000u);
    std::vector<std::uint8_t> over(70001, 'y');
    co_await qor::send_binary(a, over);
    auto item = co_await b.recv();
    EXPECT_EQ(item.kind, RelayItem::Kind::Error);
    EXPECT_EQ(qor::relay_end_error(item).chain(), "relay connection error: " + item.error.message());
    EXPECT_EQ((co_await b.recv()).kind, RelayItem::Kind::End);
  }(relay.base_url() + "/v1/pair/77"));
}

TEST(RelayStream, AbandonedReceivesLoseNothing) {
  RelayServer relay;
  run_async([](std::string url) -> net::awaitable<void> {
    auto a = co_await connect(url);
    auto b = co_await connect(url);
    // split moves b into a sending half and a receiving half, so rx can be used on its own.
    auto [tx, rx] = std::move(b).split();
    constexpr int kCount = 200;
    auto sender = [](RelayStream& a) -> net::awaitable<void> {
      for (int i = 0; i < kCount; ++i) {
        co_await qor::send_binary(a, bytes(std::to_string(i)));
        // The sender pauses 2 ms after every 20th message, so the receiver also waits while the
        // stream is idle.
        if (i % 20 == 0) {
          net::steady_timer t(co_await net::this_coro::executor, 2ms);
          co_await t.async_wait(net::use_awaitable);
        }
      }
    };
    auto receiver = [](qor::RelayReceiver& rx) -> net::awaitable<void> {
      int next = 0;
      while (next < kCount) {
        net::steady_timer t(co_await net::this_coro::executor, 100us);
        // When the 100 µs timer wins the race, the pending receive is cancelled. The test requires
        // that no message is lost to such a cancel: every number from 0 to 199 must still arrive,
        // in order.
        auto r = co_await (rx.recv() || t.async_wait(net::use_awaitable));
        if (r.index() != 0) continue;
        auto& item = std::get<0>(r);
        // Only binary items are counted; any other kind is skipped without advancing `next`.
        if (item.kind == RelayItem::Kind::Binary) {
          EXPECT_EQ(item.text(), std::to_string(next++));
        }
      }
    };
    co_await (sender(a) && receiver(rx));
  }(relay.base_url() + "/v1/pair/55"));
}

TEST(RelayStream, HalvesWorkAtTheSameTime) {
  RelayServer relay;
  run_async(
      [](std::string url) -> net::awaitable<void> {
        auto a = co_await connect(url);
        auto b = co_await connect(url);
        auto [atx, arx] = std::move(a).split();
        auto [btx, brx] = std::move(b).split();
        constexpr int kCount = 300;
        auto send = [](qor::RelaySender& tx) -> net::awaitable<void> {
          std::vector<std::uint8_t> msg(1000, 'm');
          for (int i = 0; i < kCount; ++i) co_await qor::send_binary(tx, msg);
        };
        auto recv = [](qor::RelayReceiver& rx) -> net::awaitable<void> {
          for (int i = 0; i < kCount; ++i) EXPECT_EQ((co_await qor::recv_binary(rx)).size(), 1000u);
        };
        // Four coroutines run together: each connection sends 300 messages of 1000 bytes while
        // receiving the other's 300. A send and a receive on the same connection are therefore in
        // flight at once through its two halves.
        co_await (send(atx) && recv(arx) && send(btx) && recv(brx));
      }(relay.base_url() + "/v1/pair/56"));
}

TEST(RelayStream, EndOfStreamWhenThePartnerLeaves) {
  RelayServer relay;
  run_async([](std::string url) -> net::awaitable<void> {
    auto a = co_await connect(url);
    {
      // b is destroyed when this scope ends, right after sending. a still receives "x" first, and
      // only then the close.
      auto b = co_await connect(url);
      co_await qor::send_binary(b, bytes("x"));
    }
    // The relay closes the remaining end of a pairing channel (1000).
    EXPECT_EQ(co_await qor::recv_binary(a), bytes("x"));
    auto item = co_await a.recv();
    EXPECT_EQ(item.kind, RelayItem::Kind::Close);
    // A close with no reason reads as just its code.
    EXPECT_EQ(qor::relay_end_error(item).chain(), "relay closed connection: code 1000");
  }(relay.base_url() + "/v1/pair/57"));
}

// A relay whose last message and close frame arrive together, answered by
// our own close the moment the message is taken: the two closes cross while
// the close frame waits in the read buffer, and ours must still finish
// rather than wait for an answer that is never read.
TEST(RelayStream, CloseThatCrossesTheRelaysCloseFinishes) {
  // On the loop itself, as the program runs (a strand would order the
  // handlers otherwise).
  net::io_context io(1);
  // The coroutine is spawned with use_future so the test thread can check afterwards that it
  // finished; run_for bounds the wait to 30 s.
  auto done = net::co_spawn(io, []() -> net::awaitable<void> {
    auto ex = co_await net::this_coro::executor;
    // Port 0 lets the system pick a free port. A raw WebSocket stream on this acceptor acts as the
    // relay, so it can write bytes the relay library would not.
    net::ip::tcp::acceptor acceptor(ex, {net::ip::address_v4::loopback(), 0});
    auto relay = [&]() -> net::awaitable<void> {
      boost::beast::websocket::stream<net::ip::tcp::socket> ws(co_await acceptor.async_accept(net::use_awaitable));
      co_await ws.async_accept(net::use_awaitable);
      auto& socket = ws.next_layer();
      // Binary "hi", then close 1000, in one write.
      const std::uint8_t frames[] = {0x82, 0x02, 'h', 'i', 0x88, 0x02, 0x03, 0xe8};
      // Both frames go out in one write, so the client's read buffer holds the close frame behind
      // the message.
      co_await net::async_write(socket, net::buffer(frames), net::use_awaitable);
      // The client's close frame arrives: the server ends the connection.
      std::uint8_t in[64];
      // as_tuple keeps an end of file or reset from throwing. The bytes read are not checked; the
      // read only waits until the client sends something.
      co_await socket.async_read_some(net::buffer(in), net::as_tuple(net::use_awaitable));
      // The socket is closed without a close reply, so the client's close must finish without an
      // answer.
      socket.close();
    };
    auto client = [&]() -> net::awaitable<void> {
      auto url = "ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/v1/pair/1";
      auto stream = co_await connect(url);
      EXPECT_EQ(co_await qor::recv_binary(stream), bytes("hi"));
      // Errors from send_close are swallowed, because a close that ends in an error still counts
      // as finished here.
      auto close = [&]() -> net::awaitable<void> {
        try {
          co_await stream.send_close(1000);
        } catch (const std::exception&) {
          // Ended either way.
        }
      };
      // Index 0 means the close finished before the 20 s sleep; index 1 means it stalled.
      auto finished = co_await qor::race(close(), qor::sleep_for(20s));
      EXPECT_EQ(finished.index(), 0u) << "the close stalled";
    };
    co_await (relay() && client());
  }(), net::use_future);
  io.run_for(30s);
  // wait_for(0s) checks for completion without blocking, and get rethrows anything the coroutine
  // threw.
  ASSERT_EQ(done.wait_for(0s), std::future_status::ready);
  done.get();
}

}  // namespace
