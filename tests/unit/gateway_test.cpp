// The gateway in-process with short timings, in front of the relay double,
// the host double on a token's channel and the MCP server stand-in: request
// forwarding both ways, the reply table, and draining on shutdown.
#include "gateway/handler.hpp"
#include "gateway_fixture.hpp"
#include "relay_server.hpp"
#include "stderr_capture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <poll.h>

#include <csignal>
#include <fstream>
#include <future>
#include <thread>

using namespace qor;
using namespace std::chrono_literals;
using nlohmann::json;
using Headers = std::vector<std::pair<std::string, std::string>>;

namespace {

const std::string kToken = test::token_of(7);

struct GatewayRun {
  tools::RelayServer relay;
  test::ScratchDir scripts, root;
  std::optional<test::TokenHost> host;
  std::optional<test::InProcessGateway> gateway;
  std::uint16_t port = 0;

  explicit GatewayRun(const std::string& stub_args = "", GatewayTimings timings = test::quick_timings(),
               bool with_host = true) {
    if (with_host) host.emplace(relay.base_url(), kToken);
    gateway.emplace(relay.base_url(), test::stub_script(scripts, stub_args), timings, root.path);
    port = gateway->port;
  }
  // The Host header of a local client.
  std::string host_header() const { return "127.0.0.1:" + std::to_string(port); }
  std::string path(const std::string& token = kToken, const std::string& query = "") const {
    return "/mcp/" + token + query;
  }
  test::HttpReply call(std::string_view method, const std::string& target, const Headers& headers = {},
                       std::string_view body = {}) {
    return test::http_call(port, method, target, headers, body);
  }
  // Starts the session and returns the first reply of its server. A start
  // can fail by chance (the port picked for the server was taken before it
  // could bind it, or the short host wait of a test ran out): the session is
  // then gone and the next request starts it afresh.
  test::HttpReply start(const std::string& token = kToken) {
    test::HttpReply last;
    EXPECT_TRUE(test::eventually([&] {
      last = call("POST", path(token), {}, "{}");
      return last.status == 200;
    })) << last.status << " " << last.body;
    return last;
  }
};

// Header names of a list, lower-cased.
std::vector<std::string> names_of(const json& headers) {
  std::vector<std::string> out;
  for (const auto& h : headers) {
    auto n = h[0].get<std::string>();
    for (auto& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.push_back(n);
  }
  return out;
}

std::vector<std::string> values_of(const json& headers, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& h : headers)
    if (boost::beast::iequals(h[0].get<std::string>(), name)) out.push_back(h[1]);
  return out;
}

const std::vector<std::string> kHopByHop = {"connection", "keep-alive", "te", "trailer", "upgrade",
                                            "transfer-encoding", "proxy-connection", "proxy-authorization",
                                            "origin"};

}  // namespace

