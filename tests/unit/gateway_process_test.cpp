// `qor gateway` as a program: its routes, the bind failure, Ctrl-C (or a
// stop request) with and without a response still streaming, and the end of
// its children whatever ends it.
#include "gateway/server.hpp"
#include "gateway_fixture.hpp"
#include "sockets.hpp"
#include "relay_server.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/resource.h>

#include <csignal>
#include <fstream>
#include <future>
#include <regex>

using namespace qor;
using namespace std::chrono_literals;
using nlohmann::json;
namespace http = boost::beast::http;

namespace {

// `qor gateway` on a port the system picks.
struct GatewayProcess {
  test::Child child;
  std::uint16_t port = 0;

  explicit GatewayProcess(std::vector<std::string> extra = {})
      : child(QOR_BIN, args(std::move(extra)), {{"QOR_LOG", "info"}}) {
    std::smatch m;
    EXPECT_TRUE(child.wait_for([&](auto&, auto& err) {
      return std::regex_search(err, m, std::regex("qor gateway listening on 127\\.0\\.0\\.1:([0-9]+)\n"));
    })) << child.err();
    if (!m.empty()) port = static_cast<std::uint16_t>(std::stoi(m[1]));
  }
  static std::vector<std::string> args(std::vector<std::string> extra) {
    std::vector<std::string> a{"gateway", "--listen", "127.0.0.1:0"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  // True once the gateway refuses new connections.
  bool refusing() {
    try {
      test::HttpConnection probe(port);
    } catch (const std::exception&) {
      return true;
    }
    return false;
  }
};

}  // namespace

TEST(GatewayRoutes, MatchOnePercentDecodedSegment) {
  using K = GatewayRoute::Kind;
  struct Case {
    const char* target;
    K kind;
    const char* token;
  };
  for (auto c : {Case{"/mcp/abc", K::Mcp, "abc"}, Case{"/mcp/abc?x=1", K::Mcp, "abc"},
                 Case{"/mcp/%71or_%5f", K::Mcp, "qor__"}, Case{"/mcp/a%2Fb", K::Mcp, "a/b"},
                 Case{"/mcp/%zz", K::Mcp, "%zz"}, Case{"/mcp/%FF", K::BadToken, ""},
                 Case{"/mcp/%C3%A9", K::Mcp, "\xC3\xA9"}, Case{"/", K::Other, ""}, Case{"/mcp", K::Other, ""},
                 Case{"/mcp/", K::Other, ""}, Case{"/mcp/abc/", K::Other, ""}, Case{"/mcp/abc/x", K::Other, ""},
                 Case{"/MCP/abc", K::Other, ""}, Case{"/mcp?/abc", K::Other, ""}}) {
    auto r = route_gateway(c.target);
    EXPECT_EQ(r.kind, c.kind) << c.target;
    EXPECT_EQ(r.token, c.token) << c.target;
  }
  namespace ip = boost::asio::ip;
  EXPECT_EQ(endpoint_text(ip::tcp::endpoint(ip::make_address("127.0.0.1"), 8090)), "127.0.0.1:8090");
  EXPECT_EQ(endpoint_text(ip::tcp::endpoint(ip::make_address("::1"), 8090)), "[::1]:8090");
}

TEST(GatewayProgram, RepliesOnItsRoutesAndStopsOnCtrlC) {
  GatewayProcess g({"--relay", "ws://127.0.0.1:9"});
  ASSERT_NE(g.port, 0);
  for (auto target : {"/", "/mcp", "/mcp/", "/mcp/x/y", "/json/version"}) {
    auto r = test::http_call(g.port, "GET", target);
    EXPECT_EQ(r.status, 404u) << target;
    EXPECT_EQ(r.body, "") << target;
    EXPECT_TRUE(r.values("content-type").empty()) << target;
  }
  auto bad = test::http_call(g.port, "GET", "/mcp/%FF");
  EXPECT_EQ(bad.status, 400u);
  EXPECT_EQ(bad.values("content-type"), std::vector<std::string>{"text/plain; charset=utf-8"});
  EXPECT_EQ(bad.body, "Invalid URL: Invalid UTF-8 in `token`");
  // Every method reaches the session handler.
  for (auto method : {"GET", "POST", "DELETE", "OPTIONS", "HEAD", "PUT"}) {
    auto r = test::http_call(g.port, method, "/mcp/qor_notatoken");
    EXPECT_EQ(r.status, 404u) << method;
    EXPECT_EQ(r.body, std::string_view(method) == "HEAD" ? "" : R"({"error":"unknown session"})") << method;
  }
  // HTTP/1.0 is answered in kind.
  test::HttpConnection old(g.port);
  old.send("GET /mcp/qor_x HTTP/1.0\r\nHost: localhost:" + std::to_string(g.port) + "\r\n\r\n");
  auto r10 = old.read();
  EXPECT_EQ(r10.status, 404u);
  EXPECT_EQ(r10.version, 10u);

  g.child.signal(SIGINT);
  auto result = g.child.finish();
  EXPECT_EQ(result.exit_code, 0) << result.err;
}

TEST(GatewayProgram, IdleConnectionsAtADesktopFileLimitDoNotStallASession) {
  constexpr std::size_t kIdle = 1100;
  // This side needs the descriptors too.
  platform::raise_open_file_limit();
  rlimit own{};
  ::getrlimit(RLIMIT_NOFILE, &own);
  if (own.rlim_cur < kIdle + 200) GTEST_SKIP() << "the hard limit on open files is " << own.rlim_max;

  tools::RelayServer relay;
  test::ScratchDir scripts;
  const std::string token = test::token_of(11);
  test::TokenHost host{relay.base_url(), token};
  // The gateway starts with a desktop session's soft limit, inherited from
  // this process for the moment of the start.
  std::optional<GatewayProcess> started;
  {
    rlimit desktop = own;
    desktop.rlim_cur = 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &desktop), 0);
    started.emplace(std::vector<std::string>{"--relay", relay.base_url(), "--mcp-bin", test::stub_script(scripts)});
    ::setrlimit(RLIMIT_NOFILE, &own);
  }
  auto& gateway = *started;
  ASSERT_NE(gateway.port, 0) << gateway.child.err();
  test::HttpReply first;
  ASSERT_TRUE(test::eventually([&] {
    first = test::http_call(gateway.port, "POST", "/mcp/" + token, {}, "{}");
    return first.status == 200;
  })) << first.body;
  auto stub_pid = json::parse(first.body)["pid"].get<int>();

