#include "http_serve.hpp"

#include "error.hpp"
#include "log.hpp"
#include "panic.hpp"
#include "race.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/intrusive/list.hpp>
#include <fmt/format.h>

#include <array>
#include <unordered_map>
#include <vector>

namespace qor {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using net::ip::tcp;

namespace {

// The pauses after failed accepts: the first, and the longest.
constexpr auto kFirstAcceptPause = std::chrono::milliseconds(50);
constexpr auto kLongestAcceptPause = std::chrono::seconds(1);
// What a client may send ahead while its answer streams. A client that
// sends more has stopped waiting for the answer (or never did): its
// connection closes, so that its end is never missed for want of reading.
constexpr std::size_t kReadAheadLimit = 64 * 1024;
// One piece of a streamed body on its way out. Answers of some 20 KiB (an
// MCP tool list) fit in one, so that each goes out in one write instead of
// reaching the client in parts.
constexpr std::size_t kAnswerPiece = 64 * 1024;
// One piece of a request body that the loop reads whole.
constexpr std::size_t kRequestPiece = 4096;

// Where a connection is.
enum class Phase {
  Idle,        // waiting for a request to begin
  Head,        // a request has begun: its head (and whole body) coming in
  Busy,        // the handler works, or the answer streams
  WritingOwn,  // writing an answer of our own
  HandedOver,  // no longer ours
};

using EvictableHook = boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>>;

// One open connection. Used on the event loop's thread only.
struct Conn : EvictableHook, std::enable_shared_from_this<Conn> {
  explicit Conn(tcp::socket s)
      : stream(std::move(s)), stopped(stream.get_executor(), net::steady_timer::time_point::max()) {}
  beast::tcp_stream stream;
  Phase phase = Phase::Idle;
  bool closing = false;  // the server stops: close after the current request
  bool evicted = false;  // closed to make room for another
  // Never expires; cancelled when the server stops: ends an answer that
  // ends at stop.
  net::steady_timer stopped;
};

// Those without a request in progress, longest so first.
using Evictable = boost::intrusive::list<Conn, boost::intrusive::constant_time_size<false>>;

// The status for a request that could not be read, or none when the
// connection just ended (or timed out) and gets no answer.
std::optional<http::status> unreadable_status(const boost::system::error_code& ec) {
  if (ec.category() != http::make_error_code(http::error::end_of_stream).category()) return std::nullopt;
  if (ec == http::error::end_of_stream || ec == http::error::partial_message) return std::nullopt;
  if (ec == http::error::body_limit) return http::status::payload_too_large;
  if (ec == http::error::header_limit) return http::status::request_header_fields_too_large;
  return http::status::bad_request;
}

// The rest of the body, into `body` (the parser's limit applies).
net::awaitable<boost::system::error_code> read_whole_body(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                                          HttpRequestParser& parser, std::string& body) {
  std::array<char, kRequestPiece> piece;
  while (!parser.is_done()) {
    parser.get().body().data = piece.data();
    parser.get().body().size = piece.size();
    auto [ec, n] = co_await http::async_read_some(stream, buffer, parser, use_tuple);
    body.append(piece.data(), piece.size() - parser.get().body().size);
    if (ec && ec != http::error::need_buffer) co_return ec;
  }
  co_return boost::system::error_code{};
}

// Waits until the client closes its end (or fails), keeping what it sends
// meanwhile for the next request; ends as well once it has sent
// kReadAheadLimit ahead.
net::awaitable<void> watch_client(tcp::socket& socket, beast::flat_buffer& buffer) {
  while (buffer.size() < kReadAheadLimit) {
    auto [ec, n] = co_await socket.async_read_some(buffer.prepare(4096), use_tuple);
    if (ec) co_return;
    buffer.commit(n);
  }
}

// Completes once the server stops.
net::awaitable<void> until_stopped(Conn& c) {
  if (c.closing) co_return;
  co_await park(c.stopped);
}

}  // namespace

// ---------------------------------------------------------------------------

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  Impl(const net::any_io_executor& ex, HttpServerOptions options_, HttpHandler handler_)
      : options(std::move(options_)),
        handler(std::move(handler_)),
        cap(std::max<std::size_t>(options.limits.max_connections, 1)),
        all_closed(ex, 0),
        room(ex, 1) {}
  ~Impl() { evictable.clear(); }

  const HttpServerOptions options;
  const HttpHandler handler;
  const std::size_t cap;
  bool stopping = false;
  // Every counted connection (weak: a connection lives as long as its task).
  std::unordered_map<const Conn*, std::weak_ptr<Conn>> live;
  Evictable evictable;
  net::experimental::channel<void(boost::system::error_code)> all_closed;
  // Holds a token once a place has come free or a connection has become
  // one that may be closed to make room.
  net::experimental::channel<void(boost::system::error_code)> room;

