// End to end on 127.0.0.1: the local relay, the host stand-in in front of a
// real headless Chromium (or its echo back end), the built `qor`, and the
// real clients from npm: Playwright over `qor cdp`, the Playwright MCP
// server under `qor mcp`, and the same server started by `qor gateway` for a
// session token, driven by an MCP client over streamable HTTP.
#include "base32.hpp"
#include "process.hpp"
#include "relay_server.hpp"
#include "scratch_dir.hpp"
#include "store.hpp"
#include "wait.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <future>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

namespace qor {
namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
namespace http = boost::beast::http;
using namespace std::chrono_literals;
using test::Child;

const std::string kQor = QOR_BIN;
const std::string kHost = std::string(QOR_TOOLS_DIR) + "/host";
const fs::path kE2eDir = fs::path(QOR_SOURCE_DIR) / "tests" / "e2e";

// `name` looked up on PATH, as a shell would.
std::string find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    auto candidate = fs::path(dir.empty() ? "." : dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return {};
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_script(const fs::path& p, const std::string& text) {
  std::ofstream(p) << text;
  fs::permissions(p, fs::perms::owner_all);
}

// `n` random bytes in base32, as routing ids and session tokens carry theirs.
template <std::size_t n>
std::string random_base32() {
  std::array<std::uint8_t, n> bytes;
  RAND_bytes(bytes.data(), static_cast<int>(n));
  return base32_lower(bytes);
}

// A relay channel id as the pairing derives one: 16 bytes, 26 characters.
std::string random_routing_id() { return random_base32<16>(); }

// A session token of the gateway: "qor_" and the 32 bytes of its secret.
std::string random_session_token() { return "qor_" + random_base32<32>(); }

// A relay, a host on it and a configuration directory in which qor has that
// host paired as "vm".
class Paired {
 public:
  explicit Paired(const std::string& backend) {
    config = dir.path / "config";
    load_or_create_identity(config);  // qor's own keys, as `qor pair` would create them
    auto keys = dir.path / "host-key.json";
    auto gen = test::run_process(kHost, {"gen-keys", "--out", keys.string()});
    EXPECT_EQ(gen.exit_code, 0) << gen.err;
    std::string host_pub = gen.out.substr(0, gen.out.find('\n'));
    routing_id = random_routing_id();
    upsert_peer(config, Peer{"vm", relay.base_url(), routing_id, host_pub});

    host.emplace(kHost, std::vector<std::string>{"serve", "--relay", relay.base_url(), "--routing-id", routing_id,
                                                 "--key-file", keys.string(), "--client-pub-file",
                                                 (config / "identity.json").string(), "--backend", backend});
    ready = host->wait_for([](auto& out, auto&) { return out.find("host ready\n") != std::string::npos; }, 60s);
    EXPECT_TRUE(ready) << host->err();
  }
  ~Paired() {
    if (host) {
      host->signal(SIGTERM);
      host->finish(20s);
    }
  }

  test::EnvChanges env(const std::optional<std::string>& path = {}) const {
    test::EnvChanges e{{"QOR_CONFIG_DIR", config.string()}};
    if (path) e["PATH"] = *path;
    return e;
  }

  // `qor cdp` for the paired host, on a port the system picks.
  Child cdp() const { return Child(kQor, {"cdp", "--peer", "vm", "--port", "0"}, env()); }

  // Makes `script` the npx that `qor mcp` runs: the environment has it first
  // on PATH, followed by `rest_of_path`.
  test::EnvChanges with_npx(const std::string& script, const std::string& rest_of_path = "") const {
    auto bin = dir.path / "bin";
    fs::create_directories(bin);
    write_script(bin / "npx", script);
    return env(rest_of_path.empty() ? bin.string() : bin.string() + ":" + rest_of_path);
  }

  test::ScratchDir dir;
  tools::RelayServer relay;
  fs::path config;
  std::string routing_id;
  std::optional<Child> host;
  bool ready = false;
};

// Waits for `qor cdp`'s endpoint line and returns the port in it.
std::uint16_t endpoint_port(Child& cdp) {
  static const std::regex line(R"(^CDP endpoint: http://127\.0\.0\.1:(\d+)\n)");
  std::smatch m;
  bool found = cdp.wait_for([&](auto& out, auto&) { return std::regex_search(out, m, line); }, 30s);
  EXPECT_TRUE(found) << cdp.err();
  std::string out = cdp.out();
  std::regex_search(out, m, line);
  return found ? static_cast<std::uint16_t>(std::stoi(m[1].str())) : 0;
}

// Ends `qor cdp` with `sig`: it exits with success, and its only output was
// the line of its endpoint on `port`.
void expect_clean_end(Child& cdp, int sig, std::uint16_t port) {
  cdp.signal(sig);
  auto ended = cdp.finish(20s);
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
  EXPECT_EQ(ended.out, fmt::format("CDP endpoint: http://127.0.0.1:{}\n", port));
}

// GET http://127.0.0.1:{port}{target} with a proper Host header.
http::response<http::string_body> http_get(std::uint16_t port, const std::string& target) {
  net::io_context io;
  net::ip::tcp::socket s(io);
  s.connect({net::ip::make_address("127.0.0.1"), port});
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, fmt::format("127.0.0.1:{}", port));
  http::write(s, req);
  boost::beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(s, buf, res);
  return res;
}

// ---------------------------------------------------------------------------

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    node = find_on_path("node");
    ASSERT_FALSE(node.empty()) << "Node.js is needed (scripts/setup.sh installs it)";
    ASSERT_TRUE(fs::exists(kE2eDir / "node_modules" / "playwright-core"))
        << "run scripts/setup.sh: it installs the npm packages of tests/e2e";
  }
  std::string node;
};

