/*
 * Opens a WebSocket connection to the relay in steps: resolve and connect over TCP, optionally
 * tunnel through an HTTP CONNECT proxy, add TLS for "wss", then run the upgrade handshake and hand
 * the socket to a relay stream. connect_relay races these steps against a deadline. Both sides
 * share an Attempt that points at the socket in use, so the deadline can close it under whatever
 * step is pending. The TLS client context is built once from PEM trust anchors and reused by every
 * "wss" connection. connect_status and relay_refused turn proxy and handshake replies into errors.
 */
#include "relay_connect.hpp"

#include "base64.hpp"
#include "log.hpp"
#include "panic.hpp"
#include "race.hpp"
#include "utf8.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace qor {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace {
}  // namespace

namespace {

// Resolves `host` and connects `sock` to the first address that answers.
net::awaitable<void> tcp_connect(tcp::socket& sock, std::string_view host, std::uint16_t port) {
  std::string name(host);
  // A bracketed IPv6 literal such as "[::1]" is resolved as "::1".
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  tcp::resolver resolver(co_await net::this_coro::executor);
  // Resolve and connect failures come back as values and are rethrown as Error.
  auto [rec, results] = co_await resolver.async_resolve(name, std::to_string(port), use_tuple);
  if (rec) throw Error::from(rec);
  auto [cec, ep] = co_await net::async_connect(sock, results, use_tuple);
  if (cec) throw Error::from(cec);
}

// The target appears twice, in the request line and the Host header: host "h" and port 443 give
// "CONNECT h:443 HTTP/1.1" and "Host: h:443". Basic credentials are added only when the proxy URL
// has a user, percent-decoded and joined as "user:password"; an empty password still yields
// "user:".
std::string connect_request(std::string_view host, std::uint16_t port, const Url& proxy) {
  std::string req = fmt::format("CONNECT {}:{} HTTP/1.1\r\nHost: {}:{}\r\n", host, port, host, port);
  if (!proxy.encoded_user().empty()) {
    std::string credentials = percent_decode(proxy.encoded_user()) + ":" + percent_decode(proxy.encoded_password());
    req += fmt::format("Proxy-Authorization: Basic {}\r\n", base64_encode(credentials));
  }
  req += "\r\n";
  return req;
}

// Upper bound on the proxy's reply head in bytes, blank line included.
constexpr std::size_t kConnectHeadLimit = 16384;

// Reads the proxy's reply head one byte at a time, so that nothing after it
// is taken from the connection.
net::awaitable<std::string> read_connect_head(tcp::socket& sock) {
  std::string head;
  head.reserve(256);
  for (;;) {
    char byte = 0;
    auto [ec, n] = co_await sock.async_read_some(net::buffer(&byte, 1), use_tuple);
    // A read error and an orderly close (n == 0) end in the same error.
    if (ec || n == 0) throw Error("connection closed during response");
    head += byte;
    // The end check runs after every byte, so reading stops exactly after the blank line.
    if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) co_return head;
    // The end is checked before the size, so a head of kConnectHeadLimit + 1 bytes that ends in
    // the blank line is still accepted.
    if (head.size() > kConnectHeadLimit) throw Error("response header too large");
  }
}

// Which socket the connection attempt is using, so that a deadline can close
// it under whatever operation is pending.
struct Attempt {
  // Null until the TCP socket exists and again once the handshake is done; attempt_deadline closes
  // it only while it is set.
  tcp::socket* socket = nullptr;
};

template <class WS>
net::awaitable<void> websocket_handshake(WS& ws, const std::string& host_header, const std::string& target) {
  // Set before the handshake so that the upgrade request already carries the Host header and field
  // order the options define.
  detail::set_relay_socket_options(ws);
  websocket::response_type res;
  auto [ec] = co_await ws.async_handshake(res, host_header, target, use_tuple);
  // Only a declined upgrade has a status worth reporting. Other errors pass 0, so relay_refused
  // falls back to the error code.
  if (ec) throw relay_refused(ec, ec == websocket::error::upgrade_declined ? res.result_int() : 0);
}

