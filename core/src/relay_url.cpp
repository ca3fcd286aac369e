/*
 * Reads URLs the way a browser does for the special schemes (http, https, ws, wss, ftp) and hands
 * the rebuilt text to Boost.URL's RFC 3986 parser, so every result is a boost::urls::url. For
 * special URLs, parse_url normalises each part in turn: it lower-cases the scheme, turns
 * backslashes into slashes, writes hosts as bracketed IPv6, dotted-decimal IPv4 or a lower-cased
 * domain, drops the default port and removes dot segments. Other schemes are only lower-cased and
 * parsed strictly. relay_ws_url and resolve_proxy build on parse_url, and the percent-decoding
 * helpers serve host parsing and user-info decoding. Every failure is thrown as Error with a short
 * text.
 */
#include "relay_url.hpp"

#include "error.hpp"
#include "utf8.hpp"

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace qor {

namespace {

// Only ASCII A-Z change; bytes of 0x80 and above pass through untouched, so the result does not
// depend on the locale.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Returns -1 for a non-hex digit. ipv4_number also compares the result with its base, so in base
// 10 the letter 'a' (10) is refused.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}


// ---------------------------------------------------------------------------
// URL parsing, browser style

std::optional<std::uint16_t> special_default_port(std::string_view scheme) {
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
    // A '%' is escaped only when two hex digits do not follow it. An existing escape like "%2F"
    // passes unchanged, while "%zz" becomes "%25zz".
    bool bad = c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '`' || c == '{' ||
               c == '}' || c == '|' || c == '^' || c == '\\' ||
               (c == '%' && !(i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0));
    if (bad) {
      out += '%';
      // High nibble first, so a space (0x20) becomes "%20".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Dot segments may be written with "%2e" in either case, so "%2E%2e" also counts as "..".
bool is_single_dot(std::string_view seg) { return seg == "." || ascii_lower(seg) == "%2e"; }
bool is_double_dot(std::string_view seg) {
  auto l = ascii_lower(seg);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// Removes dot segments; an empty path becomes "/".
std::string normalize_special_path(std::string_view path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> out;
  std::size_t pos = 1;  // path starts with "/"
  for (;;) {
    std::size_t slash = path.find('/', pos);
    std::string_view seg = path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    bool last = slash == std::string_view::npos;
    if (is_double_dot(seg)) {
      // A ".." at the root pops nothing: "/../x" gives "/x".
      if (!out.empty()) out.pop_back();
      // A final "." or ".." keeps a trailing slash. For "/a/b/..", "b" is popped and an empty
      // segment is added, which gives "/a/".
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
  return r.empty() ? "/" : r;
}

// This runs after percent decoding, so a '%' still in the host (written "%25") is refused.
bool is_forbidden_domain_char(unsigned char c) {
  return c <= 0x20 || c == 0x7F || c == '#' || c == '/' || c == ':' || c == '<' || c == '>' ||
         c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|' ||
         c == '%';
}

// Part of an IPv4 address as a browser reads it: decimal, 0x hex or 0 octal.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int base = 10;
  // A lone "0" stays decimal, "010" is octal 8, and "0x" alone reads as 0.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    base = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    base = 8;
  }
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : s) {
    int d = hex_value(c);
    if (d < 0 || d >= base) return std::nullopt;
    v = v * base + d;
    // Capping at 2^32 keeps v * base from overflowing on long input, and the capped value still
    // fails every range check in parse_ipv4_host.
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
    parts.push_back(host.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos));
    if (dot == std::string_view::npos) return parts;
    pos = dot + 1;
  }
}

bool ends_in_number(std::string_view host) {
  // split_labels always returns at least one label. A trailing dot's empty label is skipped, so
  // "1.2.3.4." is judged by "4".
  auto parts = split_labels(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  auto last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return true;
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X'))
    return std::all_of(last.begin() + 2, last.end(), [](char c) { return hex_value(c) >= 0; });
  return false;
}

std::string parse_ipv4_host(std::string_view host) {
  auto parts = split_labels(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  // More than four labels, an empty inner label (as in "1..2") or a bad digit all throw.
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
  for (std::size_t i = 0; i + 1 < nums.size(); ++i) v += nums[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (v >> 24) & 255, (v >> 16) & 255, (v >> 8) & 255, v & 255);
}

// The host of a special URL as a browser serialises it, from its text as
// written (percent escapes and all).
std::string special_host(std::string_view raw) {
  if (!raw.empty() && raw.front() == '[') {
    if (raw.size() < 2 || raw.back() != ']') throw Error("invalid IPv6 address");
    // The address inside the brackets is checked by Boost.URL and written back in that library's
    // serialised form.
    auto address = boost::urls::parse_ipv6_address(raw.substr(1, raw.size() - 2));
    if (!address) throw Error("invalid IPv6 address");
    return "[" + address->to_string() + "]";
  }
  // The host is decoded before it is checked, so "%41" becomes "A" and then "a". A byte of 0x80 or
  // above is refused rather than converted as an international domain name.
  std::string host = percent_decode_bytes(raw);
  if (host.empty()) throw Error("empty host");
  for (char c : host)
    if (static_cast<unsigned char>(c) >= 0x80) throw Error("invalid international domain name");
  host = ascii_lower(host);
  for (char c : host)
    if (is_forbidden_domain_char(static_cast<unsigned char>(c))) throw Error("invalid domain character");
  // A host whose last label is a decimal or 0x number must be a valid IPv4 address; "a.1", for
  // instance, throws.
  if (ends_in_number(host)) return parse_ipv4_host(host);
  // Characters a browser leaves as they are but RFC 3986 does not allow.
  return encode_loose(host);
}

Url parse_rfc(std::string_view text) {
  auto r = boost::urls::parse_uri(text);
  if (!r) throw Error(r.error().message());
  return Url(*r);
}

}  // namespace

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
  std::string rest = text.substr(scheme_text->size() + 1);
  // Only the scheme is lower-cased here. The rest must already satisfy RFC 3986.
  if (!is_special(scheme)) return parse_rfc(scheme + ":" + rest);

  // In a special URL a backslash before the query is a slash, and the
  // slashes after the scheme are optional.
  std::size_t query_at = rest.find_first_of("?#");
  // std::min covers npos when there is no query or fragment.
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
  // A bracketed host has a port only after a colon right after ']'. "[::1" without ']' finds none,
  // and special_host then throws.
  if (hostport.starts_with('[')) {
    std::size_t close = hostport.find(']');
    if (close != std::string_view::npos && close + 1 < hostport.size() && hostport[close + 1] == ':') colon = close + 1;
  } else {
    colon = hostport.find(':');
  }
  out += special_host(hostport.substr(0, colon));
  // An empty port ("h:") is dropped, like a default one.
  if (colon != std::string_view::npos && colon + 1 < hostport.size()) {
    std::uint32_t port = 0;
    for (char c : hostport.substr(colon + 1)) {
      if (c < '0' || c > '9') throw Error("invalid port number");
      port = port * 10 + static_cast<std::uint32_t>(c - '0');
      // The check after each digit refuses "65536" at its last digit before the value can
      // overflow.
      if (port > 65535) throw Error("invalid port number");
    }
    // The scheme is special here, so it always has a default port; for example, wss with port 443
    // is written with no port.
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
  return parse_rfc(out);
}

Url relay_ws_url(std::string_view base, std::string_view route) {
  Url u;
  try {
    u = parse_url(trim_white_space(base));
  } catch (const Error& e) {
    throw Error(e).context(fmt::format("invalid relay URL {}", base));
  }
  std::string_view scheme = u.scheme();
  std::string_view host = u.encoded_host();
  std::string new_scheme;
  if (scheme == "wss" || scheme == "https") {
    if (!u.has_authority() || host.empty()) throw Error("relay URL has no host");
    new_scheme = "wss";
  } else if (scheme == "ws" || scheme == "http") {
    // The host is compared after normalisation, so "LOCALHOST" and "0x7f.1" pass, while "[::1]" is
    // refused.
    if (host != "127.0.0.1" && host != "localhost") throw Error("refusing non-TLS relay URL");
    new_scheme = "ws";
  } else {
    throw Error(fmt::format("unsupported relay URL scheme {}", scheme));
  }
  std::string_view path = u.encoded_path();
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // parse_url has already dropped a default port, so only an explicit non-default port is carried
  // over.
  std::string port = u.has_port() ? fmt::format(":{}", u.port()) : std::string();
  // The joined URL is parsed again, so the route's dot segments and loose characters are
  // normalised too.
  return parse_url(fmt::format("{}://{}{}{}{}", new_scheme, host, port, path, route));
}

std::optional<Url> resolve_proxy(std::optional<std::string_view> option) {
  std::string setting;
  if (option) {
    setting = *option;
  } else {
    const char* v = nullptr;
    for (const char* name : {"HTTPS_PROXY", "https_proxy"}) {
      const char* value = std::getenv(name);
      // A value that is not valid UTF-8 is skipped as if unset, and the lower-case name is tried
      // next.
      if (value && valid_utf8(value)) {
        v = value;
        break;
      }
    }
    if (!v) return std::nullopt;
    setting = v;
  }
  // A blank setting means no proxy, even when it comes from the option.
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

std::string percent_decode_bytes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
        hex_value(s[i + 2]) >= 0) {
      // A decoded byte may be any value, NUL included.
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
  // '+' becomes a blank before escapes are decoded, so "%2B" still yields '+'.
  for (char c : value) plus += c == '+' ? ' ' : c;
  return lossy_utf8(percent_decode_bytes(plus));
}

}  // namespace qor
