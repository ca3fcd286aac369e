// The texts of the store's two files, "peers.json" and "identity.json": the
// records they hold, the indented form in which they are written and the
// reader that takes them back, with errors that name the line and column
// where reading stopped, e.g. "missing field `peer_pub` at line 6 column 3".
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qor {

// One paired host. Member order is the order in the file and of the
// positional form.
struct Peer {
  std::string name;        // local label; matched as exact bytes
  std::string relay_url;   // the relay base URL as given to `pair`
  std::string routing_id;  // relay channel name
  std::string peer_pub;    // the host's static public key, base64

  bool operator==(const Peer&) const = default;
};

// The JSON object of "identity.json".
struct IdentityFile {
  std::string static_priv;
  std::string static_pub;

  bool operator==(const IdentityFile&) const = default;
};

// The file texts, indented by two spaces, LF line ends, no final line feed.
// Strings carry the standard escapes only ('"', '\\', and control
// characters, as \u00xx in lower-case hex where there is no short form);
// everything else, "/" and non-ASCII included, is written as it is.
std::string peers_to_json(const std::vector<Peer>& peers);
std::string identity_to_json(const IdentityFile& identity);
// Reads the file texts (object form in any member order with unknown
// members ignored, or the positional array form). Errors name the problem
// with the line and column where reading stopped.
std::vector<Peer> peers_from_json(std::string_view text);
IdentityFile identity_from_json(std::string_view text);

}  // namespace qor