net::awaitable<RelayStream> connect_steps(const Url& url, const std::optional<Url>& proxy, Attempt& attempt) {
  // Target, settled before the proxy is looked at.
  if (!url.has_authority() || url.encoded_host().empty()) throw Error("URL has no host");
  std::string host(url.encoded_host());
  std::string_view scheme = url.scheme();
  std::uint16_t port = 0;
  // An explicit port wins; otherwise "ws" gets 80 and "wss" 443. Any other scheme fails here
  // without a port; with one, it connects first and fails at the scheme check further down.
  if (url.has_port() && !url.port().empty()) {
    port = url.port_number();
  } else if (scheme == "ws") {
    port = 80;
  } else if (scheme == "wss") {
    port = 443;
  } else {
    throw Error("URL has no port");
  }

  tcp::socket sock(co_await net::this_coro::executor);
  // Published before the first wait, so the deadline can also cut short a pending resolve or
  // connect.
  attempt.socket = &sock;
  if (!proxy) {
    co_await with_context(fmt::format("connect {}:{}", host, port), tcp_connect(sock, host, port));
  } else {
    if (!proxy->has_authority() || proxy->encoded_host().empty()) throw Error("proxy URL has no host");
    std::string proxy_host(proxy->encoded_host());
    // The proxy defaults to port 80 whatever its scheme.
    std::uint16_t proxy_port = proxy->has_port() && !proxy->port().empty() ? proxy->port_number() : 80;
    co_await with_context(fmt::format("connect proxy {}:{}", proxy_host, proxy_port),
                          tcp_connect(sock, proxy_host, proxy_port));
    std::string request = connect_request(host, port, *proxy);
    auto [wec, written] = co_await net::async_write(sock, net::buffer(request), use_tuple);
    if (wec) throw Error::from(wec);
    std::string head = co_await with_context("proxy CONNECT", read_connect_head(sock));
    // Only the status code of the head is used; its headers are ignored. 407 gets its own message
    // because the only credentials ever offered are Basic ones from the URL.
    std::uint16_t status = connect_status(lossy_utf8(head));
    if (status == 407) throw Error("proxy requires unsupported auth");
    if (status != 200) throw Error(fmt::format("proxy CONNECT failed with HTTP {}", status));
  }

  boost::system::error_code nec;
  // Nagle's delay is turned off; a failure to set it ends the attempt.
  sock.set_option(tcp::no_delay(true), nec);
  if (nec) throw Error::from(nec);

  auto config = tls_client_config();

  std::string host_header = host + (url.has_port() ? fmt::format(":{}", url.port()) : std::string());
  // An empty path becomes "/", and the query is appended still encoded.
  std::string target(url.encoded_path().empty() ? "/" : url.encoded_path());
  if (url.has_query()) target += fmt::format("?{}", url.encoded_query());

  if (scheme == "ws") {
    detail::PlainRelaySocket ws(std::move(sock));
    // The socket has moved into the WebSocket stream, so the pointer now follows that stream's
    // lowest layer.
    attempt.socket = &beast::get_lowest_layer(ws);
    co_await websocket_handshake(ws, host_header, target);
    // Cleared before the stream moves into the relay stream and out of this frame.
    attempt.socket = nullptr;
    co_return detail::start_relay_stream(std::move(ws));
  }
  if (scheme != "wss") throw Error("URL scheme not supported");

  detail::TlsRelaySocket ws(std::move(sock), *config);
  attempt.socket = &beast::get_lowest_layer(ws);
  // Peer checks are set on this connection's own SSL object before the handshake. The context's
  // verify_peer then rejects a certificate that does not match them.
  SSL* ssl_handle = ws.next_layer().native_handle();
  std::string name = url.host_address();
  bool ip = url.host_type() == boost::urls::host_type::ipv4 || url.host_type() == boost::urls::host_type::ipv6;
  if (ip) {
    // An address is checked against the certificate's IP entries and not
    // sent as a server name.
    if (!X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_handle), name.c_str()))
      throw Error(fmt::format("invalid IP address {}", name));
  } else {
    // A wildcard must stand for a whole label: "*.example.com" can match "a.example.com", but a
    // partial wildcard such as "a*.example.com" matches nothing.
    SSL_set_hostflags(ssl_handle, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // The name is both sent as SNI and set as the name the certificate must carry.
    if (!SSL_set_tlsext_host_name(ssl_handle, name.c_str()) || !SSL_set1_host(ssl_handle, name.c_str()))
      throw Error(fmt::format("invalid DNS name {}", name));
  }
  auto [tec] = co_await ws.next_layer().async_handshake(ssl::stream_base::client, use_tuple);
  // Status 0 makes relay_refused report the TLS error itself.
  if (tec) throw relay_refused(tec, 0);
  co_await websocket_handshake(ws, host_header, target);
  attempt.socket = nullptr;
  // The shared context goes with the stream, which keeps it alive while the TLS session uses it.
  co_return detail::start_relay_stream(std::move(ws), std::move(config));
}

