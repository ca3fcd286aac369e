#include "store.hpp"

#include "base64.hpp"
#include "error.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>

namespace qor {
namespace fs = std::filesystem;

namespace {

void wipe(std::string& s) { OPENSSL_cleanse(s.data(), s.size()); }

// Wipes a string holding key text when leaving the scope.
struct Wiped {
  std::string& s;
  ~Wiped() { wipe(s); }
};

Error os_error(int err) { return Error::from(std::error_code(err, std::generic_category())); }

// Creates `dir` and its missing ancestors, each with mode 0700; existing
// directories are left as they are.
void create_dirs(const fs::path& dir) {
  if (dir.empty()) return;
  if (::mkdir(dir.c_str(), 0700) == 0) return;
  int err = errno;
  if (err == ENOENT) {
    const fs::path parent = dir.parent_path();
    if (parent != dir) {
      create_dirs(parent);
      if (::mkdir(dir.c_str(), 0700) == 0) return;
      err = errno;
    }
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
  throw os_error(err);
}

// Closes a file descriptor when leaving the scope.
struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

// The whole file, or nothing when it does not exist. Only a regular file (a
// symbolic link to one included) of at most kMaxStoreFileSize bytes is
// read: a device would never end and a FIFO would wait for a writer.
std::optional<std::string> read_file(const fs::path& path) {
  const auto fail = [&](Error e) { return e.context(fmt::format("read {}", path.native())); };
  // Without O_NONBLOCK, opening a FIFO would wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw fail(os_error(errno));
  }
  const FdCloser closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw fail(os_error(errno));
  if (S_ISDIR(st.st_mode)) throw fail(os_error(EISDIR));
  if (!S_ISREG(st.st_mode)) throw fail(Error("not a regular file"));
  const auto too_large = [&] { return fail(Error(fmt::format("larger than {} MiB", kMaxStoreFileSize >> 20))); };
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxStoreFileSize) throw too_large();

  std::string data;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw fail(os_error(errno));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    // The file may grow while it is read.
    if (data.size() > kMaxStoreFileSize) throw too_large();
  }
  return data;
}

constexpr std::string_view kLockFile = "store.lock";

// An exclusive advisory lock of the store, held while the object lives: every
// read-modify-write of a store file holds it, so that programs changing the
// store at the same time take turns, none undoes another's change, and only
// one at a time uses a temporary file. The lock file is created in the
// configuration directory (which is created if needed) and never removed,
// since removing it would let two programs lock two different files.
class StoreLock {
 public:
  explicit StoreLock(const fs::path& dir) {
    with_context(fmt::format("create {}", dir.native()), [&] { create_dirs(dir); });
    const fs::path path = dir / kLockFile;
    const auto fail = [&](int err) { return os_error(err).context(fmt::format("lock {}", path.native())); };
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd_ < 0) throw fail(errno);
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd_);
      throw fail(err);
    }
  }
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;
  // Closing the file releases the lock.
  ~StoreLock() { ::close(fd_); }

 private:
  int fd_ = -1;
};

template <class F>
auto parse_file(const fs::path& path, F&& parse) {
  return with_context(fmt::format("parse {}", path.native()), std::forward<F>(parse));
}

}  // namespace

void write_atomic(const fs::path& path, std::string_view bytes) {
  // A path that is a root (or nothing) has no parent to write in.
  if (path.empty() || path.relative_path().empty()) throw Error("bad path");
  const fs::path dir = path.parent_path();
  with_context(fmt::format("create {}", dir.native()), [&] { create_dirs(dir); });

  fs::path tmp = path;
  tmp.replace_extension("json.tmp");
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw os_error(errno).context(fmt::format("write {}", tmp.native()));
  // A stray temporary file from an earlier run keeps its mode; make sure
  // the key material never lands in a file others can read.
  if (::fchmod(fd, 0600) != 0) {
    const int err = errno;
    ::close(fd);
    throw os_error(err).context(fmt::format("write {}", tmp.native()));
  }

  auto fail = [&](int err) {
    ::close(fd);
    throw os_error(err);
  };
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    if (n == 0) {
      ::close(fd);
      throw Error("failed to write whole buffer");
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) fail(errno);
  ::close(fd);

  if (::rename(tmp.c_str(), path.c_str()) != 0)
    throw os_error(errno).context(fmt::format("rename to {}", path.native()));
}

std::vector<Peer> load_peers(const fs::path& dir) {
  const fs::path path = dir / kPeersFile;
  const auto text = read_file(path);
  if (!text) return {};
  return parse_file(path, [&] { return peers_from_json(*text); });
}

namespace {

void write_peers(const fs::path& dir, const std::vector<Peer>& peers) {
  write_atomic(dir / kPeersFile, peers_to_json(peers));
}

bool has_name(const std::vector<Peer>& peers, std::string_view name) {
  return std::any_of(peers.begin(), peers.end(), [&](const Peer& p) { return p.name == name; });
}

}  // namespace

void save_peers(const fs::path& dir, const std::vector<Peer>& peers) {
  const StoreLock lock(dir);
  write_peers(dir, peers);
}

void upsert_peer(const fs::path& dir, const Peer& peer) {
  const StoreLock lock(dir);
  auto peers = load_peers(dir);
  std::erase_if(peers, [&](const Peer& p) { return p.name == peer.name; });
  peers.push_back(peer);
  write_peers(dir, peers);
}

bool remove_peer(const fs::path& dir, std::string_view name) {
  // Nothing to remove needs no lock and writes nothing (nor creates the
  // directory); otherwise the list is read again under the lock.
  if (!has_name(load_peers(dir), name)) return false;
  const StoreLock lock(dir);
  auto peers = load_peers(dir);
  if (std::erase_if(peers, [&](const Peer& p) { return p.name == name; }) == 0) return false;
  write_peers(dir, peers);
  return true;
}

namespace {

StaticKeypair identity_of_text(const fs::path& path, const std::string& text) {
  IdentityFile file = parse_file(path, [&] { return identity_from_json(text); });
  const Wiped priv_wiped{file.static_priv};
  // A key that does not decode names the file and the field.
  const auto key = [&](const char* field, const std::string& value) {
    return parse_file(path, [&] { return with_context(field, [&] { return decode_key(value); }); });
  };
  return StaticKeypair(key("static_priv", file.static_priv), key("static_pub", file.static_pub));
}

}  // namespace

StaticKeypair load_or_create_identity(const fs::path& dir) {
  const fs::path path = dir / kIdentityFile;
  auto text = read_file(path);
  if (!text) {
    // Created under the lock, so that programs starting at the same time in
    // an empty directory all end up with the one identity that is stored.
    const StoreLock lock(dir);
    text = read_file(path);
    if (!text) {
      StaticKeypair kp = generate_static_keypair();
      IdentityFile file{encode_key(kp.private_key), encode_key(kp.public_key)};
      const Wiped priv_wiped{file.static_priv};
      std::string json = identity_to_json(file);
      const Wiped json_wiped{json};
      write_atomic(path, json);
      return kp;
    }
  }
  const Wiped text_wiped{*text};
  return identity_of_text(path, *text);
}

}  // namespace qor