TEST(Gateway, ForwardsTheRequestWithoutHopByHopHeadersAndTheResponseLikewise) {
  GatewayRun r;
  r.start();
  auto reply = r.call("POST", r.path(kToken, "?cursor=5&x"),
                      {{"Content-Type", "application/json"},
                       {"Accept", "application/json, text/event-stream"},
                       {"Authorization", "Bearer abc"},
                       {"X-Custom", "one"},
                       {"X-Custom", "two"},
                       {"Connection", "keep-alive, X-Private"},
                       {"X-Private", "for the next hop only"},
                       {"Keep-Alive", "timeout=5"},
                       {"TE", "trailers"},
                       {"Trailer", "x-t"},
                       {"Upgrade", "websocket"},
                       {"Proxy-Connection", "keep-alive"},
                       {"Proxy-Authorization", "Basic eA=="},
                       {"Origin", "http://localhost:6274"}},
                      R"({"jsonrpc":"2.0","id":1,"method":"initialize"})");
  ASSERT_EQ(reply.status, 200u) << reply.body;
  auto doc = json::parse(reply.body);
  EXPECT_EQ(doc["method"], "POST");
  EXPECT_EQ(doc["target"], "/mcp?cursor=5&x");
  EXPECT_EQ(doc["body"], R"({"jsonrpc":"2.0","id":1,"method":"initialize"})");
  const auto& seen = doc["headers"];
  const auto names = names_of(seen);
  for (const auto& name : kHopByHop) EXPECT_EQ(std::count(names.begin(), names.end(), name), 0) << name;
  EXPECT_TRUE(values_of(seen, "x-private").empty());
  EXPECT_EQ(values_of(seen, "content-type"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(values_of(seen, "accept"), std::vector<std::string>{"application/json, text/event-stream"});
  EXPECT_EQ(values_of(seen, "authorization"), std::vector<std::string>{"Bearer abc"});
  EXPECT_EQ(values_of(seen, "x-custom"), (std::vector<std::string>{"one", "two"}));
  auto argv = doc["argv"].get<std::vector<std::string>>();
  EXPECT_EQ(values_of(seen, "host"), std::vector<std::string>{"127.0.0.1:" + argv[2]});

  // The MCP server's own hop-by-hop headers stay behind too.
  EXPECT_EQ(reply.values("x-upstream"), (std::vector<std::string>{"a", "b"}));
  for (const auto& name : kHopByHop)
    if (name != "connection") {
      EXPECT_TRUE(reply.values(name).empty()) << name;
    }

  // Any method, and the query exactly as it came (also a lone "?").
  for (auto [method, query, target] : {std::tuple{"DELETE", "", "/mcp"}, std::tuple{"OPTIONS", "?", "/mcp?"},
                                       std::tuple{"PATCH", "?a=%20b", "/mcp?a=%20b"}}) {
    auto other = r.call(method, r.path(kToken, query), {}, "{}");
    ASSERT_EQ(other.status, 200u) << method;
    auto d = json::parse(other.body);
    EXPECT_EQ(d["method"], method);
    EXPECT_EQ(d["target"], target);
  }
}

TEST(Gateway, ReusesPooledConnectionsUnlessIdleTooLong) {
  auto port_of = [](const test::HttpReply& r) { return json::parse(r.body)["peer_port"].get<int>(); };
  {
    GatewayRun r;
    auto a = r.start();
    auto b = r.call("POST", r.path(), {}, "{}");
    ASSERT_EQ(a.status, 200u);
    ASSERT_EQ(b.status, 200u);
    EXPECT_EQ(port_of(a), port_of(b));
  }
  {
    auto timings = test::quick_timings();
    timings.http.pool_idle = 0ms;  // any idle time is too long
    GatewayRun r("", timings);
    auto a = r.start();
    auto b = r.call("POST", r.path(), {}, "{}");
    ASSERT_EQ(a.status, 200u);
    ASSERT_EQ(b.status, 200u);
    EXPECT_NE(port_of(a), port_of(b));

    // A connection idle too long is closed at the next use of the pool,
    // also one to a server that gets no further request.
    test::TokenHost other(r.relay.base_url(), test::token_of(8));
    ASSERT_EQ(r.start(test::token_of(8)).status, 200u);
    EXPECT_EQ(r.gateway->loop([&] { return r.gateway->state->http.idle_connections(); }), 1u);
  }
}

TEST(Gateway, StreamsEventsAsTheyComeAndRequestBodiesAsTheyArrive) {
  GatewayRun r;
  auto first = r.start();
  ASSERT_EQ(first.status, 200u) << first.body;
  std::filesystem::path dir = json::parse(first.body)["cwd"].get<std::string>();

  // The event stream: the first event arrives while the server holds the second.
  test::HttpConnection events(r.port);
  events.send(test::request_text("GET", r.path(), r.port, {{"Accept", "text/event-stream"}}));
  boost::beast::http::response_parser<boost::beast::http::buffer_body> p;
  boost::beast::http::read_header(events.socket, events.buffer, p);
  EXPECT_EQ(p.get().result_int(), 200u);
  EXPECT_EQ(p.get()[boost::beast::http::field::content_type], "text/event-stream");
  std::string got;
  auto read_until = [&](std::string_view text) {
    char buf[1024];
    while (got.find(text) == std::string::npos && !p.is_done()) {
      p.get().body().data = buf;
      p.get().body().size = sizeof buf;
      boost::system::error_code ec;
      boost::beast::http::read_some(events.socket, events.buffer, p, ec);
      if (ec && ec != boost::beast::http::error::need_buffer) break;
      got.append(buf, sizeof buf - p.get().body().size);
    }
    return got.find(text) != std::string::npos;
  };
  ASSERT_TRUE(read_until("data: one\n\n"));
  EXPECT_EQ(got.find("data: two"), std::string::npos);
  EXPECT_EQ(r.call("POST", r.path(kToken, "?release"), {}, "{}").status, 200u);
  EXPECT_TRUE(read_until("data: two\n\n"));

  // A chunked body: the first piece reaches the server before the second is sent.
  test::HttpConnection upload(r.port);
  upload.send("POST " + r.path(kToken, "?progress") + " HTTP/1.1\r\nHost: " + r.host_header() +
              "\r\nTransfer-Encoding: chunked\r\n\r\n"
              "5\r\npart1\r\n");
  auto progress = [&] {
    std::ifstream in(dir / "progress");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text;
  };
  ASSERT_TRUE(test::eventually([&] { return progress() == "part1"; }));
  upload.send("5\r\npart2\r\n0\r\n\r\n");
  auto done = upload.read();
  ASSERT_EQ(done.status, 200u);
  EXPECT_EQ(json::parse(done.body)["body"], "part1part2");
  EXPECT_EQ(progress(), "part1part2");
}

TEST(Gateway, RepliesForFailures) {
  // An invalid token: 404, nothing created.
  {
    GatewayRun r;
    auto reply = r.call("POST", r.path("qor_notatoken"), {}, "{}");
    EXPECT_EQ(reply.status, 404u);
    EXPECT_EQ(reply.values("content-type"), std::vector<std::string>{"application/json"});
    EXPECT_EQ(reply.body, R"({"error":"unknown session"})");
    EXPECT_EQ(r.gateway->sessions(), 0u);
  }
  // A failed start: JSON-RPC 503 with id null, the session unregistered,
  // and the next request starts afresh.
  {
    GatewayRun r("--mode exit");
    StderrCapture cap;
    for (int round = 1; round <= 2; ++round) {
      auto reply = r.call("POST", r.path(), {}, R"({"jsonrpc":"2.0","id":7,"method":"tools/list"})");
      EXPECT_EQ(reply.status, 503u);
      EXPECT_EQ(reply.body,
                R"({"error":{"code":-32000,"message":"qor: MCP server failed to start"},"id":null,"jsonrpc":"2.0"})");
      EXPECT_EQ(r.gateway->sessions(), 0u);
      EXPECT_EQ(cap.count("starting MCP server"), round);
    }
  }
}

TEST(Gateway, BrowserAbsentRepliesAfterTheWaitAndKeepsTheSession) {
  auto timings = test::quick_timings();
  timings.host_wait = 300ms;
  GatewayRun r("", timings);
  ASSERT_EQ(r.start().status, 200u);
  // The host goes, and the session's relay connection with it.
  r.host->child.signal(SIGTERM);
  r.host->child.finish();
  r.relay.drop_channel_side(derive_session_keys(kToken).routing_id, "client");
  test::HttpReply reply;
  ASSERT_TRUE(test::eventually([&] {
    reply = r.call("POST", r.path(), {}, "{}");
    return reply.status == 503;
  }));
  EXPECT_EQ(reply.body,
            R"j({"error":{"code":-32000,"message":"qor: browser not connected (open the qor extension and keep the session running)"},"id":null,"jsonrpc":"2.0"})j");
  EXPECT_EQ(r.gateway->sessions(), 1u);
  // The host is back: requests pass again.
  r.host.emplace(r.relay.base_url(), kToken);
  EXPECT_TRUE(test::eventually([&] { return r.call("POST", r.path(), {}, "{}").status == 200; }));
}

TEST(Gateway, UpstreamErrorsGive502AndOnlyAnExitedChildUnregisters) {
  GatewayRun r;
  auto first = r.start();
  ASSERT_EQ(first.status, 200u);
  int pid = json::parse(first.body)["pid"];
  auto label = session_label(derive_session_keys(kToken).routing_id);

  StderrCapture cap;
  // The server refuses one request: 502, the session stays.
  auto refused = r.call("POST", r.path(kToken, "?close"), {}, "{}");
  EXPECT_EQ(refused.status, 502u);
  EXPECT_EQ(refused.body, R"({"error":"mcp upstream error"})");
  EXPECT_EQ(r.gateway->sessions(), 1u);
  EXPECT_EQ(cap.count("WARN mcp upstream error: "), 1) << cap.text();
  EXPECT_EQ(cap.count("session=" + label), 1);
  EXPECT_EQ(r.call("POST", r.path(), {}, "{}").status, 200u);

  // The server died: 502, and the session is gone.
  // (Its threads may still be on their way out when the first request fails:
  // until it can be reaped it counts as running.)
  ::kill(pid, SIGKILL);
  ASSERT_TRUE(test::eventually([&] {
    auto dead = r.call("POST", r.path(), {}, "{}");
    EXPECT_EQ(dead.status, 502u);
    return r.gateway->sessions() == 0;
  }));
  // The next request makes a new session with a new server.
  auto again = r.start();
  ASSERT_EQ(again.status, 200u);
  EXPECT_NE(json::parse(again.body)["pid"], pid);
}

TEST(Gateway, FullRegistryRefusesNewSessionsOnly) {
  auto timings = test::quick_timings();
  timings.host_wait = 100ms;
  GatewayRun r("", timings, false);
  r.gateway->loop([&] {
    for (int i = 0; i < 32; ++i) {
      auto id = derive_session_keys(test::token_of(static_cast<std::uint8_t>(100 + i))).routing_id;
      r.gateway->state->sessions.sessions[id] = std::make_shared<GatewaySession>(session_label(id));
    }
  });
  auto busy = r.call("POST", r.path(kToken), {}, "{}");
  EXPECT_EQ(busy.status, 503u);
  EXPECT_EQ(busy.body, R"({"error":"gateway busy"})");
  // A registered session proceeds (to its start, which finds no host).
  auto registered = r.call("POST", r.path(test::token_of(100)), {}, "{}");
  EXPECT_EQ(registered.status, 503u);
  EXPECT_NE(registered.body.find("browser not connected"), std::string::npos) << registered.body;
}

TEST(Gateway, TwoFirstRequestsStartOneServer) {
  // (A start that fails by chance, see GatewayRun::start, spoils an attempt.)
  for (int attempt = 0; attempt < 5; ++attempt) {
    GatewayRun r;
    StderrCapture cap;
    test::HttpReply a, b;
    std::thread other([&] { b = r.call("POST", r.path(), {}, "{}"); });
    a = r.call("POST", r.path(), {}, "{}");
    other.join();
    if (a.body.find("failed to start") != std::string::npos || b.body.find("failed to start") != std::string::npos)
      continue;
    ASSERT_EQ(a.status, 200u);
    ASSERT_EQ(b.status, 200u);
    EXPECT_EQ(json::parse(a.body)["pid"], json::parse(b.body)["pid"]);
    EXPECT_EQ(cap.count("starting MCP server"), 1);
    return;
  }
  FAIL() << "no start succeeded";
}

namespace {

// The port the MCP server stand-in of a reply serves on.
std::uint16_t server_port_of(const test::HttpReply& reply) {
  auto argv = json::parse(reply.body)["argv"].get<std::vector<std::string>>();
  auto at = std::find(argv.begin(), argv.end(), "--port");
  return at == argv.end() || std::next(at) == argv.end() ? 0 : static_cast<std::uint16_t>(std::stoi(*std::next(at)));
}

// Reads a streamed response on `c` until `text` has come or the response
// ended; true when it came. `done` tells whether the response ended whole.
bool read_stream_until(test::HttpConnection& c,
                       boost::beast::http::response_parser<boost::beast::http::buffer_body>& p, std::string& got,
                       std::string_view text, bool* done = nullptr) {
  char buf[1024];
  boost::system::error_code ec;
  while (got.find(text) == std::string::npos && !p.is_done()) {
    p.get().body().data = buf;
    p.get().body().size = sizeof buf;
    boost::beast::http::read_some(c.socket, c.buffer, p, ec);
    if (ec == boost::beast::http::error::need_buffer) ec = {};
    if (ec) break;
    got.append(buf, sizeof buf - p.get().body().size);
  }
  if (done) *done = p.is_done() && !ec;
  return got.find(text) != std::string::npos;
}

}  // namespace

TEST(Gateway, ShutdownEndsStandaloneStreamsAndWaitsForRequestsThenClosesEverySession) {
  GatewayRun r("--grandchild");
  auto first = r.start();
  ASSERT_EQ(first.status, 200u);
  auto doc = json::parse(first.body);
  int pid = doc["pid"], grandchild = doc["grandchild"];
  std::filesystem::path dir = doc["cwd"].get<std::string>();
  const auto server_port = server_port_of(first);

  // An idle keep-alive connection and a standalone event stream do not hold
  // the shutdown; a request whose answer streams does.
  test::HttpConnection idle(r.port);
  idle.send(test::request_text("POST", r.path(), r.port, {}, "{}"));
  ASSERT_EQ(idle.read().status, 200u);
  test::HttpConnection standalone(r.port), request(r.port);
  standalone.send(test::request_text("GET", r.path(), r.port, {{"Accept", "text/event-stream"}}));
  request.send(test::request_text("POST", r.path(kToken, "?events"), r.port, {}, "{}"));
  boost::beast::http::response_parser<boost::beast::http::buffer_body> sp, rp;
  std::string standalone_got, request_got;
  boost::beast::http::read_header(standalone.socket, standalone.buffer, sp);
  boost::beast::http::read_header(request.socket, request.buffer, rp);
  ASSERT_TRUE(read_stream_until(standalone, sp, standalone_got, "data: one"));
  ASSERT_TRUE(read_stream_until(request, rp, request_got, "data: one"));

  r.gateway->stop_signal.close();
  // No new connections once the shutdown has begun.
  ASSERT_TRUE(test::eventually([&] {
    try {
      test::HttpConnection late(r.port);
    } catch (const std::exception&) {
      return true;
    }
    return false;
  }));
  EXPECT_EQ(idle.read().status, 0u);  // closed at once
  bool whole = true;
  EXPECT_FALSE(read_stream_until(standalone, sp, standalone_got, "data: two", &whole));  // ended at once
  EXPECT_FALSE(whole);
  EXPECT_EQ(r.gateway->served.wait_for(0s), std::future_status::timeout);
  EXPECT_TRUE(test::process_alive(pid));

  // The streaming answer goes on to its end; then the drain ends and every
  // session is closed. (The server may be gone before it answers the
  // release itself.)
  test::http_call(server_port, "POST", "/mcp?release", {}, "{}");
  EXPECT_TRUE(read_stream_until(request, rp, request_got, "data: two", &whole));
  read_stream_until(request, rp, request_got, "(read to the end)", &whole);
  EXPECT_TRUE(whole);
  ASSERT_TRUE(test::eventually([&] { return r.gateway->served.wait_for(0s) == std::future_status::ready; }));
  EXPECT_EQ(r.gateway->sessions(), 0u);
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_TRUE(test::eventually([&] { return !test::process_alive(pid) && !test::process_alive(grandchild); }));
}

TEST(RunGateway, EndsWithTheReasonWhenItCouldNeverServeOrBeStopped) {
  namespace net = boost::asio;
  using Watch = std::function<ShutdownSignal(const net::any_io_executor&)>;
  // How the run ends: "" for success, else the error's chain.
  auto run = [](std::string relay, Watch watch) {
    net::io_context io;
    GatewayConfig config{net::ip::tcp::endpoint(net::ip::address_v4::loopback(), 0), std::move(relay), std::nullopt};
    auto attempt = [&]() -> net::awaitable<std::string> {
      try {
        co_await run_gateway(config, watch);
      } catch (const Error& e) {
        co_return e.chain();
      }
      co_return "";
    };
    auto ended = net::co_spawn(io, attempt(), net::use_future);
    io.run();
    return ended.get();
  };
  Watch stops_at_once = [](const net::any_io_executor&) -> ShutdownSignal {
    return []() -> net::awaitable<void> { co_return; };
  };
  EXPECT_EQ(run("ws://127.0.0.1:9", stops_at_once), "");
  // A relay URL that no session could ever use, checked as `pair` checks it.
  EXPECT_EQ(run("http://relay.example.com", stops_at_once), "refusing non-TLS relay URL");
  EXPECT_EQ(run("wss://", stops_at_once), "invalid relay URL wss://: empty host");
  EXPECT_EQ(run("ftp://127.0.0.1", stops_at_once), "unsupported relay URL scheme ftp");
  // No Ctrl-C watch, no gateway, as with `cdp`; a watch that fails later
  // stops it with that failure.
  EXPECT_EQ(run("ws://127.0.0.1:9",
                [](const net::any_io_executor&) -> ShutdownSignal {
                  throw Error("no signals here").context("cannot watch for Ctrl-C");
                }),
            "cannot watch for Ctrl-C: no signals here");
  EXPECT_EQ(run("ws://127.0.0.1:9",
                [](const net::any_io_executor&) -> ShutdownSignal {
                  return []() -> net::awaitable<void> {
                    throw Error("the watch broke").context("cannot watch for Ctrl-C");
                    co_return;
                  };
                }),
            "cannot watch for Ctrl-C: the watch broke");
}

TEST(GatewayRequestChecks, ForeignHostsAndPagesOfOtherSitesAreRefused) {
  const GatewayHosts hosts{8090, "192.168.1.5:8090"};
  const std::pair<std::string, std::string> good_host{"Host", "127.0.0.1:8090"};
  const std::string host = R"({"error":"host not allowed"})", cross = R"({"error":"cross-site request not allowed"})",
                    origin = R"({"error":"origin not allowed"})", served;
  struct Case {
    Headers headers;
    std::string refusal;  // empty: served
  };
  for (const auto& c : std::vector<Case>{
           // The gateway's own names, with its port: loopback ones and the
           // listen address.
           {{{"Host", "127.0.0.1:8090"}}, served},
           {{{"Host", "localhost:8090"}}, served},
           {{{"Host", "[::1]:8090"}}, served},
           {{{"Host", "192.168.1.5:8090"}}, served},
           // Anything else, as after DNS rebinding.
           {{}, host},
           {{{"Host", ""}}, host},
           {{{"Host", "s7.localhost:8090"}}, host},
           {{{"Host", "evil.example:8090"}}, host},
           {{{"Host", "LOCALHOST:8090"}}, host},
           {{{"Host", "127.0.0.1"}}, host},
           {{{"Host", "127.0.0.1:08090"}}, host},
           {{{"Host", "localhost:8091"}}, host},
           {{{"Host", "192.168.1.5:8091"}}, host},
           {{{"Host", "127.0.0.2:8090"}}, host},
           {{good_host, {"Host", "evil.example:8090"}}, host},
           // A browser's request for a page elsewhere that names no origin:
           // a no-cors fetch, an image, a navigation.
           {{good_host, {"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "no-cors"}}, cross},
           {{good_host, {"Sec-Fetch-Site", "same-site"}}, cross},
           {{good_host, {"Sec-Fetch-Site", "none"}, {"Sec-Fetch-Site", "cross-site"}}, cross},
           {{good_host, {"Sec-Fetch-Site", "same-origin"}}, served},
           {{good_host, {"Sec-Fetch-Site", "none"}}, served},
           // A page of this machine says who it is; a foreign one is refused.
           {{good_host, {"Sec-Fetch-Site", "cross-site"}, {"Origin", "http://localhost:6274"}}, served},
           {{good_host, {"Sec-Fetch-Site", "cross-site"}, {"Origin", "https://evil.example"}}, origin},
           {{good_host, {"Origin", "null"}}, origin},
       }) {
    boost::beast::http::request_header<> head;
    std::string shown;
    for (const auto& [n, v] : c.headers) {
      head.insert(n, v);
      shown += n + ": " + v + "; ";
    }
    auto refused = refuse_request(head, hosts);
    if (c.refusal.empty()) {
      EXPECT_FALSE(refused) << shown;
      continue;
    }
    ASSERT_TRUE(refused) << shown;
    EXPECT_EQ(refused->head.result_int(), 403u) << shown;
    EXPECT_EQ(refused->body, c.refusal) << shown;
  }
}

TEST(Gateway, RefusesForeignHostsAndPagesBeforeLookingAtTheToken) {
  GatewayRun r;
  r.start();
  const std::string fresh = test::token_of(50);  // no host behind it
  // What a page of another site sends, looping over host names that all
  // lead here: no Origin, but Sec-Fetch-Site, a foreign Referer, and its
  // own name as Host.
  auto page_request = [&](const std::string& host, const std::string& token) {
    test::HttpConnection c(r.port);
    c.send("POST " + r.path(token) + " HTTP/1.1\r\nHost: " + host +
           "\r\nSec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: no-cors\r\nSec-Fetch-Dest: empty\r\n"
           "Referer: https://evil.example/\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\n{}");
    return c.read();
  };
  for (const auto& token : {kToken, fresh}) {
    for (const auto& host : {"s1.localhost:" + std::to_string(r.port), r.host_header()}) {
      auto reply = page_request(host, token);
      EXPECT_EQ(reply.status, 403u) << host;
    }
    test::HttpConnection c(r.port);
    c.send("POST " + r.path(token) + " HTTP/1.1\r\nHost: evil.example:" + std::to_string(r.port) +
           "\r\nContent-Length: 2\r\n\r\n{}");
    auto reply = c.read();
    EXPECT_EQ(reply.status, 403u);
    EXPECT_EQ(reply.body, R"({"error":"host not allowed"})");
  }
  for (const char* origin :
       {"https://example.com", "null", "http://127.0.0.1.example.com", "http://localhost.example.com:80",
        "http://[::2]:80", "http://localhost:3000 https://example.com", "ftp://localhost", "http://10.0.0.1",
        "http://localhost:x", "http://[::1"}) {
    for (const auto& token : {kToken, fresh}) {
      auto reply = r.call("POST", r.path(token), {{"Origin", origin}}, "{}");
      EXPECT_EQ(reply.status, 403u) << origin;
      EXPECT_EQ(reply.body, R"({"error":"origin not allowed"})") << origin;
    }
  }
  // A foreign page among several Origin headers is still foreign.
  EXPECT_EQ(r.call("POST", r.path(), {{"Origin", "http://localhost"}, {"Origin", "null"}}, "{}").status, 403u);
  // Nothing was made for the fresh token.
  EXPECT_EQ(r.gateway->sessions(), 1u);
  // Pages of this machine, and clients that send no Origin, are served.
  for (const char* origin : {"http://localhost:6274", "http://LOCALHOST", "https://127.0.0.1", "http://127.8.9.10:1",
                             "http://[::1]:8080", "https://[0:0::1]"}) {
    auto reply = r.call("POST", r.path(), {{"Origin", origin}, {"Sec-Fetch-Site", "cross-site"}}, "{}");
    EXPECT_EQ(reply.status, 200u) << origin << " " << reply.body;
  }
  test::HttpConnection named(r.port);
  named.send("POST " + r.path() + " HTTP/1.1\r\nHost: localhost:" + std::to_string(r.port) +
             "\r\nContent-Length: 2\r\n\r\n{}");
  EXPECT_EQ(named.read().status, 200u);
}

TEST(Gateway, ForwardedBodiesAreFramedByTheGatewayAndEveryConnectionLineCounts) {
  GatewayRun r;
  ASSERT_EQ(r.start().status, 200u);
  const std::string head = "POST " + r.path() + " HTTP/1.1\r\nHost: " + r.host_header() + "\r\n";
  // A Connection header that names the body's framing takes nothing from
  // the server: the body reaches it as the body, not as the next request.
  for (std::string framing : {"Connection: Content-Length\r\nContent-Length: 5\r\n\r\nhello",
                              "Connection: keep-alive, content-length\r\nContent-Length: 5\r\n\r\nhello",
                              "Connection: Transfer-Encoding\r\nTransfer-Encoding: chunked\r\n\r\n"
                              "5\r\nhello\r\n0\r\n\r\n"}) {
    test::HttpConnection c(r.port);
    c.send(head + framing);
    auto reply = c.read();
    ASSERT_EQ(reply.status, 200u) << framing;
    auto doc = json::parse(reply.body);
    EXPECT_EQ(doc["body"], "hello") << framing;
    const bool chunked = framing.find("chunked") != std::string::npos;
    EXPECT_EQ(values_of(doc["headers"], "content-length"),
              chunked ? std::vector<std::string>{} : std::vector<std::string>{"5"})
        << framing;
    EXPECT_EQ(values_of(doc["headers"], "transfer-encoding"),
              chunked ? std::vector<std::string>{"chunked"} : std::vector<std::string>{})
        << framing;
  }
  // The next request on the server's pooled connection gets its own answer.
  auto next = r.call("DELETE", r.path());
  ASSERT_EQ(next.status, 200u);
  EXPECT_EQ(json::parse(next.body)["method"], "DELETE");

  // "close" on any Connection line closes the connection after the answer.
  test::HttpConnection c(r.port);
  c.send(head + "Connection: keep-alive\r\nConnection: close\r\nContent-Length: 2\r\n\r\n{}");
  auto reply = c.read();
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.values("connection"), std::vector<std::string>{"close"});
  EXPECT_EQ(c.read().status, 0u);
}

TEST(Gateway, AmbiguousFramingAndBrokenBodiesAre400BeforeAnythingIsForwarded) {
  GatewayRun r;
  auto first = r.start();
  ASSERT_EQ(first.status, 200u);
  std::filesystem::path progress = std::filesystem::path(json::parse(first.body)["cwd"].get<std::string>()) / "progress";
  StderrCapture cap;
  const std::string head =
      "POST " + r.path(kToken, "?progress") + " HTTP/1.1\r\nHost: " + r.host_header() + "\r\n";
  for (std::string framing :
       {"Transfer-Encoding: xchunked\r\n", "Transfer-Encoding: chunked, gzip\r\n", "Transfer-Encoding: gzip\r\n",
        "Transfer-Encoding: chunked, chunked\r\n", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked, x\r\n",
        "Content-Length: 5, 5\r\n", "Content-Length: 5\r\nContent-Length: 5\r\n", "Content-Length: +5\r\n",
        "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n"}) {
    test::HttpConnection c(r.port);
    // What follows would read as a second request if the first had no body.
    c.send(head + framing + "\r\n" + "5\r\nhello\r\n0\r\n\r\n" +
           test::request_text("POST", r.path(kToken, "?progress"), r.port, {}, "smuggled"));
    auto reply = c.read();
    EXPECT_EQ(reply.status, 400u) << framing;
    EXPECT_EQ(c.read().status, 0u) << framing;  // and the connection closed
  }
  // HTTP/1.0 knows no transfer coding.
  {
    test::HttpConnection c(r.port);
    c.send("POST " + r.path(kToken, "?progress") +
           " HTTP/1.0\r\nHost: " + r.host_header() + "\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
    EXPECT_EQ(c.read().status, 400u);
  }
  EXPECT_FALSE(std::filesystem::exists(progress));

  // A chunk size that does not parse is the client's fault: 400, no warning.
  {
    test::HttpConnection c(r.port);
    c.send(head + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\nzz\r\n");
    EXPECT_EQ(c.read().status, 400u);
    EXPECT_EQ(c.read().status, 0u);
  }
  EXPECT_EQ(cap.count("WARN"), 0) << cap.text();
  // The session is unharmed.
  EXPECT_EQ(r.call("POST", r.path(), {}, "{}").status, 200u);
}

TEST(Gateway, IdleAndSlowConnectionsCloseButStreamsKeepNoTimeLimit) {
  auto timings = test::quick_timings();
  timings.connections.idle_timeout = 300ms;
  timings.connections.request_timeout = 600ms;
  GatewayRun r("", timings);
  auto first = r.start();
  ASSERT_EQ(first.status, 200u);
  const auto server_port = server_port_of(first);

  test::HttpConnection stream(r.port);
  stream.send(test::request_text("POST", r.path(kToken, "?events"), r.port, {}, "{}"));
  boost::beast::http::response_parser<boost::beast::http::buffer_body> p;
  std::string got;
  boost::beast::http::read_header(stream.socket, stream.buffer, p);
  ASSERT_TRUE(read_stream_until(stream, p, got, "data: one"));

  // Kept alive after a reply, never begun, and a head that stops short: each
  // is closed without an answer.
  test::HttpConnection kept(r.port), fresh(r.port), slow(r.port);
  kept.send(test::request_text("POST", r.path(), r.port, {}, "{}"));
  ASSERT_EQ(kept.read().status, 200u);
  slow.send("POST " + r.path() + " HTTP/1.1\r\nHost: " + r.host_header() + "\r\n");
  for (auto* c : {&kept, &fresh, &slow}) EXPECT_EQ(c->read().status, 0u);

  // Meanwhile the stream outlived both limits, and goes on.
  EXPECT_EQ(test::http_call(server_port, "POST", "/mcp?release", {}, "{}").status, 200u);
  bool whole = false;
  EXPECT_TRUE(read_stream_until(stream, p, got, "data: two", &whole));
}

TEST(Gateway, RequestsWaitingOnAFailedStartGetItsFailure) {
  // No host: the start waits for the browser until the test takes the
  // session's relay connection over, which ends its tunnel and so the wait.
  auto timings = test::quick_timings();
  timings.host_wait = 10min;
  StderrCapture cap;
  std::vector<std::future<test::HttpReply>> replies;
  GatewayRun r("", timings, false);
  for (int i = 0; i < 6; ++i)
    replies.push_back(std::async(std::launch::async, [port = r.port, path = r.path()] {
      return test::http_call(port, "POST", path, {}, "{}");
    }));
  // One request starts the session's server, the other five wait for it.
  ASSERT_TRUE(test::eventually([&] {
    return r.gateway->loop([&] {
      const auto& sessions = r.gateway->state->sessions.sessions;
      return sessions.size() == 1 && sessions.begin()->second->server.waiting() == 5;
    });
  }));
  r.relay.close_channel_side(derive_session_keys(kToken).routing_id, "client", 4001);
  for (auto& reply : replies) {
    ASSERT_EQ(reply.wait_for(20s), std::future_status::ready) << "a request started again";
    auto got = reply.get();
    EXPECT_EQ(got.status, 503u);
    EXPECT_NE(got.body.find("browser not connected"), std::string::npos) << got.body;
  }
  // That one start was all.
  EXPECT_EQ(cap.count("connected to relay, waiting for vm"), 1) << cap.text();
  EXPECT_EQ(r.gateway->sessions(), 0u);
  EXPECT_TRUE(r.root.entries().empty());
}

namespace {

// True once the gateway has closed `s` (or reset it), within `limit`,
// without reading anything from it.
bool closed_by_gateway(boost::asio::ip::tcp::socket& s, std::chrono::milliseconds limit) {
  pollfd p{s.native_handle(), POLLRDHUP, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

// A client with a small receive window that pipelines requests for 404s
// and never reads the answers: it sends until the gateway, its answers stuck,
// takes no more.
struct NonReader {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s{io};

  explicit NonReader(std::uint16_t port) {
    namespace ip = boost::asio::ip;
    s.open(ip::tcp::v4());
    s.set_option(boost::asio::socket_base::receive_buffer_size(4096));
    s.connect(ip::tcp::endpoint(ip::address_v4::loopback(), port));
    s.non_blocking(true);
    std::string batch;
    for (int i = 0; i < 1000; ++i) batch += test::request_text("GET", "/x", port);
    std::size_t at = 0, sent = 0;
    auto progress = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - progress < 1s && sent < (64u << 20)) {
      boost::system::error_code ec;
      std::size_t n = s.write_some(boost::asio::buffer(batch.data() + at, batch.size() - at), ec);
      if (ec == boost::asio::error::would_block) {
        pollfd p{s.native_handle(), POLLOUT, 0};
        ::poll(&p, 1, 50);
        continue;
      }
      if (ec) break;  // the gateway has closed it already
      sent += n;
      at = (at + n) % batch.size();
      progress = std::chrono::steady_clock::now();
    }
  }
};

}  // namespace

TEST(Gateway, AtTheCapTheOldestConnectionsWithoutARequestMakeRoom) {
  auto timings = test::quick_timings();
  timings.connections.max_connections = 4;
  GatewayRun r("", timings, false);
  boost::asio::io_context io;
  std::vector<boost::asio::ip::tcp::socket> silent;
  for (int i = 0; i < 20; ++i)
    silent.emplace_back(io).connect({boost::asio::ip::address_v4::loopback(), r.port});
  EXPECT_EQ(r.call("GET", "/x").status, 404u);
  EXPECT_TRUE(closed_by_gateway(silent.front(), 5s));
  EXPECT_FALSE(closed_by_gateway(silent.back(), 200ms));
}

TEST(Gateway, AClientThatNeverReadsIsClosedOnceItsAnswerTakesNoByteForTheWriteLimit) {
  auto timings = test::quick_timings();
  timings.connections.write_timeout = 500ms;
  GatewayRun r("", timings, false);
  NonReader stuck(r.port);
  // The gateway first works through every request the kernel buffered for
  // it, which takes a while in an instrumented build: the limit only bounds
  // the wait.
  EXPECT_TRUE(closed_by_gateway(stuck.s, 60s));
  EXPECT_EQ(r.call("GET", "/x").status, 404u);
}

TEST(Gateway, StopDoesNotWaitForAClientThatNeverReadsTheGatewaysOwnAnswers) {
  auto timings = test::quick_timings();
  timings.connections.write_timeout = 10min;
  GatewayRun r("", timings, false);
  NonReader stuck(r.port);
  EXPECT_FALSE(closed_by_gateway(stuck.s, 200ms));
  EXPECT_TRUE(r.gateway->stop(10s));
  EXPECT_TRUE(closed_by_gateway(stuck.s, 5s));
}

TEST(Gateway, AClientGoneAfterSendingMuchAheadOfItsStreamEndsTheStream) {
  GatewayRun r;
  ASSERT_EQ(r.start().status, 200u);
  test::HttpConnection stream(r.port);
  stream.send(test::request_text("POST", r.path(kToken, "?events"), r.port, {}, "{}"));
  boost::beast::http::response_parser<boost::beast::http::buffer_body> p;
  std::string got;
  boost::beast::http::read_header(stream.socket, stream.buffer, p);
  ASSERT_TRUE(read_stream_until(stream, p, got, "data: one"));
  // More than the gateway reads ahead while the answer streams, then gone.
  stream.send(std::string(70 * 1024, 'x'));
  stream.socket.close();
  // The stream ends: it does not hold the stop until the server's next event.
  EXPECT_TRUE(r.gateway->stop(15s));
}
