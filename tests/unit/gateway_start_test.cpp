// Starting a session's MCP server: the pieces in order, the child's command
// line, directory and output, and every failure with its clean-up.
#include "gateway/session_start.hpp"
#include "gateway_fixture.hpp"
#include "relay_server.hpp"
#include "stderr_capture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <future>
#include <regex>
#include <thread>
#include <variant>

namespace net = boost::asio;
using namespace qor;
using namespace std::chrono_literals;

namespace {

const std::string kToken = test::token_of(1);

struct StartRun {
  net::io_context io{1};
  net::executor_work_guard<net::io_context::executor_type> work{io.get_executor()};
  std::vector<std::thread> threads;
  tools::RelayServer relay;
  test::ScratchDir scripts, root;
  GatewayTimings timings = test::quick_timings();
  SessionKeys keys = derive_session_keys(kToken);
  std::string label = session_label(keys.routing_id);

  StartRun() {
    threads.emplace_back([this] { io.run(); });
  }
  ~StartRun() {
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }

  using Started = std::variant<std::shared_ptr<McpServer>, std::string>;

  // The server, or the error's chain. The error is read on the loop's
  // thread: only plain values cross to the test's.
  Started start(std::optional<std::filesystem::path> mcp_bin) {
    GatewayState state(io.get_executor(), relay.base_url(), std::move(mcp_bin), timings, root.path);
    auto attempt = [&]() -> net::awaitable<Started> {
      try {
        co_return co_await start_mcp_server(state, label, keys);
      } catch (const Error& e) {
        co_return e.chain();
      }
    };
    return net::co_spawn(io, attempt(), net::use_future).get();
  }
};

std::string error_of(const std::variant<std::shared_ptr<McpServer>, std::string>& r) {
  return r.index() == 1 ? std::get<1>(r) : "started";
}

// The stand-in's pid, from its first output line in the log.
int stub_pid(const StderrCapture& cap) {
  std::smatch m;
  std::string text = cap.text();
  if (!std::regex_search(text, m, std::regex("mcp: stub pid ([0-9]+)"))) return 0;
  return std::stoi(m[1]);
}

}  // namespace

TEST(McpServerStart, CommandLine) {
  auto npx = mcp_command(std::nullopt, 4000, 5000, "/tmp/d");
  EXPECT_EQ(npx.program, "npx");
  EXPECT_EQ(npx.args, (std::vector<std::string>{"-y", "@playwright/mcp@latest", "--port", "4000", "--host",
                                                "127.0.0.1", "--cdp-endpoint", "http://127.0.0.1:5000",
                                                "--output-dir", "/tmp/d"}));
  auto own = mcp_command(std::filesystem::path("/opt/mcp"), 4000, 5000, "/tmp/d");
  EXPECT_EQ(own.program, "/opt/mcp");
  EXPECT_EQ(own.args, (std::vector<std::string>{"--port", "4000", "--host", "127.0.0.1", "--cdp-endpoint",
                                                "http://127.0.0.1:5000", "--output-dir", "/tmp/d"}));
  EXPECT_TRUE(std::regex_match(session_dir_path("/tmp", "abcdef").string(),
                               std::regex("/tmp/qor-gateway-abcdef-[0-9]+")));
}

TEST(McpServerStart, StartsTheChildInItsDirectoryAndLogsItsOutput) {
  StartRun r;
  test::TokenHost host(r.relay.base_url(), kToken);
  // (A start may fail by chance when the port picked for the child is taken
  // before it binds it: then it is tried again, with a fresh capture.)
  auto script = test::stub_script(r.scripts, "--grandchild");
  std::unique_ptr<StderrCapture> capture;
  std::variant<std::shared_ptr<McpServer>, std::string> started;
  for (int attempt = 0; attempt < 5; ++attempt) {
    capture.reset();
    capture = std::make_unique<StderrCapture>();
    started = r.start(script);
    if (error_of(started) != kMcpServerFailed) break;
  }
  ASSERT_EQ(started.index(), 0u) << error_of(started);
  const StderrCapture& cap = *capture;
  auto server = std::get<0>(started);

  // The child answers on its port, in the session directory it was given.
  auto reply = test::http_call(server->mcp_port, "POST", "/mcp", {}, "{}");
  ASSERT_EQ(reply.status, 200u);
  auto doc = nlohmann::json::parse(reply.body);
  EXPECT_EQ(doc["cwd"], server->dir.string());
  EXPECT_EQ(server->dir.parent_path(), r.root.path);
  EXPECT_TRUE(std::regex_match(server->dir.filename().string(), std::regex("qor-gateway-" + r.label + "-[0-9]+")));
  EXPECT_EQ(std::filesystem::status(server->dir).permissions(), std::filesystem::perms::owner_all);
  auto argv = doc["argv"].get<std::vector<std::string>>();
  ASSERT_EQ(argv.size(), 10u);
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.end()),
            (std::vector<std::string>{"--grandchild", "--port", std::to_string(server->mcp_port), "--host",
                                      "127.0.0.1", "--cdp-endpoint", argv[7], "--output-dir", server->dir.string()}));
  EXPECT_TRUE(argv[7].starts_with("http://127.0.0.1:"));

  // Each output line is one event; a line that is not UTF-8 ends its stream.
  ASSERT_TRUE(test::eventually([&] { return cap.count("mcp: gamma") == 1 && cap.count("mcp: stub started") == 1; }));
  auto at = [&](const std::string& s) { return cap.text().find(s); };
  EXPECT_LT(at("INFO starting MCP server session=" + r.label), at("mcp: stub pid"));
  for (auto line : {"mcp: alpha session=", "mcp: beta session=", "mcp: gamma session="})
    EXPECT_EQ(cap.count(std::string(" INFO ") + line + r.label), 1) << cap.text();
  EXPECT_EQ(cap.count("after the bad line"), 0);

  // Released (on the loop, which owns it): the child and its own child
  // ended, then the directory gone.
  int pid = doc["pid"], grandchild = doc["grandchild"];
  auto dir = server->dir;
  started = std::string();
  test::on_loop(r.io, [&] { server.reset(); });
  EXPECT_TRUE(test::eventually([&] { return !std::filesystem::exists(dir); }));
  EXPECT_TRUE(test::eventually([&] { return !test::process_alive(pid) && !test::process_alive(grandchild); }));
}

