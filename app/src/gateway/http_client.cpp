#include "gateway/http_client.hpp"

#include "error.hpp"
#include "race.hpp"
#include "sockets.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <unordered_map>
#include <vector>

namespace qor {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace detail {

struct PooledConnection {
  explicit PooledConnection(const net::any_io_executor& ex) : socket(ex) {}
  tcp::socket socket;
  beast::flat_buffer buffer;
  Clock::time_point idle_since;
};

struct HttpPool {
  HttpPool(net::any_io_executor ex_, HttpClientSettings s) : ex(std::move(ex_)), settings(s) {}
  const net::any_io_executor ex;
  const HttpClientSettings settings;
  std::unordered_map<std::string, std::vector<std::unique_ptr<PooledConnection>>> idle;

  // The most recently used idle connection to `key` that is fit for reuse.
  std::unique_ptr<PooledConnection> take(const std::string& key) {
    std::unique_ptr<PooledConnection> c;
    auto it = idle.find(key);
    if (it == idle.end()) return nullptr;
    auto& list = it->second;
    auto now = Clock::now();
    if (!list.empty()) {
      c = std::move(list.back());
      list.pop_back();
      // Idle too long: so is every older one before it.
      if (now - c->idle_since > settings.pool_idle) {
        c.reset();
        list.clear();
      }
    }
    if (c && !still_open(*c)) c.reset();
    return c;
  }

  // Keeps `c` for reuse. Connections idle too long are closed here, whatever
  // server they lead to: those to the server of a session that has ended
  // would otherwise stay open for good, as no request asks for them again.
  void put(const std::string& key, std::unique_ptr<PooledConnection> c) {
    auto now = Clock::now();
    c->idle_since = now;
    std::vector<std::unique_ptr<PooledConnection>> expired;
    for (auto it = idle.begin(); it != idle.end();) {
      auto& list = it->second;  // oldest first
      auto fresh = std::find_if(list.begin(), list.end(),
                                [&](const auto& p) { return now - p->idle_since <= settings.pool_idle; });
      std::move(list.begin(), fresh, std::back_inserter(expired));
      list.erase(list.begin(), fresh);
      it = list.empty() ? idle.erase(it) : std::next(it);
    }
    idle[key].push_back(std::move(c));
  }

  // An idle connection must have nothing to read: an end of stream means
  // the server has closed it, and bytes would belong to no request.
  static bool still_open(PooledConnection& c) { return platform::nothing_to_read(c.socket); }
};

}  // namespace detail

// ---------------------------------------------------------------------------

struct ResponseBody::State {
  std::weak_ptr<detail::HttpPool> pool;
  std::string key;
  std::unique_ptr<detail::PooledConnection> conn;
  std::unique_ptr<http::response_parser<http::buffer_body>> parser;
  bool reusable = false;  // the request went out whole and the server keeps the connection

  // At the end of the body: back to the pool, or closed.
  void finish() {
    if (!conn) return;
    auto p = pool.lock();
    // (The parser's keep-alive counts every Connection line of the head.)
    if (p && reusable && parser->keep_alive() && conn->buffer.size() == 0) p->put(key, std::move(conn));
    conn.reset();
  }
};

ResponseBody::ResponseBody(std::unique_ptr<State> s) : s_(std::move(s)) {}
ResponseBody::~ResponseBody() = default;

net::awaitable<std::size_t> ResponseBody::read_some(net::mutable_buffer buf) {
  auto& p = *s_->parser;
  while (s_->conn && !p.is_done()) {
    p.get().body().data = buf.data();
    p.get().body().size = buf.size();
    auto [ec, n] = co_await http::async_read_some(s_->conn->socket, s_->conn->buffer, p, use_tuple);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      s_->conn.reset();
      throw boost::system::system_error(ec);
    }
    std::size_t got = buf.size() - p.get().body().size;
    if (p.is_done()) s_->finish();
    if (got > 0) co_return got;
  }
  s_->finish();
  co_return 0;
}

bool ResponseBody::buffered() const { return s_->conn && s_->conn->buffer.size() > 0; }

bool ResponseBody::done() const { return !s_->conn; }

bool ResponseBody::complete() const {
  if (!s_->conn || s_->parser->is_done()) return true;
  // Only a body of known length can be seen whole before it is parsed.
  auto remaining = s_->parser->content_length_remaining();
  return remaining && s_->conn->buffer.size() >= *remaining;
}

// ---------------------------------------------------------------------------

HttpClient::HttpClient(const net::any_io_executor& ex, HttpClientSettings settings)
    : pool_(std::make_shared<detail::HttpPool>(ex, settings)) {}

