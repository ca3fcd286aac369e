// The HTTP/1.1 server loop that the program's servers (the CDP endpoint and
// the gateway) share: the listener, the accept loop with its retry rules,
// one task per connection, and everything a connection goes through until
// its request is in and after its answer is out: the head under its
// deadline, the 400/413/431 answers to what cannot be read, the write (HEAD
// and keep-alive included) under a limit on a write that makes no progress,
// the cap on open connections, and the stop. Each server keeps only its
// handler: what it answers to a request whose head is in.
//
//     HttpServer server(ex, {.limits = limits, .head_limit = 16 * 1024, ...},
//                       [](HttpExchange& ex) -> awaitable<HttpAnswer> { ... });
//     co_await server.serve(listener);   // until cancelled
//     server.stop();                     // then
//     co_await server.all_closed();
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qor {

// How long an HTTP connection may take over its phases, and how many may be
// open at once, so that clients which are slow, idle, never read or are
// simply too many can neither hold a server's file descriptors nor keep
// other clients from being served. The defaults are the product's; tests
// shorten them.
struct HttpLimits {
  // A connection that has not begun a request within this time is closed,
  // whether fresh or kept alive after a reply. Longer than the time common
  // HTTP clients keep an unused connection, so that they close it first.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(15)};
  // Once a request has begun, its head (and for a server that reads whole
  // requests, its body) must have arrived within this time; otherwise the
  // connection is closed without an answer.
  std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};
  // A write of an answer that takes no byte for this long closes the
  // connection: a client that sends requests but never reads its answers
  // holds nothing for long. (An answer that streams may take as long as it
  // likes, as long as the client keeps reading.)
  std::chrono::milliseconds write_timeout{std::chrono::seconds(15)};
  // Open connections at most (those handed over, a WebSocket say, do not
  // count). At the cap, a client that waits in the listen queue makes room
  // by closing the connection that has been without a request in progress
  // the longest (idle between requests, or still sending its head), as
  // busy HTTP servers drop idle keep-alive connections; only when every
  // connection has a request in progress does it wait there for a place.
  std::size_t max_connections = 128;
};

// True when a Host header's value names this machine's loopback endpoint
// on `port` the way local clients write it: exactly "127.0.0.1:{port}" or
// "localhost:{port}" (case-sensitive, the port in decimal without leading
// zeros). A web page that reaches a local server through DNS rebinding
// sends its own site's name, so a local server answers only names like
// these.
bool loopback_host(std::string_view host, std::uint16_t port);

// "127.0.0.1:8090", "[::1]:8090".
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint);

// A listener on `at` (the address may be reused at once after a previous
// run); throws "bind {address:port}: {os error}" (an IPv6 address in
// brackets).
boost::asio::ip::tcp::acceptor bind_listener(const boost::asio::any_io_executor& ex,
                                             const boost::asio::ip::tcp::endpoint& at);

using HttpRequestParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

// One request, as its handler gets it.
struct HttpExchange {
  // The head is in. The body is in `body` when the server reads whole
  // requests; otherwise the handler reads it through the parser (from
  // `buffer`, then `stream`), without a time limit.
  HttpRequestParser& parser;
  std::string body;
  boost::beast::tcp_stream& stream;
  boost::beast::flat_buffer& buffer;
};

// A body that streams in from elsewhere (another server's answer) while it
// goes out.
class StreamedBody {
 public:
  virtual ~StreamedBody() = default;
  // The next piece, copied into `buf`; 0 at its end. Throws
  // boost::system::system_error when it breaks off (the answer then stops
  // short and the connection closes).
  virtual boost::asio::awaitable<std::size_t> read_some(boost::asio::mutable_buffer buf) = 0;
  // True when a read_some now need not wait (bytes have arrived already).
  virtual bool buffered() const = 0;
  // True once the whole body has been read.
  virtual bool done() const = 0;
  // True when the rest of the body has arrived already.
  virtual bool complete() const = 0;
};

// What a handler answers: a response with a body of the server's own, or a
// head with a body streamed from elsewhere, or the connection handed over
// (a WebSocket upgrade). The loop sets the version, keep-alive and the
// framing; for HEAD it writes the head alone.
struct HttpAnswer {
  boost::beast::http::response_header<> head;
  // A body of our own; its Content-Length is set by the loop.
  std::string body;
  // Or a body that streams through; `head` says how it is framed when it
  // has a Content-Length, else it goes out in chunks (HTTP/1.0: until the
  // connection's end).
  std::unique_ptr<StreamedBody> stream;
  bool stream_has_body = false;
  // The connection closes after this answer, whatever the request asked.
  bool close = false;
  // A streamed answer that the server's stop ends (the connection closes),
  // as an event stream that would otherwise last as long as the client
  // cares to listen.
  bool ends_at_stop = false;
  // Or the connection is handed over, with what was read past the request;
  // it then leaves the server's count and its limits.
  std::function<boost::asio::awaitable<void>(boost::beast::tcp_stream, boost::beast::flat_buffer)> take_over;
};

using HttpHandler = std::function<boost::asio::awaitable<HttpAnswer>(HttpExchange&)>;

// What tells one server from another.
struct HttpServerOptions {
  HttpLimits limits;
  // Room for a request's head; a longer one gets 431 and the connection
  // closes.
  std::uint32_t head_limit = 16 * 1024;
  // Set: the whole body is read (under the request deadline) before the
  // handler runs, and a longer one gets 413. None: the handler reads it.
  std::optional<std::uint64_t> body_limit;
  // The log target of the accept error ("accept error: {}").
  std::string_view log_target;
  // What a connection's task is called when it fails ("{what} failed: {}").
  std::string_view what = "HTTP connection";
};

// One HTTP/1.1 server (1.0 too). Everything of it runs on the one thread of
// the event loop. Connections outlive the object: each holds what it uses.
class HttpServer {
 public:
  HttpServer(const boost::asio::any_io_executor& ex, HttpServerOptions options, HttpHandler handler);
  // Stops the server (see stop).
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Accepts connections until cancelled (then throws operation_aborted),
  // each served in a task of its own with Nagle's delay off. A failure that
  // concerns only the connection being accepted is retried at once; any
  // other (out of descriptors, say) pauses accepting, at first briefly and
  // then longer while the failures go on, up to a second. A burst of such
  // failures is logged once, at its start, at ERROR as "accept error: {}".
  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::acceptor& listener);

  // Serves one connection that is already open, as if it had been accepted.
  void serve_socket(boost::asio::ip::tcp::socket socket);

  // Admits no more connections. Idle ones close at once; one that only
  // waits to write an answer of our own closes too, and an answer that ends
  // at stop ends; every other finishes its current request and closes.
  void stop();
  // Completes once stop has run and every connection has gone.
  boost::asio::awaitable<void> all_closed();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace qor
