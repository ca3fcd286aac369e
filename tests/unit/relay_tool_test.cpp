// The relay program (tools/relay), started as a process.
#include "process.hpp"
#include "msg.hpp"
#include "relay_client.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <string>

namespace net = boost::asio;
using qor::test::bytes;
using qor::test::connect;

namespace {

TEST(RelayTool, PrintsItsPortAndServes) {
  qor::test::Child relay(QOR_TOOLS_DIR "/relay", {"--port", "0", "--ready-text", "go"});
  std::string line;
  ASSERT_TRUE(relay.wait_for([&](const std::string& out, const std::string&) {
    if (out.find('\n') == std::string::npos) return false;
    line = out.substr(0, out.find('\n'));
    return true;
  }));
  ASSERT_TRUE(line.starts_with("listening on 127.0.0.1:")) << line;
  std::string base = "ws://" + line.substr(std::string("listening on ").size());
  run_async([](std::string base) -> net::awaitable<void> {
    auto client = co_await connect(base + "/v1/ch/t?role=client");
    auto host = co_await connect(base + "/v1/ch/t?role=host");
    EXPECT_EQ((co_await client.recv()).text(), "go");
    co_await qor::send_binary(host, bytes("hi"));
    EXPECT_EQ(co_await qor::recv_binary(client), bytes("hi"));
  }(base));
  relay.signal(SIGTERM);
  EXPECT_EQ(relay.finish().exit_code, 0);
}

}  // namespace