  void set_phase(Conn& c, Phase p) {
    c.phase = p;
    bool may_close = p == Phase::Idle || p == Phase::Head;
    if (p == Phase::Idle && c.is_linked()) c.unlink();
    if (may_close && !c.is_linked() && !c.evicted && live.contains(&c)) {
      evictable.push_back(c);
      if (live.size() >= cap) room.try_send(boost::system::error_code{});
    } else if (!may_close) {
      c.unlink();
    }
  }

  // The connection leaves the count (it closed, or was handed over).
  void remove(Conn& c) {
    c.unlink();
    bool was_counted = live.erase(&c) > 0;
    if (stopping && live.empty()) all_closed.close();
    if (was_counted) room.try_send(boost::system::error_code{});
  }

  // Closes the connection that has been without a request in progress the
  // longest; false when every one has a request in progress.
  bool evict_oldest() {
    if (evictable.empty()) return false;
    Conn& c = evictable.front();
    c.unlink();
    c.evicted = true;
    live.erase(&c);
    // Its task sees its read fail and ends; the descriptor is free now.
    c.stream.close();
    return true;
  }

  // Returns once another connection may be taken: at once below the cap;
  // at the cap, once a client waits and room has been made for it.
  net::awaitable<void> make_room(tcp::acceptor& listener) {
    if (live.size() < cap) co_return;
    auto [ec] = co_await listener.async_wait(tcp::acceptor::wait_read, use_tuple);
    throw_if_cancelled(ec);
    while (live.size() >= cap) {
      if (evict_oldest()) continue;
      auto [rec] = co_await room.async_receive(use_tuple);
      if (rec) throw boost::system::system_error(net::error::operation_aborted);
    }
  }

  void stop() {
    if (stopping) return;
    stopping = true;
    std::vector<std::shared_ptr<Conn>> open;
    for (auto& [_, w] : live)
      if (auto c = w.lock()) open.push_back(std::move(c));
    if (live.empty()) all_closed.close();
    for (auto& c : open) net::post(c->stream.get_executor(), [c] { stop_connection(*c); });
  }

  // Idle connections are closed for reading at once, and a write of an
  // answer of our own that waits for the client is cancelled; any other
  // finishes its request first.
  static void stop_connection(Conn& c) {
    c.closing = true;
    c.stopped.cancel();
    boost::system::error_code ignored;
    if (c.phase == Phase::Idle) c.stream.socket().shutdown(tcp::socket::shutdown_receive, ignored);
    if (c.phase == Phase::WritingOwn) c.stream.socket().cancel(ignored);
  }

  void serve_socket(tcp::socket socket);
  static net::awaitable<void> serve_connection(std::shared_ptr<Impl> self, std::shared_ptr<Conn> c);
  template <class Body>
  net::awaitable<boost::system::error_code> write_message(Conn& c, http::response_serializer<Body>& sr,
                                                          bool head_only, bool own);
  net::awaitable<bool> stream_out(Conn& c, http::response<http::buffer_body>& res, StreamedBody& upstream,
                                  bool has_body);
  net::awaitable<bool> write_answer(Conn& c, beast::flat_buffer& buffer, bool head_only, unsigned version,
                                    HttpAnswer answer, bool keep);
};

// Writes with `sr` until the head (`head_only`) or the whole message is out,
// or the body needs its next piece (need_buffer). Each write that takes no
// byte within the write limit closes the connection. Once the server stops,
// an answer of our own goes out only as far as the socket takes it at once.
template <class Body>
net::awaitable<boost::system::error_code> HttpServer::Impl::write_message(Conn& c,
                                                                          http::response_serializer<Body>& sr,
                                                                          bool head_only, bool own) {
  if (head_only) sr.split(true);
  boost::system::error_code ec;
  while (!ec && !(head_only ? sr.is_header_done() : sr.is_done())) {
    if (own && c.closing) {
      // Runs after the write's first try, before anything waits for it.
      net::post(c.stream.get_executor(), [self = c.shared_from_this()] {
        boost::system::error_code ignored;
        self->stream.socket().cancel(ignored);
      });
    }
    c.stream.expires_after(options.limits.write_timeout);
    std::tie(ec, std::ignore) = co_await http::async_write_some(c.stream, sr, use_tuple);
  }
  c.stream.expires_never();
  co_return ec;
}

