/*
 * Relay networking: reading URLs the way a browser does, building relay and proxy URLs, opening a
 * WebSocket (plain or TLS, directly or through an HTTP CONNECT proxy) and loading the TLS trust
 * anchors. connect_relay settles the target, connects TCP and, when a proxy is given, sends
 * CONNECT; for wss it runs TLS with name or address checks. websocket_handshake then starts the
 * connection's reader and hands one RelayOwner to a RelaySender and a RelayReceiver. The reader
 * runs on the connection's strand, reads at most one message ahead into a mutex-guarded queue, and
 * waits until a receiver takes it. Every send hops onto the same strand.
 */
#include "ws.hpp"

#include "log.hpp"
#include "panic.hpp"
#include "race.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

namespace qor {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using Strand = net::strand<net::any_io_executor>;

namespace {
// Awaited operations return their error code in a tuple instead of throwing, so each call site
// picks the error it raises.
constexpr auto kTuple = net::as_tuple(net::use_awaitable);
}  // namespace

// ---------------------------------------------------------------------------
// Text helpers

namespace {

// Decodes one UTF-8 code point at `i`. An invalid sequence yields U+FFFD and
// consumes its longest valid beginning (at least one byte), as lossy
// decoders do.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  // Precondition: i < s.size(); each call consumes at least one byte.
  unsigned char c = b(i++);
  if (c < 0x80) return c;
  int len = 0;
  char32_t cp = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0xFFFD;
  }
  for (int k = 1; k < len; ++k) {
    if (i >= s.size()) return 0xFFFD;
    unsigned char n = b(i);
    if (k == 1 ? (n < lo || n > hi) : (n < 0x80 || n > 0xBF)) return 0xFFFD;
    cp = (cp << 6) | (n & 0x3F);
    ++i;
  }
  return cp;
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t start = i;
    // A U+FFFD decoded from the three literal bytes EF BF BD is real text; only a replacement made
    // for invalid bytes fails. For example, a lone FF byte gives U+FFFD after one byte, so the
    // result is false.
    if (next_code_point(s, i) == 0xFFFD && !(i - start == 3 && s.substr(start, 3) == "\xEF\xBF\xBD"))
      return false;
  }
  return true;
}

// cp comes from next_code_point and never exceeds U+10FFFF.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Bytes as UTF-8, invalid sequences replaced by U+FFFD.
std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Each invalid beginning becomes the three bytes EF BF BD.
  for (std::size_t i = 0; i < s.size();) append_utf8(out, next_code_point(s, i));
  return out;
}

// Unicode White_Space.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Splits at runs of white space, leading and trailing white space ignored.
std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> pieces;
  std::size_t i = 0;
  std::size_t start = std::string_view::npos;
  while (i < s.size()) {
    std::size_t at = i;
    // Invalid bytes decode to U+FFFD, which is not white space, so they stay inside a piece.
    bool ws = is_white_space(next_code_point(s, i));
    if (ws && start != std::string_view::npos) {
      pieces.push_back(s.substr(start, at - start));
      start = std::string_view::npos;
    } else if (!ws && start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) pieces.push_back(s.substr(start));
  return pieces;
}

std::string_view trim_white_space(std::string_view s) {
  std::size_t i = 0;
  std::size_t first = s.size();
  std::size_t last = 0;
  while (i < s.size()) {
    std::size_t at = i;
    if (!is_white_space(next_code_point(s, i))) {
      if (first == s.size()) first = at;
      // last is the end offset of the latest non-white code point, so a multi-byte final character
      // is kept whole.
      last = i;
    }
  }
  // Empty or all-white input gives an empty view.
  return first == s.size() ? std::string_view{} : s.substr(first, last - first);
}

// Only ASCII A to Z change; every other byte, including UTF-8 continuation bytes, is left as it
// is.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Any non-hex character gives -1, which callers test with >= 0.
  return -1;
}

// ---------------------------------------------------------------------------
// URL parsing, browser style