// Fails with the deadline's error once `limit` has passed, closing the
// attempt's socket so that the pending step ends too.
net::awaitable<void> attempt_deadline(std::chrono::steady_clock::duration limit, Attempt& attempt) {
  // When connect_steps ends first, this sleep is cancelled and throws operation_aborted, so the
  // socket is not touched.
  co_await sleep_for(limit);
  if (attempt.socket) {
    boost::system::error_code ignored;
    // Closing makes the pending read, write or handshake complete with an error, so connect_steps
    // ends instead of waiting on a silent peer.
    attempt.socket->close(ignored);
  }
  // {:g} drops trailing zeros: 30 s gives "timed out after 30s", and 1.5 s gives "1.5s".
  throw Error(fmt::format("timed out after {:g}s", std::chrono::duration<double>(limit).count()));
}

}  // namespace

net::awaitable<RelayStream> connect_relay(const Url& url, const std::optional<Url>& proxy,
                                          std::chrono::steady_clock::duration deadline) {
  // Lives in this frame, which outlasts both sides, because race waits for the loser to finish
  // before it returns.
  Attempt attempt;
  auto got = co_await race(connect_steps(url, proxy, attempt), attempt_deadline(deadline, attempt));
  // The deadline side only ever ends by throwing, so a value at index 1 means a broken invariant.
  if (got.index() != 0) panic("relay connection deadline ended without an error");
  co_return std::move(std::get<0>(got));
}

// Uses the second whitespace-separated token of the head: "HTTP/1.1 200 Connection established"
// gives 200. A leading '+' is dropped. An empty code, any other non-digit, or a value above 65535
// is malformed.
std::uint16_t connect_status(std::string_view head) {
  auto pieces = split_white_space(head);
  if (pieces.size() < 2) throw Error("malformed HTTP response");
  std::string_view code = pieces[1];
  if (!code.empty() && code.front() == '+') code.remove_prefix(1);
  if (code.empty()) throw Error("malformed HTTP response");
  std::uint32_t value = 0;
  for (char c : code) {
    if (c < '0' || c > '9') throw Error("malformed HTTP response");
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so a long run of digits fails before the sum can overflow.
    if (value > 65535) throw Error("malformed HTTP response");
  }
  return static_cast<std::uint16_t>(value);
}

namespace {

// The standard reason phrase of an HTTP status code, or nothing. Beast knows
// the registered codes; the messages have always shown these few otherwise.
std::optional<std::string_view> reason_phrase(unsigned status) {
  // Some codes are settled before Beast's table: 203 and 418 get fixed phrases, while 444, 499 and
  // 599 get none, which shows as "<unknown status code>".
  switch (status) {
    case 203: return "Non Authoritative Information";
    case 418: return "I'm a teapot";
    // Codes of particular servers (nginx, proxies), not standard ones.
    case 444: case 499: case 599: return std::nullopt;
    default: break;
  }
  const http::status known = http::int_to_status(status);
  if (known == http::status::unknown) return std::nullopt;
  const auto phrase = http::obsolete_reason(known);
  return std::string_view(phrase.data(), phrase.size());
}

}  // namespace

Error relay_refused(const boost::system::error_code& ec, unsigned status) {
  // A declined upgrade with status 404, for example, reads "relay refused connection: HTTP 404 Not
  // Found".
  if (ec == websocket::error::upgrade_declined && status != 0) {
    return Error(fmt::format("relay refused connection: HTTP {} {}", status,
                             reason_phrase(status).value_or("<unknown status code>")));
  }
  return Error::from(ec);
}

// ---------------------------------------------------------------------------
// TLS client configuration