// Writes the head and then the body piece by piece as it arrives. False
// when the answer could not be completed.
net::awaitable<bool> HttpServer::Impl::stream_out(Conn& c, http::response<http::buffer_body>& res,
                                                  StreamedBody& upstream, bool has_body) {
  std::array<char, kAnswerPiece> piece;
  // The next piece into the body; false when the other end broke off (the
  // body then stops short).
  auto next_piece = [&]() -> net::awaitable<bool> {
    std::size_t got = 0;
    try {
      got = co_await upstream.read_some(net::buffer(piece));
    } catch (const boost::system::system_error&) {
      co_return false;
    }
    res.body().data = got ? piece.data() : nullptr;
    res.body().size = got;
    res.body().more = got > 0 && !upstream.done();
    co_return true;
  };
  res.body().data = nullptr;
  res.body().size = 0;
  res.body().more = has_body;
  http::response_serializer<http::buffer_body> sr(res);
  if (has_body && upstream.buffered()) {
    // The body came with the head: both go out in one write.
    if (!co_await next_piece()) co_return false;
  } else {
    // The head goes out at once: an event stream may send nothing for a
    // long time, and a client waits for the head before it reads any event.
    if (co_await write_message(c, sr, true, false)) co_return false;
  }
  for (;;) {
    auto ec = co_await write_message(c, sr, false, false);
    if (ec && ec != http::error::need_buffer) co_return false;
    if (sr.is_done()) co_return true;
    if (!co_await next_piece()) co_return false;
  }
}

// Writes `answer`. False when the connection must close.
net::awaitable<bool> HttpServer::Impl::write_answer(Conn& c, beast::flat_buffer& buffer, bool head_only,
                                                    unsigned version, HttpAnswer answer, bool keep) {
  version = version == 10 ? 10 : 11;
  if (!answer.stream) {
    http::response<http::string_body> res(std::move(answer.head), std::move(answer.body));
    res.version(version);
    res.keep_alive(keep);
    res.prepare_payload();
    http::response_serializer<http::string_body> sr(res);
    set_phase(c, Phase::WritingOwn);
    auto ec = co_await write_message(c, sr, head_only, true);
    set_phase(c, Phase::Busy);
    co_return keep && !ec;
  }

  http::response<http::buffer_body> res(std::move(answer.head));
  res.version(version);
  bool has_body = answer.stream_has_body && !head_only;
  if (has_body && res.find(http::field::content_length) == res.end()) {
    // Length unknown: chunks for HTTP/1.1, the connection's end for 1.0.
    if (version == 11) res.chunked(true);
    else keep = false;
  }
  res.keep_alive(keep);
  if (head_only) {
    http::response_serializer<http::buffer_body> sr(res);
    auto ec = co_await write_message(c, sr, true, false);
    co_return keep && !ec;
  }
  // A client that goes away ends the stream (and the other end's
  // connection) instead of leaving it open until the next piece. An answer
  // that ends at stop ends then: the connection closes.
  auto& upstream = *answer.stream;
  if (answer.ends_at_stop) {
    auto done = co_await race(stream_out(c, res, upstream, has_body), watch_client(c.stream.socket(), buffer),
                              until_stopped(c));
    co_return keep && done.index() == 0 && std::get<0>(done);
  }
  // A body that has arrived whole needs no watch: nothing waits on the
  // other end, and a client that has gone fails the write.
  if (!has_body || upstream.complete()) co_return keep && co_await stream_out(c, res, upstream, has_body);
  auto done = co_await race(stream_out(c, res, upstream, has_body), watch_client(c.stream.socket(), buffer));
  co_return keep && done.index() == 0 && std::get<0>(done);
}