std::optional<std::uint16_t> special_default_port(std::string_view scheme) {
  // A scheme counts as special exactly when it has a default port here; is_special and the port
  // dropping in parse_url both rely on this table.
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// The schemes with a default port, whose URLs we read the way a browser does.
bool is_special(std::string_view scheme) { return special_default_port(scheme).has_value(); }

// The scheme at the start of `s` (without ":"), or nothing.
std::optional<std::string_view> leading_scheme(std::string_view s) {
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (s.empty() || !alpha(s[0])) return std::nullopt;
  for (std::size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == ':') return s.substr(0, i);
    if (!(alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) return std::nullopt;
  }
  return std::nullopt;
}

// Percent-encodes the bytes a browser would encode in a path, query or
// fragment and that the RFC 3986 grammar does not allow raw.
std::string encode_loose(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    bool bad = c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '`' || c == '{' ||
               c == '}' || c == '|' || c == '^' || c == '\\' ||
               (c == '%' && !(i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0));
    if (bad) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Lower-casing first makes "%2E" and "%2e" count alike.
bool is_single_dot(std::string_view seg) { return seg == "." || ascii_lower(seg) == "%2e"; }
bool is_double_dot(std::string_view seg) {
  auto l = ascii_lower(seg);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// Removes dot segments; an empty path becomes "/".
std::string normalize_special_path(std::string_view path) {
  // Precondition: a non-empty path starts with '/', because scanning begins at offset 1 and never
  // looks at the first byte.
  if (path.empty()) return "/";
  std::vector<std::string_view> out;
  std::size_t pos = 1;  // path starts with "/"
  for (;;) {
    std::size_t slash = path.find('/', pos);
    std::string_view seg = path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    bool last = slash == std::string_view::npos;
    // ".." drops the previous segment but never climbs above the root, and as the last segment it
    // leaves a trailing slash. For example, "/a/b/.." collects [a, ""] and becomes "/a/".
    if (is_double_dot(seg)) {
      if (!out.empty()) out.pop_back();
      if (last) out.emplace_back();
    } else if (is_single_dot(seg)) {
      if (last) out.emplace_back();
    } else {
      out.push_back(seg);
    }
    if (last) break;
    pos = slash + 1;
  }
  std::string r;
  for (auto seg : out) {
    r += '/';
    r += seg;
  }
  // A path of only dot segments still ends with an empty segment, so "/." and "/.." both come out
  // as "/".
  return r.empty() ? "/" : r;
}

bool is_forbidden_domain_char(unsigned char c) {
  // '%' is checked after percent-decoding, so an escaped "%25" in a host is refused, as is any
  // decoded byte up to 0x20.
  return c <= 0x20 || c == 0x7F || c == '#' || c == '/' || c == ':' || c == '<' || c == '>' ||
         c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|' ||
         c == '%';
}

// Part of an IPv4 address as a browser reads it: decimal, 0x hex or 0 octal.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int base = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    base = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    base = 8;
  }
  // A bare prefix such as "0x" or "0" followed by nothing reads as zero.
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : s) {
    int d = hex_value(c);
    if (d < 0 || d >= base) return std::nullopt;
    v = v * base + d;
    // Saturating at 2^32 keeps the value above every allowed limit without overflowing on long
    // digit strings.
    if (v > 0xFFFFFFFFull) v = 0x100000000ull;  // saturate: too large anyway
  }
  return v;
}

// The dot-separated labels of a host name, empty ones included.
std::vector<std::string_view> split_labels(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  for (;;) {
    auto dot = host.find('.', pos);
    // "a..b" gives ["a", "", "b"], and a trailing dot gives a final empty label.
    parts.push_back(host.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos));
    if (dot == std::string_view::npos) return parts;
    pos = dot + 1;
  }
}

bool ends_in_number(std::string_view host) {
  auto parts = split_labels(host);
  // One trailing dot is ignored, so "1.2.3.4." still ends in a number; a host of just "" or "."
  // does not.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  auto last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return true;
  // "0x" followed by nothing counts as a number, since all_of over an empty range is true.
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X'))
    return std::all_of(last.begin() + 2, last.end(), [](char c) { return hex_value(c) >= 0; });
  return false;
}

std::string parse_ipv4_host(std::string_view host) {
  auto parts = split_labels(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  // At most four numbers, after dropping one trailing dot.
  if (parts.size() > 4) throw Error("invalid IPv4 address");
  std::vector<std::uint64_t> nums;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) throw Error("invalid IPv4 address");
    nums.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < nums.size(); ++i)
    if (nums[i] > 255) throw Error("invalid IPv4 address");
  if (nums.back() >= (1ull << (8 * (5 - nums.size())))) throw Error("invalid IPv4 address");
  std::uint64_t v = nums.back();
  // Each earlier number goes into its own byte, from the top down.
  for (std::size_t i = 0; i + 1 < nums.size(); ++i) v += nums[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (v >> 24) & 255, (v >> 16) & 255, (v >> 8) & 255, v & 255);
}

// The host of a special URL as a browser serialises it, from its text as
// written (percent escapes and all).
std::string special_host(std::string_view raw) {
  if (!raw.empty() && raw.front() == '[') {
    if (raw.size() < 2 || raw.back() != ']') throw Error("invalid IPv6 address");
    // The bracketed text must parse as IPv6 and is written back in the parser's canonical form.
    auto address = boost::urls::parse_ipv6_address(raw.substr(1, raw.size() - 2));
    if (!address) throw Error("invalid IPv6 address");
    return "[" + address->to_string() + "]";
  }
  std::string host = percent_decode_bytes(raw);
  if (host.empty()) throw Error("empty host");
  // Any non-ASCII byte after decoding is refused; international names are not converted.
  for (char c : host)
    if (static_cast<unsigned char>(c) >= 0x80) throw Error("invalid international domain name");
  host = ascii_lower(host);
  for (char c : host)
    if (is_forbidden_domain_char(static_cast<unsigned char>(c))) throw Error("invalid domain character");
  // A host whose last label looks numeric must be a valid IPv4 address, so "a.123" throws.
  if (ends_in_number(host)) return parse_ipv4_host(host);
  // Characters a browser leaves as they are but RFC 3986 does not allow.
  return encode_loose(host);
}

Url parse_rfc(std::string_view text) {
  auto r = boost::urls::parse_uri(text);
  // Any parse failure becomes an Error carrying the parser's message.
  if (!r) throw Error(r.error().message());
  return Url(*r);
}

}  // namespace

