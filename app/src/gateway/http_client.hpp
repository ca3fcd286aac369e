// The gateway's HTTP/1.1 client: forwards requests to the sessions' MCP
// servers on 127.0.0.1 over a pool of persistent connections.
//
// Bodies stream in both directions: the request body is passed on piece by
// piece as the caller reads it, and the response body is handed out piece by
// piece as it arrives (an event stream reaches the caller event by event).
// There are no time limits and no redirects.
//
//     auto res = co_await client.send("127.0.0.1", port, head, body);
//     ... res.head: status and headers ...
//     while (auto n = co_await res.body->read_some(buf)) { ... }
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/message.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace qor {

// Room for the head of a message between an MCP client and its server, in
// either direction. Heads are passed on as they are, with whatever tokens
// and cookies the two ends put in them, so the room is generous; no limit
// applies to bodies.
inline constexpr std::uint32_t kMcpHeadLimit = 64 * 1024;
// One piece of a body streamed through, in either direction. MCP answers
// (a tool list is some 20 KiB) fit in one, so that each goes out in one
// write instead of reaching the client in parts.
inline constexpr std::size_t kBodyPiece = 64 * 1024;

struct HttpClientSettings {
  // A pooled connection that has been idle longer than this is never reused.
  std::chrono::milliseconds pool_idle{std::chrono::seconds(90)};
  // TCP keep-alive probes start after this long without traffic.
  std::chrono::seconds tcp_keepalive{90};
};

// Thrown by a RequestBody's reader when the client's body breaks off or does
// not parse: the client's fault, not the server's.
struct ClientBodyError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// What goes out after the request head.
struct RequestBody {
  // How the body is framed on the way out: set by the client from these
  // two, never from the headers it is given (a Content-Length or
  // Transfer-Encoding among them is dropped), so that what the server reads
  // as the body is what the caller hands over.
  enum class Framing {
    None,     // no body
    Sized,    // exactly `length` bytes (maybe none), sent with a Content-Length
    Chunked,  // length unknown: sent in chunks as it comes
  };
  Framing framing = Framing::None;
  std::uint64_t length = 0;  // Sized only
  // Reads the next piece into the buffer; 0 at the end. Unused for None.
  std::function<boost::asio::awaitable<std::size_t>(boost::asio::mutable_buffer)> read;
  // True once `read` has handed out the whole body (the end is then known
  // without another read). Optional.
  std::function<bool()> finished;
};

namespace detail {
struct HttpPool;
struct PooledConnection;
}  // namespace detail

// The rest of a response after its head. Reading it to the end gives its
// connection back to the pool (when the server keeps it open); dropping it
// before closes the connection.
class ResponseBody {
 public:
  struct State;
  explicit ResponseBody(std::unique_ptr<State> s);
  ~ResponseBody();
  ResponseBody(const ResponseBody&) = delete;
  ResponseBody& operator=(const ResponseBody&) = delete;

  // The next piece of the body, copied into `buf`; 0 at its end. Throws the
  // connection's error when it breaks off.
  boost::asio::awaitable<std::size_t> read_some(boost::asio::mutable_buffer buf);

  // True when bytes of the body have arrived already (with the head, say):
  // a read_some now need not wait for the server.
  bool buffered() const;
  // True once the whole body has been read (or the connection broke off).
  bool done() const;
  // True when the rest of the body has arrived already: reading it to the
  // end needs no wait for the server.
  bool complete() const;

 private:
  std::unique_ptr<State> s_;
};

struct UpstreamResponse {
  boost::beast::http::response_header<> head;
  // False when the response has no body at all (HEAD, 204, 304, ...).
  bool has_body = false;
  std::unique_ptr<ResponseBody> body;
};

class HttpClient {
 public:
  explicit HttpClient(const boost::asio::any_io_executor& ex, HttpClientSettings settings = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends `head` (its target in origin form, "/path?query") and `body` to
  // host:port, on a pooled connection when one is fit for reuse, and waits
  // for the final response head (informational 1xx answers are skipped).
  // Throws Error on any failure before that head.
  boost::asio::awaitable<UpstreamResponse> send(std::string host, std::uint16_t port,
                                                boost::beast::http::request_header<> head, RequestBody body);

  // Closes every pooled connection that is not in use.
  void close_idle();
  // Pooled connections that are not in use (tests).
  std::size_t idle_connections() const;

 private:
  std::shared_ptr<detail::HttpPool> pool_;
};

}  // namespace qor