net::awaitable<void> HttpServer::Impl::serve_connection(std::shared_ptr<Impl> self, std::shared_ptr<Conn> c) {
  // However the task ends, the connection leaves the count.
  struct Leave {
    Impl& server;
    Conn& c;
    ~Leave() { server.remove(c); }
  } leave{*self, *c};
  Impl& s = *self;
  const HttpServerOptions& options = s.options;
  const HttpLimits& limits = options.limits;

  beast::flat_buffer buffer;
  while (!c->closing) {
    if (buffer.size() == 0) {
      // Wait, within the idle limit, for the next request to begin.
      s.set_phase(*c, Phase::Idle);
      c->stream.expires_after(limits.idle_timeout);
      auto [ec, n] = co_await c->stream.async_read_some(buffer.prepare(4096), use_tuple);
      buffer.commit(n);
      if (ec || c->evicted) break;
    }
    s.set_phase(*c, Phase::Head);
    HttpRequestParser parser;
    parser.header_limit(options.head_limit);
    if (options.body_limit) parser.body_limit(*options.body_limit);
    else parser.body_limit(boost::none);
    // The request has begun: its head within the time limit. A client that
    // runs out of time is cut off without an answer.
    c->stream.expires_after(limits.request_timeout);
    auto [ec, n] = co_await http::async_read_header(c->stream, buffer, parser, use_tuple);
    if (c->evicted) break;
    // From here on the request is in progress: the connection is no longer
    // one that may be closed to make room.
    s.set_phase(*c, Phase::Busy);
    std::string body;
    if (!ec && options.body_limit) ec = co_await read_whole_body(c->stream, buffer, parser, body);
    c->stream.expires_never();
    if (ec) {
      // A request we cannot read: say so and hang up.
      if (auto status = unreadable_status(ec)) {
        HttpAnswer refusal;
        refusal.head.result(*status);
        co_await s.write_answer(*c, buffer, false, 11, std::move(refusal), false);
      }
      break;
    }

    const bool head_only = parser.get().method() == http::verb::head;
    const unsigned version = parser.get().version();
    HttpExchange exchange{parser, std::move(body), c->stream, buffer};
    HttpAnswer answer = co_await s.handler(exchange);
    if (answer.take_over) {
      // No longer an HTTP connection: it takes no place and keeps no limit.
      s.set_phase(*c, Phase::HandedOver);
      s.remove(*c);
      c->stream.expires_never();
      co_await answer.take_over(std::move(c->stream), std::move(buffer));
      co_return;
    }
    // A body left unread cannot be skipped reliably: the connection ends.
    // (The parser's keep-alive counts every Connection line of the head.)
    bool keep = parser.keep_alive() && !c->closing && parser.is_done() && !answer.close;
    if (!co_await s.write_answer(*c, buffer, head_only, version, std::move(answer), keep)) break;
  }
  c->stream.expires_never();
  boost::system::error_code ignored;
  c->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  c->stream.socket().close(ignored);
}

void HttpServer::Impl::serve_socket(tcp::socket socket) {
  if (stopping) return;
  auto c = std::make_shared<Conn>(std::move(socket));
  // Counted from now on, before its task has even started, so that the
  // accept loop sees the place taken.
  live.emplace(c.get(), c);
  set_phase(*c, Phase::Idle);
  auto ex = c->stream.get_executor();
  net::co_spawn(ex, serve_connection(shared_from_this(), std::move(c)),
                [self = shared_from_this()](std::exception_ptr ep) {
                  if (!ep) return;
                  try {
                    std::rethrow_exception(ep);
                  } catch (const std::exception& e) {
                    panic(std::string(self->options.what) + " failed: " + e.what());
                  }
                });
}

// ---------------------------------------------------------------------------

HttpServer::HttpServer(const net::any_io_executor& ex, HttpServerOptions options, HttpHandler handler)
    : impl_(std::make_shared<Impl>(ex, std::move(options), std::move(handler))) {}

HttpServer::~HttpServer() { impl_->stop(); }

void HttpServer::serve_socket(tcp::socket socket) { impl_->serve_socket(std::move(socket)); }

void HttpServer::stop() { impl_->stop(); }

net::awaitable<void> HttpServer::all_closed() {
  auto impl = impl_;
  co_await impl->all_closed.async_receive(use_tuple);
}

net::awaitable<void> HttpServer::serve(tcp::acceptor& listener) {
  auto impl = impl_;
  // The pause before the next try; zero outside a burst of failures.
  std::chrono::milliseconds next_pause{0};
  for (;;) {
    co_await impl->make_room(listener);
    auto [ec, socket] = co_await listener.async_accept(use_tuple);
    if (!ec) {
      // Small request and response messages: no Nagle delay.
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      next_pause = {};
      impl->serve_socket(std::move(socket));
      continue;
    }
    throw_if_cancelled(ec);
    // Failures of the one connection being accepted: take the next one.
    if (ec == net::error::connection_refused || ec == net::error::connection_reset ||
        ec == net::error::connection_aborted)
      continue;
    if (next_pause.count() == 0) {
      log::error(impl->options.log_target, "accept error: {}", ec.message());
      next_pause = kFirstAcceptPause;
    } else {
      next_pause = std::min<std::chrono::milliseconds>(next_pause * 2, kLongestAcceptPause);
    }
    co_await sleep_for(next_pause);
  }
}

// ---------------------------------------------------------------------------

bool loopback_host(std::string_view host, std::uint16_t port) {
  return host == fmt::format("127.0.0.1:{}", port) || host == fmt::format("localhost:{}", port);
}

std::string endpoint_text(const tcp::endpoint& endpoint) {
  auto address = endpoint.address();
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

tcp::acceptor bind_listener(const net::any_io_executor& ex, const tcp::endpoint& at) {
  tcp::acceptor listener(ex);
  boost::system::error_code ec;
  listener.open(at.protocol(), ec);
  if (!ec) listener.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) listener.bind(at, ec);
  if (!ec) listener.listen(net::socket_base::max_listen_connections, ec);
  if (ec) throw Error(ec.message()).context(fmt::format("bind {}", endpoint_text(at)));
  return listener;
}

}  // namespace qor