// Non-special schemes go straight to the RFC 3986 parser; special ones are first rewritten into a
// canonical text, which the RFC parser then checks.
Url parse_url(std::string_view input) {
  // Leading and trailing C0 controls and blanks go, and so do tabs and
  // line breaks anywhere.
  std::size_t b = 0;
  std::size_t e = input.size();
  while (b < e && static_cast<unsigned char>(input[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(input[e - 1]) <= 0x20) --e;
  std::string text;
  for (char c : input.substr(b, e - b))
    if (c != '\t' && c != '\n' && c != '\r') text += c;

  auto scheme_text = leading_scheme(text);
  if (!scheme_text) throw Error("relative URL without a base");
  std::string scheme = ascii_lower(*scheme_text);
  // The scheme is lower-cased; the rest keeps its case for the steps below.
  std::string rest = text.substr(scheme_text->size() + 1);
  if (!is_special(scheme)) return parse_rfc(scheme + ":" + rest);

  // In a special URL a backslash before the query is a slash, and the
  // slashes after the scheme are optional.
  std::size_t query_at = rest.find_first_of("?#");
  // Only backslashes before the first '?' or '#' become slashes; when neither appears, query_at is
  // npos and the whole rest is scanned.
  for (std::size_t i = 0; i < std::min(query_at, rest.size()); ++i)
    if (rest[i] == '\\') rest[i] = '/';
  std::size_t slashes = 0;
  while (slashes < rest.size() && rest[slashes] == '/') ++slashes;
  rest.erase(0, slashes);

  // Authority, then path, query and fragment with loose characters encoded.
  std::size_t auth_end = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, auth_end);
  std::string tail = auth_end == std::string::npos ? "" : rest.substr(auth_end);
  // The host and port follow the last "@".
  std::size_t at = authority.rfind('@');
  std::string_view hostport = authority;
  std::string out = scheme + "://";
  if (at != std::string::npos) {
    std::string userinfo = encode_loose(authority.substr(0, at));
    for (std::size_t i = 0; (i = userinfo.find('@', i)) != std::string::npos;) userinfo.replace(i, 1, "%40");
    out += userinfo + "@";
    hostport.remove_prefix(at + 1);
  }
  std::size_t colon = std::string_view::npos;
  // A colon inside brackets belongs to the IPv6 address; only a colon right after ']' starts a
  // port.
  if (hostport.starts_with('[')) {
    std::size_t close = hostport.find(']');
    if (close != std::string_view::npos && close + 1 < hostport.size() && hostport[close + 1] == ':') colon = close + 1;
  } else {
    colon = hostport.find(':');
  }
  out += special_host(hostport.substr(0, colon));
  // An empty port after ':' is dropped, as if none had been written.
  if (colon != std::string_view::npos && colon + 1 < hostport.size()) {
    std::uint32_t port = 0;
    for (char c : hostport.substr(colon + 1)) {
      if (c < '0' || c > '9') throw Error("invalid port number");
      port = port * 10 + static_cast<std::uint32_t>(c - '0');
      // The limit is checked after every digit, so a long digit string cannot overflow.
      if (port > 65535) throw Error("invalid port number");
    }
    if (port != *special_default_port(scheme)) out += fmt::format(":{}", port);
  }
  // Path (dot segments removed), query and fragment.
  Url rest_url = parse_rfc("x://h" + encode_loose(tail));
  out += normalize_special_path(rest_url.encoded_path());
  if (rest_url.has_query()) {
    out += '?';
    out += rest_url.encoded_query();
  }
  if (rest_url.has_fragment()) {
    out += '#';
    out += rest_url.encoded_fragment();
  }
  // The rebuilt text goes through the RFC grammar once more, so whatever is returned has passed
  // it.
  return parse_rfc(out);
}

Url relay_ws_url(std::string_view base, std::string_view route) {
  Url u;
  try {
    // parse_url itself trims only bytes up to 0x20; this trim also removes Unicode white space
    // such as U+00A0.
    u = parse_url(trim_white_space(base));
  } catch (const Error& e) {
    // The parser's message is kept, with the whole base named in the context.
    throw Error(e).context(fmt::format("invalid relay URL {}", base));
  }
  std::string_view scheme = u.scheme();
  std::string_view host = u.encoded_host();
  std::string new_scheme;
  if (scheme == "wss" || scheme == "https") {
    if (!u.has_authority() || host.empty()) throw Error("relay URL has no host");
    new_scheme = "wss";
  } else if (scheme == "ws" || scheme == "http") {
    if (host != "127.0.0.1" && host != "localhost") throw Error("refusing non-TLS relay URL");
    new_scheme = "ws";
  } else {
    throw Error(fmt::format("unsupported relay URL scheme {}", scheme));
  }
  std::string_view path = u.encoded_path();
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // The port is copied as written; parse_url has already dropped a default one.
  std::string port = u.has_port() ? fmt::format(":{}", u.port()) : std::string();
  return parse_url(fmt::format("{}://{}{}{}{}", new_scheme, host, port, path, route));
}

std::optional<Url> resolve_proxy(std::optional<std::string_view> option) {
  std::string setting;
  if (option) {
    setting = *option;
  } else {
    const char* v = nullptr;
    // The upper-case name is tried first; a value that is not valid UTF-8 is passed over as if
    // unset.
    for (const char* name : {"HTTPS_PROXY", "https_proxy"}) {
      const char* value = std::getenv(name);
      if (value && is_valid_utf8(value)) {
        v = value;
        break;
      }
    }
    if (!v) return std::nullopt;
    setting = v;
  }
  // An explicit option overrides the environment, so an empty or blank option means no proxy even
  // when HTTPS_PROXY is set.
  if (trim_white_space(setting).empty()) return std::nullopt;
  std::string text = setting.find("://") != std::string::npos ? setting : "http://" + setting;
  Url u;
  try {
    u = parse_url(text);
  } catch (const Error& e) {
    throw Error(e).context(fmt::format("invalid proxy URL {}", text));
  }
  if (u.scheme() != "http") throw Error("only http:// proxies are supported");
  return u;
}

// ---------------------------------------------------------------------------
// The connection

namespace detail {

using ItemSignal = net::experimental::concurrent_channel<void(boost::system::error_code)>;

// What both halves share: the stream's strand and the items read ahead.
//
// Items wait in `queue` (at most one message plus a ping, a pong and the
// end); `ready` wakes a receiver, `room` wakes the reader once the message
// has been taken. Both signals may be stale: waiters look at the queue again.
struct RelayConnection : std::enable_shared_from_this<RelayConnection> {
  // Each signal channel buffers one wake-up, so try_send never blocks, and a second signal sent
  // before the first is taken is dropped.
  explicit RelayConnection(Strand s) : strand(std::move(s)), ready(strand, 1), room(strand, 1) {}
  virtual ~RelayConnection() = default;

  virtual net::awaitable<void> write(std::span<const std::uint8_t> bytes) = 0;
  virtual net::awaitable<void> ping() = 0;
  virtual net::awaitable<void> close(std::uint16_t code, std::string reason) = 0;
  // Starts reading ahead (on the strand).
  virtual void start() = 0;
  // Closes the socket and stops the reader (on the strand).
  virtual void shut() = 0;

  void push(RelayItem item) {
    {
      std::lock_guard lock(m);
      bool control = item.kind == RelayItem::Kind::Ping || item.kind == RelayItem::Kind::Pong;
      // A repeated ping or pong collapses into the one already queued, which keeps the queue short
      // even if the relay floods control frames.
      if (control && std::any_of(queue.begin(), queue.end(), [&](const RelayItem& q) { return q.kind == item.kind; }))
        return;  // one is enough to say that something arrived
      queue.push_back(std::move(item));
    }
    // The signal is sent after the lock is released; if one is already buffered this send fails,
    // but the waiter still finds the item when it looks at the queue.
    ready.try_send(boost::system::error_code{});
  }

  // True while an item other than a ping or pong waits to be taken.
  bool holds_message() {
    // Checked by the reader before each read, to decide whether a message still waits to be taken.
    std::lock_guard lock(m);
    return std::any_of(queue.begin(), queue.end(), [](const RelayItem& q) {
      return q.kind != RelayItem::Kind::Ping && q.kind != RelayItem::Kind::Pong;
    });
  }

  std::optional<RelayItem> take() {
    std::optional<RelayItem> item;
    {
      std::lock_guard lock(m);
      if (queue.empty()) return item;
      item.emplace(std::move(queue.front()));
      queue.pop_front();
    }
    // Every take wakes the reader, even for a ping or pong; the reader checks holds_message again
    // before it reads.
    room.try_send(boost::system::error_code{});
    return item;
  }

  // Every ws operation runs on this strand, while push and take may also be called off it, so the
  // queue needs the mutex.
  Strand strand;
  std::mutex m;
  std::deque<RelayItem> queue;
  ItemSignal ready;
  ItemSignal room;
};

// The handle the halves share; the last one gone closes the connection.
struct RelayOwner {
  explicit RelayOwner(std::shared_ptr<RelayConnection> c) : conn(std::move(c)) {}
  RelayOwner(const RelayOwner&) = delete;
  RelayOwner& operator=(const RelayOwner&) = delete;
  ~RelayOwner() {
    // Shutting down runs on the strand, where the socket is used; the lambda holds its own
    // reference so the connection lives until shut() has run.
    net::dispatch(conn->strand, [c = conn] { c->shut(); });
  }
  std::shared_ptr<RelayConnection> conn;
};

template <class WS>
struct Connection final : RelayConnection {
  // The remaining arguments build the WebSocket stream: a socket for ws, or a socket and the TLS
  // context for wss.
  template <class... A>
  Connection(Strand s, std::shared_ptr<ssl::context> tls_config, A&&... a)
      : RelayConnection(std::move(s)), tls(std::move(tls_config)), ws(std::forward<A>(a)...) {}

  net::awaitable<void> write(std::span<const std::uint8_t> bytes) override {
    // Every write is one binary message.
    ws.binary(true);
    auto [ec, n] = co_await ws.async_write(net::buffer(bytes.data(), bytes.size()), kTuple);
    if (ec) throw Error::from(ec);
  }

  net::awaitable<void> ping() override {
    auto [ec] = co_await ws.async_ping({}, kTuple);
    if (ec) throw Error::from(ec);
  }

  net::awaitable<void> close(std::uint16_t code, std::string reason) override {
    auto [ec] = co_await ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), beast::string_view(reason.data(), reason.size())), kTuple);
    if (ec) throw Error::from(ec);
  }

  void start() override {
    // The callback runs on the strand during a read. Pings and pongs are queued with their
    // payload; a close frame is queued at once as the Close item.
    ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      RelayItem item;
      if (kind == websocket::frame_type::close) {
        // Delivered now: what follows (our acknowledgement, the closing of
        // the transport) cannot change how the relay ended the stream.
        close_received = true;
        item.kind = RelayItem::Kind::Close;
        const auto& reason = ws.reason();
        // A close frame without a status code gives a Close item with no CloseFrame.
        if (reason.code != websocket::close_code::none)
          item.close = CloseFrame{static_cast<std::uint16_t>(reason.code), std::string(reason.reason.data(), reason.reason.size())};
      } else {
        item.kind = kind == websocket::frame_type::ping ? RelayItem::Kind::Ping : RelayItem::Kind::Pong;
        item.data.assign(payload.begin(), payload.end());
      }
      push(std::move(item));
    });
    // The reader holds a reference to the connection, so it stays alive until the reader returns.
    // An exception escaping it is treated as a bug.
    net::co_spawn(strand, reader(shared_from_this()), [](std::exception_ptr ep) {
      if (ep) panic("relay reader failed unexpectedly");
    });
  }

  void shut() override {
    // Closing room ends a reader that is waiting for space; closing the socket aborts a pending
    // read, which then comes back with an error.
    room.close();
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws).close(ignored);
  }

  net::awaitable<void> reader(std::shared_ptr<RelayConnection> /*keep alive*/) {
    for (;;) {
      // At most one message is read ahead; the next read waits until a receiver has taken it,
      // while queued pings and pongs do not hold the reader back.
      while (holds_message()) {
        auto [ec] = co_await room.async_receive(kTuple);
        // The only error expected here is room being closed by shut(), which ends the reader.
        if (ec) co_return;
      }
      beast::flat_buffer buffer;
      auto [ec, n] = co_await ws.async_read(buffer, kTuple);
      // The control callback has already queued the Close item, so whatever this read returned is
      // not queued again.
      if (close_received) co_return;  // the Close item went out already
      RelayItem item;
      if (!ec) {
        item.kind = ws.got_text() ? RelayItem::Kind::Text : RelayItem::Kind::Binary;
        auto data = buffer.cdata();
        const auto* p = static_cast<const std::uint8_t*>(data.data());
        item.data.assign(p, p + data.size());
      } else if (ec == net::error::eof || ec == ssl::error::stream_truncated ||
                 ec == net::error::operation_aborted) {
        item.kind = RelayItem::Kind::End;
      } else {
        item.kind = RelayItem::Kind::Error;
        item.error = ec;
      }
      // Nothing more is read after an item that ends the stream.
      bool last = item.ends_stream();
      push(std::move(item));
      if (last) co_return;
    }
  }

  // Declared before ws so that, with members destroyed in reverse order, the context is released
  // after the stream.
  std::shared_ptr<ssl::context> tls;  // outlives the stream that uses it
  WS ws;
  // Only touched on the strand, so it needs no lock.
  bool close_received = false;  // on the strand
};

}  // namespace detail

