// The local CDP endpoint's HTTP serving: bytes from any local process, sent
// on a loopback connection to the endpoint's real server loop (its header
// and body limits, its 400/413/431 answers, keep-alive, HEAD and the
// upgrade), with the endpoint's handler behind it (the host guard and the
// routes) and a host version document from the peer for /json/version.
//
// Input: one byte of settings (bit 0: a session is current; bit 1: the
// tunnel still takes frames), the host's version document (2-byte length),
// then the bytes the client sends, which may hold several requests. The
// client then closes its sending side and reads until the endpoint closes.
// The endpoint's port is 9222.
//
// Checked: the endpoint closes the connection once the client has sent
// everything; what comes back is a sequence of HTTP responses, one per
// request the client sent, in its version, none after one that did not keep
// the connection, and at most one more (400, 413 or 431) for a request that
// cannot be read; a request without the exact Host or with an Origin is
// refused with 403 and an empty body; /json/version answers a JSON object
// whose webSocketDebuggerUrl is ours, whatever the host sent; an upgrade
// (101) answers a GET on a browser path while a session is current and the
// tunnel takes frames, and nothing HTTP follows it.
#include "support.hpp"

#include "http_serve.hpp"
#include "log.hpp"
#include "proxy.hpp"
#include "race.hpp"
#include "session.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/parser.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <vector>

namespace net = boost::asio;
namespace http = boost::beast::http;
using net::ip::tcp;
using namespace qor;
using namespace net::experimental::awaitable_operators;

