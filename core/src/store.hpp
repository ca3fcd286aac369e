// The local store: the program's own key pair ("identity.json") and the
// paired hosts ("peers.json") in the configuration directory.
//
// Every operation takes the configuration directory and works on the files
// directly: read whole, change in memory, write whole through write_atomic.
// Nothing is cached between calls. Every change (and the creation of the
// identity) holds an advisory lock on "store.lock" in the directory, so that
// programs changing the store at the same time take turns and no change is
// lost. Only regular files (or links to them) of at most kMaxStoreFileSize
// bytes are read. Failures are thrown as qor::Error, e.g.
// "parse /x/peers.json: missing field `peer_pub` at line 6 column 3".
//
// The directory is created with mode 0700 and the files are written with
// mode 0600, since "identity.json" holds a private key.
#pragma once

#include "keys.hpp"

#include <cstddef>
#include <filesystem>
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

inline constexpr std::string_view kPeersFile = "peers.json";
inline constexpr std::string_view kIdentityFile = "identity.json";
// Largest store file read (16 MiB): far above any real store, it keeps a
// file that never ends (a device, say) from filling the memory.
inline constexpr std::size_t kMaxStoreFileSize = 16u * 1024 * 1024;

// Canonical standard base64 of exactly 32 bytes (44 characters, one "=",
// unused trailing bits zero). Anything else: "invalid 32-byte base64 key".
Key32 decode_key(std::string_view text);
// The canonical form read by decode_key.
std::string encode_key(const Key32& key);

// The paired hosts in file order; empty when "peers.json" does not exist.
std::vector<Peer> load_peers(const std::filesystem::path& dir);
// Replaces "peers.json" with `peers`.
void save_peers(const std::filesystem::path& dir, const std::vector<Peer>& peers);
// Stores `peer` at the end, dropping every stored peer of the same name.
void upsert_peer(const std::filesystem::path& dir, const Peer& peer);
// Drops every peer named `name`; false (and nothing written) when none was.
bool remove_peer(const std::filesystem::path& dir, std::string_view name);

// The stored key pair, created and stored on first use. The two keys are
// taken as stored; the public key is not checked against the private one.
// A key that does not decode fails with "parse {path}: {field}: invalid
// 32-byte base64 key".
StaticKeypair load_or_create_identity(const std::filesystem::path& dir);

// Replaces the file at `path` with `bytes` so that it is either unchanged or
// complete: writes "{stem}.json.tmp" next to it (mode 0600), flushes it to
// disk and renames it over the target. Missing directories are created with
// mode 0700. A failed write leaves the temporary file behind. Writers of the
// same file must take turns (the store's operations hold its lock).
void write_atomic(const std::filesystem::path& path, std::string_view bytes);

// The file texts, indented by two spaces, LF line ends, no final line feed.
std::string peers_to_json(const std::vector<Peer>& peers);
std::string identity_to_json(const IdentityFile& identity);
// Reads the file texts (object form in any member order with unknown
// members ignored, or the positional array form). Errors name the problem
// with the line and column where reading stopped.
std::vector<Peer> peers_from_json(std::string_view text);
IdentityFile identity_from_json(std::string_view text);

// Appends `s` as a JSON string: quotes, the standard escapes for '"', '\\'
// and control characters (\u00xx in lower-case hex for those without a short
// form); everything else, "/" and non-ASCII included, unchanged.
void append_json_string(std::string& out, std::string_view s);

}  // namespace qor