TEST_F(EndToEnd, PlaywrightAndPlaywrightMcpDriveTheRemoteChromium) {
  Paired paired("chromium");
  ASSERT_TRUE(paired.ready);

  // `qor cdp` serves the host's browser.
  Child cdp = paired.cdp();
  auto port = endpoint_port(cdp);
  ASSERT_NE(port, 0);

  // The version document is Chromium's, pointing back at the endpoint; it
  // may take a moment for the tunnel to come up.
  http::response<http::string_body> version;
  ASSERT_TRUE(test::eventually(
      [&] {
        version = http_get(port, "/json/version");
        return version.result_int() == 200;
      },
      30s))
      << version.body();
  auto doc = nlohmann::json::parse(version.body());
  EXPECT_NE(doc.value("Browser", "").find("Chrome"), std::string::npos) << version.body();
  EXPECT_EQ(doc["webSocketDebuggerUrl"], fmt::format("ws://127.0.0.1:{}/devtools/browser/qor", port));

  // Playwright: a page from a data: URL, its title, script, a screenshot.
  auto pw = test::run_process(node, {(kE2eDir / "cdp_playwright.mjs").string(), fmt::format("http://127.0.0.1:{}", port)},
                              {}, {}, 120s);
  EXPECT_EQ(pw.exit_code, 0) << pw.out << pw.err;
  EXPECT_NE(pw.out.find(R"("title":"qor end to end")"), std::string::npos) << pw.out;
  EXPECT_NE(pw.out.find(R"("sum":70)"), std::string::npos) << pw.out;

  // Ctrl-C ends `qor cdp`.
  expect_clean_end(cdp, SIGINT, port);

  // `qor mcp` with the real Playwright MCP server, spoken to over stdio. The
  // npx stand-in runs the copy that npm installed, so nothing is downloaded.
  std::string path = (kE2eDir / "bin").string() + ":" + std::getenv("PATH");
  auto mcp = test::run_process(node, {(kE2eDir / "mcp_stdio.mjs").string(), kQor, "vm"}, paired.env(path), {},
                               180s);
  EXPECT_EQ(mcp.exit_code, 0) << mcp.out << mcp.err;
  EXPECT_NE(mcp.out.find(R"("exit":0)"), std::string::npos) << mcp.out << mcp.err;
  EXPECT_NE(mcp.err.find("waiting for vm to connect…"), std::string::npos) << mcp.err;
}

