// The relay's address and the proxy to reach it through: URL parsing the
// way a browser does it, the relay channel URL, the proxy setting.
#pragma once

#include <boost/url/url.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace qor {

using Url = boost::urls::url;

// The WebSocket URL of a relay channel: `route` ("/v1/...", maybe with a
// query) joined onto the base URL's path; "wss"/"https" become "wss", "ws"/
// "http" become "ws" for 127.0.0.1 and localhost only. Throws Error.
Url relay_ws_url(std::string_view base, std::string_view route);

// The proxy to reach the relay through: the option when given (even empty),
// else HTTPS_PROXY, else https_proxy; none when blank. Only http proxies.
// Throws Error.
std::optional<Url> resolve_proxy(std::optional<std::string_view> option);

// Parses a URL the way a browser does for the schemes we use: scheme and
// host in lower case, IPv4 in dotted decimal, default port dropped, dot
// segments removed, an empty path as "/". Throws Error with the parser's
// text ("relative URL without a base", "invalid port number", ...).
Url parse_url(std::string_view text);

// "%XX" escapes decoded to their bytes; a "%" without two hex digits stays
// as it is.
std::string percent_decode_bytes(std::string_view text);

// Decodes a user name or password as written in a URL, the way a form value
// is decoded ("%40" is "@", "+" is a blank, the text ends at "&").
std::string percent_decode(std::string_view text);

}  // namespace qor