  boost::asio::io_context io;
  std::vector<boost::asio::ip::tcp::socket> idle;
  const boost::asio::ip::tcp::endpoint at(boost::asio::ip::address_v4::loopback(), gateway.port);
  for (std::size_t i = 0; i < kIdle; ++i) idle.emplace_back(io).connect(at);

  // Far sooner than the idle connections time out (which would make room).
  auto reply = std::async(std::launch::async, [&] { return test::http_call(gateway.port, "POST", "/mcp/" + token, {}, "{}"); });
  bool answered = reply.wait_for(10s) == std::future_status::ready;
  idle.clear();  // (and so the call ends either way)
  EXPECT_TRUE(answered);
  EXPECT_EQ(reply.get().status, 200u);
  EXPECT_EQ(gateway.child.err().find("accept error"), std::string::npos) << gateway.child.err();

  gateway.child.signal(SIGINT);
  EXPECT_EQ(gateway.child.finish().exit_code, 0);
  EXPECT_TRUE(test::eventually([&] { return !test::process_alive(stub_pid); }));
}

TEST(GatewayProgram, ListenAddressInUseFails) {
  GatewayProcess first({"--relay", "ws://127.0.0.1:9"});
  ASSERT_NE(first.port, 0);
  auto listen = "127.0.0.1:" + std::to_string(first.port);
  auto r = test::run_process(QOR_BIN, {"gateway", "--listen", listen});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "error: bind " + listen + ": Address already in use\n");
}

TEST(GatewayProgram, RelayThatCanNeverWorkEndsTheStart) {
  for (auto [relay, error] : {std::pair{"http://relay.example.com", "refusing non-TLS relay URL"},
                              std::pair{"ftp://127.0.0.1", "unsupported relay URL scheme ftp"}}) {
    auto r = test::run_process(QOR_BIN, {"gateway", "--listen", "127.0.0.1:0", "--relay", relay});
    EXPECT_EQ(r.exit_code, 1) << relay;
    EXPECT_EQ(r.err, std::string("error: ") + error + "\n") << relay;
  }
}

namespace {

// How the gateway's --mcp-bin script runs the MCP server stand-in: with
// `args`, and either by exec or, after the shell lines `before`, as a child
// of the shell (see test::stub_script).
struct Stub {
  std::string args = "--grandchild";
  std::string before = "";
};

// A gateway with one running session, whose MCP server stand-in is run as
// `stub` says, and a streaming answer under way unless `stream` is false.
struct StreamingSession {
  tools::RelayServer relay;
  test::ScratchDir scripts;
  std::string token = test::token_of(9);
  test::TokenHost host{relay.base_url(), token};
  GatewayProcess gateway;
  int pid = 0, grandchild = 0;
  std::filesystem::path dir;
  std::optional<test::HttpConnection> events;