net::awaitable<void> RelaySender::send_binary(std::span<const std::uint8_t> bytes) {
  // Only a sender that has been moved from has no owner.
  if (!owner_) panic("send on a relay stream that was moved away");
  auto conn = owner_->conn;
  // Running the write on the strand keeps it in line with the reader and other sends; the caller
  // resumes with its result or exception, and bytes must stay valid until then.
  co_await net::co_spawn(conn->strand, conn->write(bytes), net::use_awaitable);
}

net::awaitable<void> RelaySender::send_ping() {
  if (!owner_) panic("send on a relay stream that was moved away");
  auto conn = owner_->conn;
  co_await net::co_spawn(conn->strand, conn->ping(), net::use_awaitable);
}

net::awaitable<void> RelaySender::send_close(std::uint16_t code, std::string_view reason) {
  if (!owner_) panic("send on a relay stream that was moved away");
  auto conn = owner_->conn;
  // The reason is copied into a std::string that the close coroutine owns.
  co_await net::co_spawn(conn->strand, conn->close(code, std::string(reason)), net::use_awaitable);
}

net::awaitable<void> RelayStream::close_within(std::chrono::steady_clock::duration grace) {
  try {
    net::steady_timer limit(co_await net::this_coro::executor, grace);
    // Whichever finishes first wins, the close or the grace timer; any error, including a failed
    // close, is swallowed.
    co_await race(send_close(0), limit.async_wait(net::use_awaitable));
  } catch (const std::exception&) {
    // Whatever became of the close, the connection is being let go.
  }
}