TEST_F(EndToEnd, McpRunsNpxWithItsArgumentsAndEndsWithItsExitCode) {
  Paired paired("echo");
  ASSERT_TRUE(paired.ready);
  auto args_file = paired.dir.path / "args.txt";

  // A child that records its arguments, writes to the inherited standard
  // output and ends with code 3.
  auto env = paired.with_npx(fmt::format("#!/bin/sh\nprintf '%s\\n' \"$@\" > '{}'\necho from the child\nexit 3\n",
                                         args_file.string()));
  auto r = test::run_process(kQor, {"mcp", "--peer", "vm", "--", "--caps", "vision", "-x", "two words"}, env,
                             test::open_input(), 60s);
  EXPECT_EQ(r.exit_code, 3) << r.err;
  EXPECT_EQ(r.out, "from the child\n");
  EXPECT_EQ(r.err.find("error:"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("waiting for vm to connect…"), std::string::npos) << r.err;
  std::string args = read_file(args_file);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(args, m,
                               std::regex("-y\n@playwright/mcp@latest\n--cdp-endpoint\nhttp://127\\.0\\.0\\.1:(\\d+)\n"
                                          "--caps\nvision\n-x\ntwo words\n")))
      << args;
  EXPECT_NE(m[1].str(), "0");

  // No npx on PATH: the spawn error, after the host has connected.
  auto none = test::run_process(kQor, {"mcp", "--peer", "vm"}, paired.env((paired.dir.path / "empty").string()),
                                test::open_input(), 60s);
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_NE(none.err.find("error: spawn npx (is Node.js installed?): No such file or directory"), std::string::npos)
      << none.err;
  EXPECT_EQ(none.out, "");

  // Another client taking over the channel: the child is killed first, then
  // qor reports the takeover with exit code 5.
  auto pid_file = paired.dir.path / "child.pid";
  env = paired.with_npx(fmt::format("#!/bin/sh\necho $$ > '{}'\nexec /bin/sleep 120\n", pid_file.string()));
  Child mcp(kQor, {"mcp", "--peer", "vm"}, env, test::open_input());
  std::string pid_text;
  ASSERT_TRUE(test::eventually([&] { return !(pid_text = read_file(pid_file)).empty(); }, 30s)) << mcp.err();
  paired.relay.close_channel_side(paired.routing_id, "client", 4001, "replaced by a newer connection");
  auto ended = mcp.finish(30s);
  EXPECT_EQ(ended.exit_code, 5) << ended.err;
  EXPECT_NE(ended.err.find("error: another qor client for peer vm took over (newest wins); stopping"),
            std::string::npos)
      << ended.err;
  EXPECT_NE(::kill(std::stoi(pid_text), 0), 0) << "the MCP server child outlived qor";
}

// A stop request (SIGTERM) ends `qor cdp` as Ctrl-C does; `qor mcp` passes it
// on to its child and ends with the child's exit code; and whatever ends
// `qor mcp`, its child is told to end.
TEST_F(EndToEnd, StopRequestsEndCdpAndReachTheMcpChild) {
  Paired paired("echo");
  ASSERT_TRUE(paired.ready);

  Child cdp = paired.cdp();
  auto port = endpoint_port(cdp);
  ASSERT_NE(port, 0);
  expect_clean_end(cdp, SIGTERM, port);

  // The child notes that it started, and how it was stopped.
  auto started = paired.dir.path / "started";
  auto stopped = paired.dir.path / "stopped";
  auto env = paired.with_npx(fmt::format("#!/bin/sh\nsleep 120 & sleeper=$!\n"
                                         "trap 'kill $sleeper; echo stopped > \"{}\"; exit 42' TERM\n"
                                         "touch '{}'\nwait $sleeper\n",
                                         stopped.string(), started.string()),
                             "/usr/bin:/bin");
  for (int sig : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(sig);
    fs::remove(started);
    fs::remove(stopped);
    Child mcp(kQor, {"mcp", "--peer", "vm"}, env, test::open_input());
    ASSERT_TRUE(test::eventually([&] { return fs::exists(started); }, 60s)) << mcp.err();
    mcp.signal(sig);
    auto ended = mcp.finish(20s);
    if (sig == SIGTERM) EXPECT_EQ(ended.exit_code, 42) << ended.err;
    else EXPECT_EQ(ended.signal, SIGKILL);
    EXPECT_TRUE(test::eventually([&] { return read_file(stopped) == "stopped\n"; }));
  }
}

