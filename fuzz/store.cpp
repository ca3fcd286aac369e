// identity.json and peers.json: the file texts as anyone who can write the
// configuration directory leaves them, and the keys inside them.
//
// The first byte picks the mode; the rest is the text.
//   0 peers.json: parsed; what parses is written and read back unchanged,
//     through the text form and through the files (save, load, upsert,
//     remove)
//   1 identity.json: parsed, written and read back likewise; where both keys
//     decode, the stored key pair is what load_or_create_identity returns
//   2 a key: what decodes encodes to the same text, and the 32 bytes taken
//     as a key encode to text that decodes to them
//   3 the text as the file itself, read through load_peers and
//     load_or_create_identity
// Files go to a private directory under /dev/shm (else the temporary
// directory), removed at exit.
#include "support.hpp"

#include "error.hpp"
#include "base64.hpp"
#include "store.hpp"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

using namespace qor;
namespace fs = std::filesystem;

namespace {

fs::path& dir() {
  static fs::path d;
  return d;
}

void remove_dir() {
  std::error_code ec;
  fs::remove_all(dir(), ec);
}

void clear_files() {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir(), ec)) fs::remove_all(entry.path(), ec);
}

void peers(std::string_view text) {
  std::vector<Peer> parsed;
  try {
    parsed = peers_from_json(text);
  } catch (const Error&) {
    return;
  }
  const std::string written = peers_to_json(parsed);
  fuzz::check(peers_from_json(written) == parsed, "peers changed through their text");
  fuzz::check(peers_to_json(peers_from_json(written)) == written, "peers text not stable");

  clear_files();
  save_peers(dir(), parsed);
  fuzz::check(load_peers(dir()) == parsed, "peers changed through the file");
  if (parsed.empty()) return;
  // The first one again under its name, then gone: no other name is touched.
  Peer first = parsed.front();
  upsert_peer(dir(), first);
  auto after = load_peers(dir());
  fuzz::check(!after.empty() && after.back() == first, "upserted peer not last");
  fuzz::check(remove_peer(dir(), first.name), "upserted peer not removed");
  after = load_peers(dir());
  for (const auto& p : after) fuzz::check(p.name != first.name, "removed name still stored");
  std::size_t others = 0;
  for (const auto& p : parsed) others += p.name != first.name;
  fuzz::check(after.size() == others, "remove dropped other peers");
}

void identity(std::string_view text) {
  IdentityFile parsed;
  try {
    parsed = identity_from_json(text);
  } catch (const Error&) {
    return;
  }
  const std::string written = identity_to_json(parsed);
  fuzz::check(identity_from_json(written) == parsed, "identity changed through its text");

  clear_files();
  write_atomic(dir() / kIdentityFile, written);
  std::optional<StaticKeypair> expected;
  try {
    expected.emplace(decode_key(parsed.static_priv), decode_key(parsed.static_pub));
  } catch (const Error&) {
  }
  try {
    StaticKeypair got = load_or_create_identity(dir());
    fuzz::check(expected.has_value(), "identity with a bad key loaded");
    fuzz::check(got.private_key == expected->private_key && got.public_key == expected->public_key,
                "stored key pair changed");
  } catch (const Error&) {
    fuzz::check(!expected, "identity with good keys refused");
  }
}

void key(fuzz::Input& in) {
  auto raw = in.bytes(32);
  Key32 k{};
  std::copy(raw.begin(), raw.end(), k.begin());
  fuzz::check(decode_key(encode_key(k)) == k, "key changed through its text");
  std::string_view text = fuzz::Input::text_of(in.rest());
  try {
    Key32 d = decode_key(text);
    fuzz::check(encode_key(d) == text, "decoded key text is not canonical");
  } catch (const Error&) {
  }
}

void as_files(std::string_view text) {
  clear_files();
  write_atomic(dir() / kPeersFile, text);
  write_atomic(dir() / kIdentityFile, text);
  try {
    load_peers(dir());
  } catch (const Error&) {
  }
  try {
    load_or_create_identity(dir());
  } catch (const Error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  std::string tmpl = (base / "qor-fuzz-store-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) fuzz::fail("cannot make a scratch directory");
  dir() = tmpl;
  std::atexit(remove_dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  std::uint8_t mode = in.byte() % 4;
  if (mode == 2) {
    key(in);
    return 0;
  }
  std::string_view text = fuzz::Input::text_of(in.rest());
  switch (mode) {
    case 0: peers(text); break;
    case 1: identity(text); break;
    case 3: as_files(text); break;
  }
  return 0;
}