net::awaitable<RelayItem> RelayReceiver::recv() {
  // A receiver that has been moved from, or one that already returned an ending item, gets a
  // default-constructed RelayItem without waiting.
  if (ended_ || !owner_) co_return RelayItem{};
  auto& conn = *owner_->conn;
  for (;;) {
    if (auto item = conn.take()) {
      // Once an ending item has been handed out, later calls no longer wait.
      if (item->ends_stream()) ended_ = true;
      co_return std::move(*item);
    }
    // The wake-up may be stale, so the loop always looks at the queue again.
    auto [ec] = co_await conn.ready.async_receive(kTuple);
    if (ec) {
      // A closed channel yields a default-constructed item.
      if (ec == net::experimental::error::channel_closed) co_return RelayItem{};
      throw boost::system::system_error(ec);
    }
    // Abandoned meanwhile (lost a race): leave the item for the next call.
    auto cs = co_await net::this_coro::cancellation_state;
    // If this recv lost a race while waiting, it throws instead of taking an item, so the item
    // stays queued for the next recv.
    if (cs.cancelled() != net::cancellation_type::none)
      throw boost::system::system_error(net::error::operation_aborted);
  }
}

namespace {

// Resolves `host` and connects `sock` to the first address that answers.
net::awaitable<void> tcp_connect(tcp::socket& sock, std::string_view host, std::uint16_t port) {
  std::string name(host);
  // An IPv6 host loses its brackets before going to the resolver.
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  tcp::resolver resolver(co_await net::this_coro::executor);
  auto [rec, results] = co_await resolver.async_resolve(name, std::to_string(port), kTuple);
  if (rec) throw Error::from(rec);
  // async_connect tries the resolved addresses in order until one connects.
  auto [cec, ep] = co_await net::async_connect(sock, results, kTuple);
  if (cec) throw Error::from(cec);
}

std::string base64(std::string_view bytes) {
  // The buffer holds 4 characters per 3 input bytes, rounded up, plus one for the NUL that
  // EVP_EncodeBlock writes; the resize then drops it. For example, 5 bytes give a 9-byte buffer
  // and 8 characters.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string connect_request(std::string_view host, std::uint16_t port, const Url& proxy) {
  // Both the request target and the Host header are host:port, with the host as written in the
  // URL, so an IPv6 host keeps its brackets.
  std::string req = fmt::format("CONNECT {}:{} HTTP/1.1\r\nHost: {}:{}\r\n", host, port, host, port);
  if (!proxy.encoded_user().empty()) {
    // Basic credentials are sent only when the proxy URL has a user; an empty password gives
    // "user:". percent_decode reads form-style, so '+' becomes a blank and text from the first '&'
    // is dropped.
    std::string credentials = percent_decode(proxy.encoded_user()) + ":" + percent_decode(proxy.encoded_password());
    req += fmt::format("Proxy-Authorization: Basic {}\r\n", base64(credentials));
  }
  req += "\r\n";
  return req;
}

// Upper bound on the proxy's reply head, checked as bytes arrive.
constexpr std::size_t kConnectHeadLimit = 16384;

// Reads the proxy's reply head one byte at a time, so that nothing after it
// is taken from the connection.
net::awaitable<std::string> read_connect_head(tcp::socket& sock) {
  std::string head;
  head.reserve(256);
  for (;;) {
    char byte = 0;
    auto [ec, n] = co_await sock.async_read_some(net::buffer(&byte, 1), kTuple);
    // A zero-byte read or any error before the blank line gives the same error.
    if (ec || n == 0) throw Error("connection closed during response");
    head += byte;
    // The head ends at the first empty line.
    if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) co_return head;
    if (head.size() > kConnectHeadLimit) throw Error("response header too large");
  }
}