// Whatever ends `qor mcp` (kill -9, a hang-up), everything its child has
// started ends with it, also below a child that does not exec and in a
// session of its own. The child itself stays in qor's process group, where
// a terminal's Ctrl-C reaches it.
TEST_F(EndToEnd, McpChildsWholeTreeEndsWithQor) {
  Paired paired("echo");
  ASSERT_TRUE(paired.ready);
  auto pids = paired.dir.path / "pids";
  auto env = paired.with_npx(fmt::format("#!/bin/sh\nsetsid sleep 600 & moved=$!\nsleep 600 & below=$!\n"
                                         "echo $(cut -d' ' -f5 /proc/$$/stat) $$ $moved $below > '{0}.new'\n"
                                         "mv '{0}.new' '{0}'\nwait\n",
                                         pids.string()),
                             "/usr/bin:/bin");
  for (int sig : {SIGKILL, SIGHUP}) {
    SCOPED_TRACE(sig);
    fs::remove(pids);
    Child mcp(kQor, {"mcp", "--peer", "vm"}, env, test::open_input());
    ASSERT_TRUE(test::eventually([&] { return fs::exists(pids); }, 60s)) << mcp.err();
    std::istringstream in(read_file(pids));
    int group = 0, shell = 0, moved = 0, below = 0;
    in >> group >> shell >> moved >> below;
    ASSERT_GT(below, 0);
    EXPECT_EQ(group, mcp.pid());  // (the test gives qor a group of its own)
    mcp.signal(sig);
    EXPECT_EQ(mcp.finish(20s).signal, sig);
    EXPECT_TRUE(test::eventually(
        [&] { return !test::process_alive(shell) && !test::process_alive(moved) && !test::process_alive(below); },
        10s));
  }
}

// `qor gateway` starts the real Playwright MCP server (the installed copy,
// through --mcp-bin, so nothing is downloaded) for a session token that the
// host serves in front of Chromium, and an MCP client speaking streamable
// HTTP drives that browser through it; Ctrl-C then closes the session.
TEST_F(EndToEnd, GatewayServesATokenSessionToAnMcpClientOverHttp) {
  test::ScratchDir dir;
  tools::RelayServer relay;
  auto token = random_session_token();
  Child host(kHost, {"serve", "--relay", relay.base_url(), "--token", token, "--backend", "chromium"});
  ASSERT_TRUE(host.wait_for([](auto& out, auto&) { return out.find("host ready\n") != std::string::npos; }, 60s))
      << host.err();

  // The MCP server program notes its process id and working directory, then
  // becomes the installed Playwright MCP server.
  auto tmp = dir.path / "tmp";
  fs::create_directories(tmp);
  auto noted = dir.path / "mcp-server.txt";
  auto launcher = dir.path / "mcp-bin";
  write_script(launcher, fmt::format("#!/bin/sh\necho $$ \"$PWD\" > '{}'\nexec '{}' \"$@\"\n", noted.string(),
                                     (kE2eDir / "bin" / "playwright-mcp").string()));
  Child gateway(kQor, {"gateway", "--listen", "127.0.0.1:0", "--relay", relay.base_url(), "--mcp-bin", launcher.string()},
                {{"TMPDIR", tmp.string()}, {"QOR_LOG", "info"}});
  static const std::regex listening(R"(INFO qor gateway listening on 127\.0\.0\.1:(\d+)\n)");
  std::smatch m;
  ASSERT_TRUE(gateway.wait_for([&](auto&, auto& err) { return std::regex_search(err, m, listening); }, 30s))
      << gateway.err();
  std::string err = gateway.err();
  std::regex_search(err, m, listening);
  auto url = fmt::format("http://127.0.0.1:{}/mcp/{}", m[1].str(), token);

  // The client runs while the gateway's log keeps being read.
  auto client = std::async(std::launch::async, [&] {
    return test::run_process(node, {(kE2eDir / "mcp_http.mjs").string(), url}, {}, {}, 240s);
  });
  while (client.wait_for(0s) != std::future_status::ready) gateway.wait_for([](auto&, auto&) { return false; }, 200ms);
  auto run = client.get();
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err << "\ngateway:\n" << gateway.err();
  auto seen = nlohmann::json::parse(run.out);
  EXPECT_EQ(seen["server"], "Playwright");
  EXPECT_EQ(seen["title"], "qor gateway");
  EXPECT_NE(seen["snapshot"].get<std::string>().find(R"(heading "Hello from the hosted session")"), std::string::npos);
  EXPECT_EQ(seen["delete"], 200);
  EXPECT_EQ(seen["afterDelete"], 404);
  auto events = seen["streamEvents"];
  for (const char* method : {"roots/list", "ping"})
    EXPECT_NE(std::find(events.begin(), events.end(), method), events.end()) << method << " on the event stream: " << events;

  // The gateway started one MCP server, in a session directory of its own,
  // and logged its output.
  std::istringstream noted_text(read_file(noted));
  pid_t server_pid = 0;
  std::string server_dir;
  noted_text >> server_pid >> server_dir;
  ASSERT_GT(server_pid, 0);
  struct KillLeftover {
    pid_t pid;
    ~KillLeftover() {
      if (test::process_alive(pid)) ::kill(pid, SIGKILL);
    }
  } leftover{server_pid};
  EXPECT_EQ(fs::path(server_dir).parent_path(), tmp);
  EXPECT_EQ(fs::path(server_dir).filename().string().rfind("qor-gateway-", 0), 0u) << server_dir;
  EXPECT_TRUE(fs::is_directory(server_dir));
  EXPECT_TRUE(test::process_alive(server_pid));
  EXPECT_NE(gateway.err().find("starting MCP server"), std::string::npos) << gateway.err();
  EXPECT_NE(gateway.err().find("mcp: Listening on http://127.0.0.1:"), std::string::npos) << gateway.err();

  // Ctrl-C: the gateway ends with success after closing the session.
  gateway.signal(SIGINT);
  auto ended = gateway.finish(60s);
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
  EXPECT_FALSE(fs::exists(server_dir));
  EXPECT_TRUE(test::eventually([&] { return !test::process_alive(server_pid); }, 30s))
      << "the MCP server outlived the gateway";
}

