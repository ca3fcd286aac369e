// The local CDP endpoint's request handling: bytes from any local process,
// read as the endpoint reads them (the same header and body limits) and
// answered by handle_request (the host guard and the routes), with a host
// version document from the peer for /json/version.
//
// Input: one byte of settings (bit 0: a session is current; bit 1: the
// tunnel still takes frames), the host's version document (2-byte length),
// then the request bytes, which may hold several requests on one connection.
// The endpoint's port is 9222.
//
// Checked: a request without the exact Host or with an Origin is refused
// with 403 and nothing else happens; /json/version answers a JSON object
// whose webSocketDebuggerUrl is ours, whatever the host sent; an accepted
// upgrade is a GET on a browser path with a stream registered on the current
// session; every response can be written.
#include "support.hpp"

#include "log.hpp"
#include "proxy.hpp"
#include "session.hpp"

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/write.hpp>
#include <nlohmann/json.hpp>

#include <sstream>

namespace net = boost::asio;
namespace http = boost::beast::http;
using namespace qor;

namespace {

// The endpoint's own limits on a request (app/src/proxy.cpp).
constexpr std::uint32_t kHeaderLimit = 16 * 1024;
constexpr std::uint64_t kBodyLimit = 64 * 1024;
constexpr std::uint16_t kPort = 9222;
constexpr std::size_t kMaxRequests = 16;

// The next request from `rest`, as the endpoint's reader would take it, or
// none when the connection would end there.
std::optional<HttpRequest> next_request(std::string_view& rest) {
  http::request_parser<http::string_body> parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(kBodyLimit);
  parser.eager(true);
  boost::system::error_code ec;
  while (!parser.is_done()) {
    if (rest.empty()) {
      // The connection ends here: only a body that runs to the end of the
      // connection makes a request of what came.
      if (!parser.is_header_done()) return std::nullopt;
      parser.put_eof(ec);
      if (ec || !parser.is_done()) return std::nullopt;
      break;
    }
    std::size_t n = parser.put(net::buffer(rest.data(), rest.size()), ec);
    rest.remove_prefix(n);
    if (ec == http::error::need_more) {
      if (n == 0) rest = {};  // nothing more will come
      continue;
    }
    if (ec) return std::nullopt;
  }
  return parser.release();
}

bool allowed(const HttpRequest& req) {
  auto host = req.find(http::field::host);
  if (host == req.end() || req.find(http::field::origin) != req.end()) return false;
  return host->value() == "127.0.0.1:9222" || host->value() == "localhost:9222";
}

net::awaitable<void> serve(fuzz::Input in) {
  auto ex = co_await net::this_coro::executor;
  std::uint8_t settings = in.byte();
  auto version = fuzz::Input::text_of(in.sized());
  auto [slot_tx, slot_rx] = make_session_slot(ex);
  auto [frame_tx, frame_rx] = make_channel<EncodedFrame>(ex, kMaxRequests + 1);
  if (!(settings & 2)) frame_rx.close();
  PeerSessionPtr session;
  if (settings & 1) {
    session = std::make_shared<PeerSession>(std::string(version), frame_tx);
    slot_tx->replace(session);
  }
  ProxyState state{slot_rx, kPort};

  std::string_view rest = fuzz::Input::text_of(in.rest());
  for (std::size_t i = 0; i < kMaxRequests; ++i) {
    auto req = next_request(rest);
    if (!req) break;
    Reply reply = co_await handle_request(state, *req);
    auto status = reply.response.result();
    if (!allowed(*req)) {
      fuzz::check(status == http::status::forbidden && !reply.upgrade, "guard let a request through");
      fuzz::check(reply.response.body().empty(), "403 with a body");
    }
    if (reply.upgrade) {
      fuzz::check(req->method() == http::verb::get, "upgrade without GET");
      fuzz::check(req->target().starts_with("/devtools/browser/"), "upgrade on another path");
      fuzz::check(reply.upgrade->session == session && session->has_stream(reply.upgrade->stream_id),
                  "upgrade without a registered stream");
      break;  // the connection belongs to the WebSocket now
    }
    if (status == http::status::ok) {
      auto doc = nlohmann::json::parse(reply.response.body(), nullptr, false);
      fuzz::check(doc.is_object(), "/json/version is not a JSON object");
      fuzz::check(doc.value("webSocketDebuggerUrl", "") == "ws://127.0.0.1:9222/devtools/browser/qor",
                  "webSocketDebuggerUrl is not ours");
    }
    std::ostringstream wire;
    wire << reply.response;
    fuzz::check(wire.str().starts_with("HTTP/1.1 "), "response cannot be written");
    if (!req->keep_alive()) break;
  }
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