// The Host header and request order of the upgrade request.
void set_client_options(auto& ws) {
  // Caps the size of an incoming message and sends every outgoing message as a single frame.
  ws.read_message_max(kRelayMessageLimit);
  ws.auto_fragment(false);
  // Beast's own upgrade headers are erased and added back in a fixed order (Host, Connection,
  // Upgrade, version, key), keeping Beast's Host and key values; other headers stay where they
  // were.
  ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
    std::string host(req[http::field::host]);
    std::string key(req[http::field::sec_websocket_key]);
    for (auto f : {http::field::host, http::field::upgrade, http::field::connection,
                   http::field::sec_websocket_key, http::field::sec_websocket_version})
      req.erase(f);
    req.set(http::field::host, host);
    req.set(http::field::connection, "Upgrade");
    req.set(http::field::upgrade, "websocket");
    req.set(http::field::sec_websocket_version, "13");
    req.set(http::field::sec_websocket_key, key);
  }));
}

template <class WS>
net::awaitable<RelayStream> websocket_handshake(std::shared_ptr<detail::Connection<WS>> conn,
                                                std::string host_header, std::string target) {
  set_client_options(conn->ws);
  websocket::response_type res;
  auto [ec] = co_await conn->ws.async_handshake(res, host_header, target, kTuple);
  // The HTTP status means something only when the upgrade was declined; otherwise 0 gives the
  // plain transport error.
  if (ec) throw relay_refused(ec, ec == websocket::error::upgrade_declined ? res.result_int() : 0);
  // The reader starts only after the handshake has succeeded, so it never reads during it.
  conn->start();
  auto owner = std::make_shared<detail::RelayOwner>(conn);
  // Both halves share one owner; the connection is shut when the last half is gone.
  co_return RelayStream(RelaySender(owner), RelayReceiver(owner));
}

}  // namespace