// An MCP client that gives up while `qor mcp` waits for the host closes
// qor's standard input: qor ends with an error instead of waiting on.
TEST(LocalCdpRuns, McpEndsWhenItsInputClosesWhileItWaitsForTheHost) {
  test::ScratchDir dir;
  auto config = dir.path / "config";
  load_or_create_identity(config);
  upsert_peer(config, Peer{"vm", "ws://127.0.0.1:9", random_routing_id(),
                           "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="});
  Child mcp(kQor, {"mcp", "--peer", "vm"}, {{"QOR_CONFIG_DIR", config.string()}}, test::open_input());
  ASSERT_TRUE(mcp.wait_for([](auto&, auto& err) { return err.find("waiting for vm to connect") != std::string::npos; }))
      << mcp.err();
  mcp.close_stdin();
  auto r = mcp.finish(20s);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.err.find("error: standard input closed while waiting for vm to connect\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST(LocalCdpRuns, SetupFailures) {
  test::ScratchDir dir;
  auto config = dir.path / "config";
  test::EnvChanges env{{"QOR_CONFIG_DIR", config.string()}};

  // Unknown peer: the identity is created all the same.
  auto r = test::run_process(kQor, {"cdp", "--peer", "nope"}, env);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "error: no peer named nope; pair first\n");
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(fs::exists(config / "identity.json"));
  r = test::run_process(kQor, {"mcp", "--peer", "nope"}, env);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "error: no peer named nope; pair first\n");

  // A port that is taken.
  upsert_peer(config, Peer{"vm", "ws://127.0.0.1:9", random_routing_id(),
                           "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="});
  net::io_context io;
  net::ip::tcp::acceptor taken(io, {net::ip::make_address("127.0.0.1"), 0});
  auto port = taken.local_endpoint().port();
  r = test::run_process(kQor, {"cdp", "--peer", "vm", "--port", std::to_string(port)}, env);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, fmt::format("error: bind 127.0.0.1:{}: Address already in use\n", port));
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace qor
