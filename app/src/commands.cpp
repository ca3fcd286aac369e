#include "commands.hpp"

#include "error.hpp"
#include "folders.hpp"
#include "store.hpp"
#include "utf8.hpp"

#include <cstdio>
#include <cstdlib>

namespace qor {
namespace fs = std::filesystem;

namespace {

void print(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

}  // namespace

fs::path config_dir() {
  // Taken as a path unchanged: not trimmed, not validated, not made absolute.
  if (const char* v = std::getenv("QOR_CONFIG_DIR"); v && *v) return fs::path(v);
  const auto local = platform::local_app_data_dir();
  const auto roaming = platform::roaming_app_data_dir();
  if (!local || !roaming) throw Error("cannot determine config directory");
  return *roaming / "qor" / "qor" / "config";
}

void run_peers(const fs::path& dir) {
  const auto peers = load_peers(dir);
  if (peers.empty()) {
    print("no paired hosts\n");
    return;
  }
  // Names come from the hosts: shown escaped, one line per peer.
  std::string out;
  for (const auto& p : peers) out += escape_controls(p.name) + '\t' + escape_controls(p.relay_url) + '\n';
  print(out);
}

void run_unpair(const fs::path& dir, const std::string& name) {
  if (!remove_peer(dir, name)) throw Error("no peer named " + name);
  print("unpaired " + escape_controls(name) + "\n");
}

}  // namespace qor