net::awaitable<RelayStream> connect_relay(const Url& url, const std::optional<Url>& proxy) {
  // Target, settled before the proxy is looked at.
  if (!url.has_authority() || url.encoded_host().empty()) throw Error("URL has no host");
  std::string host(url.encoded_host());
  std::string_view scheme = url.scheme();
  std::uint16_t port = 0;
  // An explicit but empty port ("h:") falls back to the scheme's default.
  if (url.has_port() && !url.port().empty()) {
    port = url.port_number();
  } else if (scheme == "ws") {
    port = 80;
  } else if (scheme == "wss") {
    port = 443;
  } else {
    throw Error("URL has no port");
  }

  // One strand serves this socket for as long as it lives; every later operation on the connection
  // runs on it.
  auto strand = net::make_strand(co_await net::this_coro::executor);
  tcp::socket sock(strand);
  if (!proxy) {
    co_await with_context(fmt::format("connect {}:{}", host, port), tcp_connect(sock, host, port));
  } else {
    if (!proxy->has_authority() || proxy->encoded_host().empty()) throw Error("proxy URL has no host");
    std::string proxy_host(proxy->encoded_host());
    // A proxy without a port is reached on 80.
    std::uint16_t proxy_port = proxy->has_port() && !proxy->port().empty() ? proxy->port_number() : 80;
    co_await with_context(fmt::format("connect proxy {}:{}", proxy_host, proxy_port),
                          tcp_connect(sock, proxy_host, proxy_port));
    std::string request = connect_request(host, port, *proxy);
    auto [wec, written] = co_await net::async_write(sock, net::buffer(request), kTuple);
    if (wec) throw Error::from(wec);
    std::string head = co_await with_context("proxy CONNECT", read_connect_head(sock));
    // lossy_utf8 makes any reply bytes safe to split on white space.
    std::uint16_t status = connect_status(lossy_utf8(head));
    // 407 gets its own message; only Basic credentials from the proxy URL are ever sent.
    if (status == 407) throw Error("proxy requires unsupported auth");
    if (status != 200) throw Error(fmt::format("proxy CONNECT failed with HTTP {}", status));
  }

  boost::system::error_code nec;
  // Disables Nagle's algorithm so small frames such as pings go out at once.
  sock.set_option(tcp::no_delay(true), nec);
  if (nec) throw Error::from(nec);

  // The shared TLS configuration is handed to every connection, though only wss uses it.
  auto config = tls_client_config();

  // The Host header carries the port only when the URL names one, as written there.
  std::string host_header = host + (url.has_port() ? fmt::format(":{}", url.port()) : std::string());
  // An empty path becomes "/"; the query is kept, and the fragment is never sent.
  std::string target(url.encoded_path().empty() ? "/" : url.encoded_path());
  if (url.has_query()) target += fmt::format("?{}", url.encoded_query());

  if (scheme == "ws") {
    using WS = websocket::stream<tcp::socket>;
    auto conn = std::make_shared<detail::Connection<WS>>(strand, config, std::move(sock));
    co_return co_await websocket_handshake(conn, std::move(host_header), std::move(target));
  }
  if (scheme != "wss") throw Error("URL scheme not supported");

  using WS = websocket::stream<ssl::stream<tcp::socket>>;
  // The TLS stream keeps a reference to *config, which is why the connection also holds the shared
  // pointer.
  auto conn = std::make_shared<detail::Connection<WS>>(strand, config, std::move(sock), *config);
  SSL* ssl_handle = conn->ws.next_layer().native_handle();
  std::string name = url.host_address();
  bool ip = url.host_type() == boost::urls::host_type::ipv4 || url.host_type() == boost::urls::host_type::ipv6;
  if (ip) {
    // An address is checked against the certificate's IP entries and not
    // sent as a server name.
    if (!X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_handle), name.c_str()))
      throw Error(fmt::format("invalid IP address {}", name));
  } else {
    // A wildcard must cover a whole label, and the name is used both as the SNI name and as the
    // name to verify.
    SSL_set_hostflags(ssl_handle, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (!SSL_set_tlsext_host_name(ssl_handle, name.c_str()) || !SSL_set1_host(ssl_handle, name.c_str()))
      throw Error(fmt::format("invalid DNS name {}", name));
  }
  auto [tec] = co_await conn->ws.next_layer().async_handshake(ssl::stream_base::client, kTuple);
  // TLS failures pass status 0, so relay_refused returns the plain transport error.
  if (tec) throw relay_refused(tec, 0);
  co_return co_await websocket_handshake(conn, std::move(host_header), std::move(target));
}

std::uint16_t connect_status(std::string_view head) {
  // The status is the second white-space-separated token of the reply. For example, "HTTP/1.1 200
  // Connection established" yields "200", giving 200.
  auto pieces = split_white_space(head);
  if (pieces.size() < 2) throw Error("malformed HTTP response");
  std::string_view code = pieces[1];
  // A leading '+' is accepted and ignored.
  if (!code.empty() && code.front() == '+') code.remove_prefix(1);
  if (code.empty()) throw Error("malformed HTTP response");
  std::uint32_t value = 0;
  for (char c : code) {
    if (c < '0' || c > '9') throw Error("malformed HTTP response");
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Any value up to 65535 is accepted, with no three-digit limit: "2000" gives 2000, "70000"
    // throws.
    if (value > 65535) throw Error("malformed HTTP response");
  }
  return static_cast<std::uint16_t>(value);
}

std::string percent_decode_bytes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // An invalid or cut-off escape stays literal: "%zz" and a trailing "%4" are copied unchanged.
    // Decoded bytes may be any value, including NUL or bytes that are not UTF-8.
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
        hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  // The value of the form pair "x=" + text: up to the first "&", "+" is a
  // blank, escapes decoded, the bytes read as UTF-8.
  std::string_view value = text.substr(0, text.find('&'));
  std::string plus;
  plus.reserve(value.size());
  for (char c : value) plus += c == '+' ? ' ' : c;
  return lossy_utf8(percent_decode_bytes(plus));
}