namespace {

constexpr std::uint16_t kPort = 9222;
constexpr std::size_t kFrameCapacity = 16;
// Far longer than serving a few KiB takes, far shorter than any time limit
// of the endpoint: the endpoint must not wait for one to close.
constexpr auto kExchangeLimit = std::chrono::seconds(10);

// The next request of what the client sent, or none when no more requests
// can be read from it.
std::optional<http::request<http::string_body>> next_request(std::string_view& rest) {
  http::request_parser<http::string_body> parser;
  parser.header_limit(kCdpHeadLimit);
  parser.body_limit(kCdpBodyLimit);
  parser.eager(true);
  boost::system::error_code ec;
  while (!parser.is_done()) {
    if (rest.empty()) return std::nullopt;
    std::size_t n = parser.put(net::buffer(rest.data(), rest.size()), ec);
    rest.remove_prefix(n);
    if (ec == http::error::need_more) {
      if (n == 0) return std::nullopt;  // nothing more will come
      continue;
    }
    if (ec) return std::nullopt;
  }
  return parser.release();
}

bool allowed(const http::request<http::string_body>& req) {
  auto host = req.find(http::field::host);
  if (host == req.end() || req.find(http::field::origin) != req.end()) return false;
  return host->value() == "127.0.0.1:9222" || host->value() == "localhost:9222";
}

// Sends everything, then closes the sending side.
net::awaitable<void> send_all(tcp::socket& client, std::string_view bytes) {
  co_await net::async_write(client, net::buffer(bytes.data(), bytes.size()), use_tuple);
  boost::system::error_code ignored;
  client.shutdown(tcp::socket::shutdown_send, ignored);
}

// Reads until the endpoint closes the connection.
net::awaitable<void> read_all(tcp::socket& client, std::string& got) {
  char piece[4096];
  for (;;) {
    auto [ec, n] = co_await client.async_read_some(net::buffer(piece), use_tuple);
    got.append(piece, n);
    if (ec) co_return;
  }
}

// Takes the frames the endpoint sends the host, as a tunnel would.
net::awaitable<void> drain(Receiver<EncodedFrame>& frames) {
  while (co_await frames.recv()) {
  }
  co_await park();
}

void check_responses(std::uint8_t settings, std::string_view sent, std::string_view got) {
  std::vector<http::request<http::string_body>> requests;
  for (std::string_view rest = sent; auto req = next_request(rest);) requests.push_back(std::move(*req));

  std::size_t i = 0;
  for (; !got.empty(); ++i) {
    const bool have_request = i < requests.size();
    http::response_parser<http::string_body> parser;
    parser.eager(true);
    if (have_request && requests[i].method() == http::verb::head) parser.skip(true);
    boost::system::error_code ec;
    std::size_t n = parser.put(net::buffer(got.data(), got.size()), ec);
    fuzz::check(!ec && parser.is_done(), "a response that does not parse");
    got.remove_prefix(n);
    const auto& res = parser.get();
    const auto status = res.result();

    if (!have_request) {
      fuzz::check(status == http::status::bad_request || status == http::status::payload_too_large ||
                      status == http::status::request_header_fields_too_large,
                  "an answer to no request");
      fuzz::check(!res.keep_alive() && got.empty(), "more after a request that could not be read");
      break;
    }
    const auto& req = requests[i];
    fuzz::check(res.version() == (req.version() == 10 ? 10u : 11u), "an answer in another version");
    if (!allowed(req)) {
      fuzz::check(status == http::status::forbidden, "guard let a request through");
      fuzz::check(res.body().empty(), "403 with a body");
    }
    if (status == http::status::switching_protocols) {
      fuzz::check(req.method() == http::verb::get, "upgrade without GET");
      fuzz::check(req.target().starts_with("/devtools/browser/"), "upgrade on another path");
      fuzz::check((settings & 3) == 3, "upgrade without a session that takes frames");
      return;  // the connection belongs to the WebSocket now
    }
    if (status == http::status::ok && req.method() != http::verb::head) {
      auto doc = nlohmann::json::parse(res.body(), nullptr, false);
      fuzz::check(doc.is_object(), "/json/version is not a JSON object");
      fuzz::check(doc.value("webSocketDebuggerUrl", "") == "ws://127.0.0.1:9222/devtools/browser/qor",
                  "webSocketDebuggerUrl is not ours");
    }
    if (!req.keep_alive()) {
      fuzz::check(!res.keep_alive(), "keep-alive promised after Connection: close");
      fuzz::check(got.empty(), "an answer after the connection's last");
    }
  }
}

net::awaitable<void> serve(fuzz::Input in) {
  auto ex = co_await net::this_coro::executor;
  std::uint8_t settings = in.byte();
  auto version = fuzz::Input::text_of(in.sized());
  auto [slot_tx, slot_rx] = make_session_slot(ex);
  auto [frame_tx, frame_rx] = make_channel<EncodedFrame>(ex, kFrameCapacity);
  if (!(settings & 2)) frame_rx.close();
  if (settings & 1) slot_tx->replace(std::make_shared<PeerSession>(std::string(version), frame_tx));
  auto state = std::make_shared<const ProxyState>(ProxyState{slot_rx, kPort});
  HttpServer server = cdp_http_server(ex, state);

  // One loopback connection: the endpoint's end is served as if accepted.
  auto listener = bind_listener(ex, tcp::endpoint(net::ip::address_v4::loopback(), 0));
  tcp::socket client(ex);
  co_await client.async_connect(listener.local_endpoint(), net::use_awaitable);
  server.serve_socket(co_await listener.async_accept(net::use_awaitable));
  listener.close();

  std::string_view sent = fuzz::Input::text_of(in.rest());
  std::string got;
  auto exchange = [&]() -> net::awaitable<void> { co_await (send_all(client, sent) && read_all(client, got)); };
  auto ended = co_await race(exchange(), drain(frame_rx),
                             sleep_until(std::chrono::steady_clock::now() + kExchangeLimit));
  fuzz::check(ended.index() == 0, "the endpoint kept the connection open");
  server.stop();
  co_await server.all_closed();
  frame_rx.close();
  check_responses(settings, sent, got);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  log::install(log::parse_filter("off"), false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::run(serve(fuzz::Input(data, size)));
  return 0;
}