  explicit StreamingSession(const Stub& stub = {}, bool stream = true)
      : gateway({"--relay", relay.base_url(), "--mcp-bin", test::stub_script(scripts, stub.args, stub.before)}) {
    // (A start may fail by chance when the port picked for the MCP server is
    // taken before it binds it; the next request starts afresh.)
    test::HttpReply first;
    EXPECT_TRUE(test::eventually([&] {
      first = test::http_call(gateway.port, "POST", "/mcp/" + token, {}, "{}");
      return first.status == 200;
    })) << first.body << gateway.child.err();
    if (first.status != 200) return;
    auto doc = json::parse(first.body);
    pid = doc["pid"];
    grandchild = doc["grandchild"];
    dir = doc["cwd"].get<std::string>();
    if (!stream) return;
    // A request whose answer streams (a standalone GET stream would not hold
    // a stop).
    events.emplace(gateway.port);
    events->send(test::request_text("POST", "/mcp/" + token + "?events", gateway.port, {}, "{}"));
    http::response_parser<http::buffer_body> p;
    http::read_header(events->socket, events->buffer, p);
    EXPECT_EQ(p.get().result_int(), 200u);
  }
  // True once the session's MCP server and the process it started are gone.
  bool children_gone(std::chrono::milliseconds limit = 20s) {
    return test::eventually([&] { return !test::process_alive(pid) && !test::process_alive(grandchild); }, limit);
  }
  // Ctrl-C, and the wait until the gateway refuses new connections.
  bool interrupt() {
    gateway.child.signal(SIGINT);
    return test::eventually([&] { return gateway.refusing(); });
  }
  ~StreamingSession() {
    // Whatever a test left running.
    for (int p : {pid, grandchild})
      if (p > 0) ::kill(p, SIGKILL);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

}  // namespace

TEST(GatewayProgram, CtrlCWaitsForTheStreamThenClosesEverySession) {
  StreamingSession s;
  ASSERT_GT(s.pid, 0);
  ASSERT_TRUE(s.interrupt());
  // Still draining: the stream holds it.
  EXPECT_TRUE(test::process_alive(s.gateway.child.pid()));
  EXPECT_TRUE(std::filesystem::exists(s.dir));

  s.events->socket.close();
  auto result = s.gateway.child.finish();
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_FALSE(std::filesystem::exists(s.dir));
  EXPECT_TRUE(test::eventually([&] { return !test::process_alive(s.pid) && !test::process_alive(s.grandchild); }));
}

TEST(GatewayProgram, SecondCtrlCDuringTheDrainEndsAtOnce) {
  StreamingSession s;
  ASSERT_GT(s.pid, 0);
  ASSERT_TRUE(s.interrupt());
  s.gateway.child.signal(SIGINT);
  auto result = s.gateway.child.finish();
  EXPECT_EQ(result.signal, SIGINT);
  // No session was closed, but the MCP server is told to end with the
  // gateway and passes that on.
  EXPECT_TRUE(std::filesystem::exists(s.dir));
  EXPECT_TRUE(s.children_gone());
}

TEST(GatewayProgram, CtrlCOrStopRequestEndsTheChildrenThenDeletesTheirDirectory) {
  // The stand-in keeps writing into its directory until it is killed.
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    StreamingSession s({"--grandchild --write-files"}, false);
    ASSERT_GT(s.pid, 0);
    ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(s.dir / "trace-1.txt"); }));
    s.gateway.child.signal(sig);
    auto result = s.gateway.child.finish();
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_FALSE(std::filesystem::exists(s.dir));
    EXPECT_TRUE(s.children_gone());
  }
}

TEST(GatewayProgram, StopGivesEachMcpServerAGraceToCleanUp) {
  test::ScratchDir marks;
  const auto marker = marks.path / "cleaned";
  // (The shell's own messages go nowhere: the stand-in's output ends the
  // gateway's reading of it early.)
  StreamingSession s({"--grandchild", "exec 2>/dev/null; trap 'echo cleaned > " + marker.string() + "; exit 0' TERM"},
                     false);
  ASSERT_GT(s.pid, 0);
  s.gateway.child.signal(SIGINT);
  auto result = s.gateway.child.finish();
  EXPECT_EQ(result.exit_code, 0) << result.err;
  std::ifstream in(marker);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "cleaned\n") << result.err;
  EXPECT_FALSE(std::filesystem::exists(s.dir));
  EXPECT_TRUE(s.children_gone());
}

// Also when the server runs below a script that does not exec (as under
// npx), so that only the script would learn of the gateway's end.
TEST(GatewayProgram, KilledGatewayTakesItsMcpServersAlong) {
  struct Case {
    const char* before;
    int sig;
  };
  for (auto c : {Case{"", SIGKILL}, Case{":", SIGKILL}, Case{":", SIGHUP}}) {
    SCOPED_TRACE(std::string(c.before) + " " + std::to_string(c.sig));
    StreamingSession s({"--grandchild", c.before}, false);
    ASSERT_GT(s.pid, 0);
    s.gateway.child.signal(c.sig);
    EXPECT_EQ(s.gateway.child.finish().signal, c.sig);
    EXPECT_TRUE(s.children_gone(10s));
  }
}