namespace {

// The standard reason phrase of an HTTP status code, or nothing.
std::optional<std::string_view> reason_phrase(unsigned status) {
  static const std::pair<unsigned, std::string_view> kPhrases[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"},
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non Authoritative Information"},
      {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
      {208, "Already Reported"}, {226, "IM Used"},
      {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
      {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
      {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
      {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Payload Too Large"},
      {414, "URI Too Long"}, {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"}, {418, "I'm a teapot"}, {421, "Misdirected Request"},
      {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"}, {426, "Upgrade Required"},
      {428, "Precondition Required"}, {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
      {510, "Not Extended"}, {511, "Network Authentication Required"},
  };
  // A linear scan; unknown codes give nothing.
  for (const auto& [code, phrase] : kPhrases)
    if (code == status) return phrase;
  return std::nullopt;
}

}  // namespace

Error relay_refused(const boost::system::error_code& ec, unsigned status) {
  // Only a declined upgrade with a status gives HTTP text. For example, 503 gives "relay refused
  // connection: HTTP 503 Service Unavailable", and a code missing from the table gives "<unknown
  // status code>".
  if (ec == websocket::error::upgrade_declined && status != 0) {
    return Error(fmt::format("relay refused connection: HTTP {} {}", status,
                             reason_phrase(status).value_or("<unknown status code>")));
  }
  return Error::from(ec);
}

// ---------------------------------------------------------------------------
// TLS client configuration

namespace {

struct NativeCerts {
  // Each certificate is freed with X509_free when the vector goes.
  std::vector<std::unique_ptr<X509, decltype(&X509_free)>> certs;
  std::vector<std::string> errors;
};

// Every PEM certificate in the file; blocks that do not parse are skipped.
void load_pem_file(const std::string& path, NativeCerts& out) {
  std::ifstream in(path, std::ios::binary);
  std::string text;
  if (in) text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  // A file that cannot be opened or read is recorded as an error with errno's text and adds no
  // certificates; an empty file is not an error.
  if (!in && !in.eof()) {
    out.errors.push_back(fmt::format("could not load PEM file \"{}\": {}", path, std::strerror(errno)));
    return;
  }
  static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  std::size_t pos = 0;
  // Each BEGIN is paired with the next END; text between blocks is ignored, and a BEGIN with no
  // END stops the scan.
  while ((pos = text.find(kBegin, pos)) != std::string::npos) {
    std::size_t end = text.find(kEnd, pos);
    if (end == std::string::npos) break;
    end += kEnd.size();
    BIO* bio = BIO_new_mem_buf(text.data() + pos, static_cast<int>(end - pos));
    X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    if (cert) out.certs.emplace_back(cert, &X509_free);
    // Clears the error OpenSSL queued for a block that did not parse, so it is not reported by a
    // later OpenSSL call.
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
  // Only regular files are read; subdirectories and entries whose type cannot be read are skipped,
  // with no recursion.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code fec;
    if (it->is_regular_file(fec)) load_pem_file(it->path().string(), out);
  }
  if (ec) out.errors.push_back(fmt::format("could not read certificate directory \"{}\": {}", dir, ec.message()));
}

// The system's trust anchors, or those of SSL_CERT_FILE / SSL_CERT_DIR.
NativeCerts load_native_certs() {
  NativeCerts out;
  const char* file = std::getenv("SSL_CERT_FILE");
  const char* dirs = std::getenv("SSL_CERT_DIR");
  // When either variable is set, the system defaults are not consulted at all.
  if (file || dirs) {
    if (file) load_pem_file(file, out);
    if (dirs) {
      std::string_view list(dirs);
      // SSL_CERT_DIR is colon-separated and empty entries are skipped: "a::b" loads a and then b.
      for (std::size_t pos = 0; pos <= list.size();) {
        std::size_t colon = std::min(list.find(':', pos), list.size());
        if (colon > pos) load_pem_dir(std::string(list.substr(pos, colon - pos)), out);
        pos = colon + 1;
      }
    }
    return out;
  }
  std::error_code ec;
  // OpenSSL's built-in default file and directory, each used only if it exists.
  std::string default_file = X509_get_default_cert_file();
  if (std::filesystem::exists(default_file, ec)) load_pem_file(default_file, out);
  std::string default_dir = X509_get_default_cert_dir();
  if (std::filesystem::is_directory(default_dir, ec)) load_pem_dir(default_dir, out);
  return out;
}

std::shared_ptr<ssl::context> build_tls_config() {
  auto config = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX* ctx = config->native_handle();
  // Only TLS 1.2 and 1.3 are allowed; failure to set them is treated as a bug.
  if (!SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) || !SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION))
    panic("tls versions");

  NativeCerts native = load_native_certs();
  for (const auto& e : native.errors) log::warn(log::kWs, "loading native certificates: {}", e);
  X509_STORE* store = X509_STORE_new();
  if (!store) panic("tls trust store");
  // Adding can fail, for example for a duplicate certificate; any error it queues is cleared
  // below.
  for (const auto& cert : native.certs) X509_STORE_add_cert(store, cert.get());
  ERR_clear_error();
  // Every anchor given counts, whether or not it signed itself.
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
  // The count is only for the log line, and the copies are freed at once.
  STACK_OF(X509)* all = X509_STORE_get1_all_certs(store);
  int count = all ? sk_X509_num(all) : 0;
  sk_X509_pop_free(all, X509_free);
  log::debug(log::kWs, "loaded {} native root certificates", count);
  // The context takes over the store.
  SSL_CTX_set_cert_store(ctx, store);
  // With verify_peer, the handshake fails when the relay's certificate does not verify against
  // these anchors.
  config->set_verify_mode(ssl::verify_peer);
  return config;
}

}  // namespace

std::shared_ptr<ssl::context> tls_client_config() {
  // Built once, on the first call (static initialisation is thread-safe), and shared by every
  // connection, so SSL_CERT_FILE and SSL_CERT_DIR are read only then.
  static const std::shared_ptr<ssl::context> config = build_tls_config();
  return config;
}
}  // namespace qor