HttpClient::~HttpClient() { close_idle(); }

void HttpClient::close_idle() {
  std::unordered_map<std::string, std::vector<std::unique_ptr<detail::PooledConnection>>> gone;
  gone.swap(pool_->idle);
}

std::size_t HttpClient::idle_connections() const {
  std::size_t n = 0;
  for (auto& [_, list] : pool_->idle) n += list.size();
  return n;
}

namespace {

net::awaitable<std::unique_ptr<detail::PooledConnection>> connect(const detail::HttpPool& pool,
                                                                  const std::string& host, std::uint16_t port) {
  auto c = std::make_unique<detail::PooledConnection>(pool.ex);
  // Reads take what the buffer has room for: room for a whole piece, not
  // the few hundred bytes a response head leaves.
  c->buffer.reserve(kBodyPiece);
  tcp::resolver resolver(pool.ex);
  const std::string service = std::to_string(port);
  auto [rec, endpoints] = co_await resolver.async_resolve(host, service, use_tuple);
  if (rec) throw Error(rec.message());
  auto [cec, at] = co_await net::async_connect(c->socket, endpoints, use_tuple);
  if (cec) throw Error(cec.message());
  boost::system::error_code ignored;
  // Small request and response messages: no Nagle delay.
  c->socket.set_option(tcp::no_delay(true), ignored);
  platform::enable_tcp_keepalive(c->socket, pool.settings.tcp_keepalive);
  co_return c;
}

// Writes the head and the body, piece by piece as the body's reader yields
// them; the first piece goes out together with the head.
net::awaitable<void> write_request(detail::PooledConnection& c, http::request_header<> head, RequestBody& body) {
  http::request<http::buffer_body> req(std::move(head));
  // The framing is ours: a length or coding in the given headers may not be
  // the body's (a client's Connection header can have taken its
  // Content-Length away), and a wrong one makes the rest of the body read as
  // the next request.
  req.erase(http::field::content_length);
  req.erase(http::field::transfer_encoding);
  if (body.framing == RequestBody::Framing::Chunked) req.chunked(true);
  if (body.framing == RequestBody::Framing::Sized) req.content_length(body.length);
  const bool has_body = body.framing == RequestBody::Framing::Chunked ||
                        (body.framing == RequestBody::Framing::Sized && body.length > 0);
  std::array<char, kBodyPiece> piece;
  auto next = [&](std::size_t n) {
    req.body().data = n ? piece.data() : nullptr;
    req.body().size = n;
    req.body().more = n > 0;
  };
  std::size_t first = 0;
  if (has_body) first = co_await body.read(net::buffer(piece));
  next(first);
  // A body that has come whole goes out with the head in one write.
  if (first > 0 && body.finished && body.finished()) req.body().more = false;
  http::request_serializer<http::buffer_body> sr(req);
  for (;;) {
    auto [ec, n] = co_await http::async_write(c.socket, sr, use_tuple);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) throw Error(ec.message()).context("send request");
    if (sr.is_done()) co_return;
    std::size_t n_read = co_await body.read(net::buffer(piece));
    next(n_read);
  }
}

}  // namespace

net::awaitable<UpstreamResponse> HttpClient::send(std::string host, std::uint16_t port,
                                                  http::request_header<> head, RequestBody body) {
  auto key = fmt::format("{}:{}", host, port);
  auto conn = pool_->take(key);
  if (!conn) {
    std::string context = fmt::format("connect to {}", key);
    conn = co_await with_context(std::move(context), connect(*pool_, host, port));
  }

  bool head_request = head.method() == http::verb::head;
  co_await write_request(*conn, std::move(head), body);

  auto state = std::make_unique<ResponseBody::State>();
  for (;;) {
    state->parser = std::make_unique<http::response_parser<http::buffer_body>>();
    state->parser->header_limit(kMcpHeadLimit);
    state->parser->body_limit(boost::none);
    if (head_request) state->parser->skip(true);
    auto [ec, n] = co_await http::async_read_header(conn->socket, conn->buffer, *state->parser, use_tuple);
    if (ec) throw Error(ec.message()).context("read response");
    // An informational answer: the final one follows on the same connection.
    auto status = state->parser->get().result_int();
    if (status >= 100 && status < 200 && status != 101) continue;
    break;
  }

  UpstreamResponse res;
  res.head = state->parser->get().base();
  res.has_body = !state->parser->is_done();
  state->pool = pool_;
  state->key = std::move(key);
  state->conn = std::move(conn);
  state->reusable = true;
  if (!res.has_body) state->finish();
  res.body = std::make_unique<ResponseBody>(std::move(state));
  co_return res;
}

}  // namespace qor
