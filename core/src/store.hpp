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
#include "store_json.hpp"

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qor {

inline constexpr std::string_view kPeersFile = "peers.json";
inline constexpr std::string_view kIdentityFile = "identity.json";
// Largest store file read (16 MiB): far above any real store, it keeps a
// file that never ends (a device, say) from filling the memory.
inline constexpr std::size_t kMaxStoreFileSize = 16u * 1024 * 1024;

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

}  // namespace qor