TEST(McpServerStart, FailuresCleanUp) {
  struct Case {
    const char* name;
    bool host;
    std::optional<std::string> stub_args;  // none: a program that does not exist
    std::string error;
    bool spawned;
    // Long enough for the stand-in to start and say its pid on a loaded
    // machine; an exit ends the wait at once anyway.
    std::chrono::milliseconds ready_timeout = 300ms;
  };
  const std::vector<Case> cases = {
      {"host never connects", false, "", std::string(kBrowserNotConnected), false},
      {"child exits at once", true, "--mode exit", std::string(kMcpServerFailed), true, 20s},
      {"child never listens", true, "--mode silent", std::string(kMcpServerFailed), true, 2s},
      {"program missing", true, std::nullopt, "spawn playwright-mcp: No such file or directory", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartRun r;
    // Only the case without a host waits the host wait out.
    r.timings.host_wait = c.host ? 20s : 200ms;
    r.timings.ready_timeout = c.ready_timeout;
    std::optional<test::TokenHost> host;
    if (c.host) host.emplace(r.relay.base_url(), kToken);
    std::filesystem::path bin = "/nonexistent/mcp";
    if (c.stub_args) bin = test::stub_script(r.scripts, *c.stub_args);
    StderrCapture cap;
    auto started = r.start(bin);
    EXPECT_EQ(error_of(started), c.error);
    // Nothing is left: no directory, no tunnel on the relay, no child.
    EXPECT_TRUE(r.root.entries().empty());
    EXPECT_TRUE(test::eventually([&] { return r.relay.connections() == (c.host ? 1u : 0u); }));
    EXPECT_EQ(cap.count("starting MCP server"), c.host ? 1 : 0);
    if (c.spawned) {
      ASSERT_TRUE(test::eventually([&] { return stub_pid(cap) != 0; })) << cap.text();
      EXPECT_TRUE(test::eventually([&] { return !test::process_alive(stub_pid(cap)); }));
    }
  }
}

TEST(McpServerStart, TunnelEndingEndsTheHostWaitAtOnce) {
  StartRun r;
  r.timings.host_wait = 60s;
  auto routing = r.keys.routing_id;
  std::thread takeover([&] {
    // Once the session's tunnel waits on its channel, another client takes
    // the channel over.
    if (test::eventually([&] { return r.relay.connections() == 1; }))
      r.relay.close_channel_side(routing, "client", 4001, "replaced");
  });
  auto begun = std::chrono::steady_clock::now();
  auto started = r.start(test::stub_script(r.scripts));
  takeover.join();
  EXPECT_EQ(error_of(started), kBrowserNotConnected);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, r.timings.host_wait);
  EXPECT_TRUE(r.root.entries().empty());
}

TEST(McpServerOutput, LongLinesAreCutAndTheStreamIsDrainedToItsEnd) {
  ::signal(SIGPIPE, SIG_IGN);  // a closed pipe shows as a failed write
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::string e_acute;
  for (int i = 0; i < 20000; ++i) e_acute += "\xC3\xA9";
  const std::string exact(16 * 1024, 'z');
  std::string output = "first\r\n"
                       "a" + e_acute + "\n"       // cut inside a character: cut before it
                       "after the long line\n" +
                       exact + "\r\n" +           // at the bound: whole
                       std::string(300 * 1024, 'x') + "\n"
                       "\xff\xfe\n"               // not UTF-8: the copying ends here
                       "not logged\n";
  for (int i = 0; i < 4096; ++i) output += std::string(63, 'y') + "\n";  // more than a pipe holds

  StderrCapture cap;
  net::io_context io;
  auto copied = net::co_spawn(io, log_mcp_output(net::readable_pipe(io, fds[0]), "abcdef"), net::use_future);
  std::thread loop([&] { io.run(); });
  // The writer, as the child writes: whatever the copying does, every write
  // completes (a pipe nobody reads fills up and blocks it for good).
  auto written = std::async(std::launch::async, [&] {
    std::size_t done = 0;
    while (done < output.size()) {
      auto n = ::write(fds[1], output.data() + done, std::min<std::size_t>(output.size() - done, 4096));
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fds[1]);
    return done;
  });
  EXPECT_EQ(written.get(), output.size());
  EXPECT_EQ(copied.wait_for(20s), std::future_status::ready);
  io.stop();
  loop.join();

  const std::string mark = " [line cut at 16 KiB]";
  EXPECT_EQ(cap.count(" INFO mcp: first session=abcdef"), 1) << cap.text().substr(0, 2000);
  EXPECT_EQ(cap.count(" INFO mcp: a" + e_acute.substr(0, 16382) + mark + " session=abcdef"), 1);
  EXPECT_EQ(cap.count(" INFO mcp: after the long line session=abcdef"), 1);
  EXPECT_EQ(cap.count(" INFO mcp: " + exact + " session=abcdef"), 1);
  EXPECT_EQ(cap.count(" INFO mcp: " + std::string(16 * 1024, 'x') + mark + " session=abcdef"), 1);
  EXPECT_EQ(cap.count("mcp: "), 5);
  EXPECT_EQ(cap.count("not logged"), 0);
}