namespace {

// Each certificate is freed with X509_free by its owner. Load problems are collected as text, to
// be logged as warnings rather than thrown.
struct NativeCerts {
  std::vector<std::unique_ptr<X509, decltype(&X509_free)>> certs;
  std::vector<std::string> errors;
};

// Every PEM certificate in the file; blocks that do not parse are skipped.
void load_pem_file(const std::string& path, NativeCerts& out) {
  std::ifstream in(path, std::ios::binary);
  std::string text;
  if (in) text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  // A stream that failed before reaching end of file counts as unreadable, and nothing from it is
  // parsed.
  if (!in && !in.eof()) {
    out.errors.push_back(fmt::format("could not load PEM file \"{}\": {}", path, std::strerror(errno)));
    return;
  }
  static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  std::size_t pos = 0;
  // Each BEGIN to END block is parsed on its own, and text between blocks is ignored. A BEGIN
  // without a matching END stops the scan.
  while ((pos = text.find(kBegin, pos)) != std::string::npos) {
    std::size_t end = text.find(kEnd, pos);
    if (end == std::string::npos) break;
    end += kEnd.size();
    BIO* bio = BIO_new_mem_buf(text.data() + pos, static_cast<int>(end - pos));
    X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    if (cert) out.certs.emplace_back(cert, &X509_free);
    // A block that fails to parse leaves errors on OpenSSL's queue; they are cleared so that later
    // OpenSSL calls do not find them.
    ERR_clear_error();
    pos = end;
  }
}

void load_pem_dir(const std::string& dir, NativeCerts& out) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) {
    out.errors.push_back(fmt::format("could not read certificate directory \"{}\": {}", dir, ec.message()));
    return;
  }
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code fec;
    // Entries that are not regular files, or whose type cannot be read, are skipped.
    if (it->is_regular_file(fec)) load_pem_file(it->path().string(), out);
  }
  if (ec) out.errors.push_back(fmt::format("could not read certificate directory \"{}\": {}", dir, ec.message()));
}

// The system's trust anchors, or those of SSL_CERT_FILE / SSL_CERT_DIR.
NativeCerts load_native_certs() {
  NativeCerts out;
  const char* file = std::getenv("SSL_CERT_FILE");
  const char* dirs = std::getenv("SSL_CERT_DIR");
  // When either variable is set, OpenSSL's default locations are not read at all, even if the
  // given paths yield no certificate.
  if (file || dirs) {
    if (file) load_pem_file(file, out);
    if (dirs) {
      std::string_view list(dirs);
      // SSL_CERT_DIR is split on ':' and empty pieces are skipped: "/a::/b:" loads "/a" and "/b".
      // The <= bound lets a last piece without a trailing colon be read.
      for (std::size_t pos = 0; pos <= list.size();) {
        std::size_t colon = std::min(list.find(':', pos), list.size());
        if (colon > pos) load_pem_dir(std::string(list.substr(pos, colon - pos)), out);
        pos = colon + 1;
      }
    }
    return out;
  }
  // The defaults are read only where they exist, so a missing default file or directory adds no
  // error.
  std::error_code ec;
  std::string default_file = X509_get_default_cert_file();
  if (std::filesystem::exists(default_file, ec)) load_pem_file(default_file, out);
  std::string default_dir = X509_get_default_cert_dir();
  if (std::filesystem::is_directory(default_dir, ec)) load_pem_dir(default_dir, out);
  return out;
}

std::shared_ptr<ssl::context> build_tls_config() {
  auto config = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX* ctx = config->native_handle();
  // Only TLS 1.2 and 1.3 are allowed; failing to set these bounds ends the process.
  if (!SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) || !SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION))
    panic("tls versions");

  NativeCerts native = load_native_certs();
  for (const auto& e : native.errors) log::warn(log::kWs, "loading native certificates: {}", e);
  X509_STORE* store = X509_STORE_new();
  if (!store) panic("tls trust store");
  // Return values are not checked; any errors left on the queue are cleared just after.
  for (const auto& cert : native.certs) X509_STORE_add_cert(store, cert.get());
  ERR_clear_error();
  // Every anchor given counts, whether or not it signed itself.
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
  // The count is read back from the store, so the log shows what the store holds. The copied stack
  // and its references are freed at once.
  STACK_OF(X509)* all = X509_STORE_get1_all_certs(store);
  int count = all ? sk_X509_num(all) : 0;
  sk_X509_pop_free(all, X509_free);
  log::debug(log::kWs, "loaded {} native root certificates", count);
  // The context takes over the store, which is not freed here.
  SSL_CTX_set_cert_store(ctx, store);
  config->set_verify_mode(ssl::verify_peer);
  return config;
}

}  // namespace

std::shared_ptr<ssl::context> tls_client_config() {
  // A function-local static, so concurrent first calls build the context only once, and every
  // later call shares the same pointer.
  static const std::shared_ptr<ssl::context> config = build_tls_config();
  return config;
}
}  // namespace qor
