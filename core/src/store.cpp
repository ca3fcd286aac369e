#include "store.hpp"

#include "error.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>

namespace qor {
namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Key text

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int symbol_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

Key32 decode_key(std::string_view text) {
  // 32 bytes are 43 symbols (258 bits, the last 2 unused) and one "=".
  const Error bad("invalid 32-byte base64 key");
  if (text.size() != 44 || text[43] != '=') throw bad;
  Key32 key{};
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t out = 0;
  for (std::size_t i = 0; i < 43; ++i) {
    const int v = symbol_value(text[i]);
    if (v < 0) throw bad;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      key[out++] = static_cast<std::uint8_t>(acc >> bits);
      acc &= (1u << bits) - 1;
    }
  }
  if (out != 32 || acc != 0) throw bad;
  return key;
}

std::string encode_key(const Key32& key) {
  std::string s;
  s.reserve(44);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::uint8_t b : key) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      s += kAlphabet[(acc >> bits) & 63];
    }
  }
  s += kAlphabet[(acc << (6 - bits)) & 63];
  s += '=';
  return s;
}

// ---------------------------------------------------------------------------
// Writing JSON

void append_json_string(std::string& out, std::string_view s) {
  out += '"';
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20)
          out += fmt::format("\\u{:04x}", c);
        else
          out += ch;
    }
  }
  out += '"';
}

namespace {

using Member = std::pair<std::string_view, const std::string*>;

// One object in the indented form, its members at `indent` + 2 spaces.
void append_object(std::string& out, std::initializer_list<Member> members, std::size_t indent) {
  out += "{";
  bool first = true;
  for (const auto& [key, value] : members) {
    out += first ? "\n" : ",\n";
    first = false;
    out.append(indent + 2, ' ');
    append_json_string(out, key);
    out += ": ";
    append_json_string(out, *value);
  }
  out += '\n';
  out.append(indent, ' ');
  out += '}';
}

}  // namespace

std::string peers_to_json(const std::vector<Peer>& peers) {
  if (peers.empty()) return "[]";
  std::string out = "[";
  bool first = true;
  for (const auto& p : peers) {
    out += first ? "\n  " : ",\n  ";
    first = false;
    append_object(out,
                  {{"name", &p.name},
                   {"relay_url", &p.relay_url},
                   {"routing_id", &p.routing_id},
                   {"peer_pub", &p.peer_pub}},
                  2);
  }
  out += "\n]";
  return out;
}

std::string identity_to_json(const IdentityFile& identity) {
  std::string out;
  append_object(out, {{"static_priv", &identity.static_priv}, {"static_pub", &identity.static_pub}}, 0);
  return out;
}

// ---------------------------------------------------------------------------
// Reading JSON
//
// The JSON reader hands every event to a handler that knows the expected
// shape: records of string fields, either as an object (members in any
// order, unknown ones skipped whatever their value, each known one at most
// once, all required) or as an array of exactly the field values. Knowing
// every key lets it refuse duplicates, which a plain DOM parse would merge.

namespace {

// An input iterator that publishes how far the reader has read, so errors
// found by the handler can name a line and column.
class TrackingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackingIterator() = default;
  TrackingIterator(const char* p, const char** mark) : p_(p), mark_(mark) {}
  reference operator*() const { return *p_; }
  TrackingIterator& operator++() {
    ++p_;
    if (mark_) *mark_ = p_;
    return *this;
  }
  TrackingIterator operator++(int) {
    auto old = *this;
    ++*this;
    return old;
  }
  bool operator==(const TrackingIterator& o) const { return p_ == o.p_; }

 private:
  const char* p_ = nullptr;
  const char** mark_ = nullptr;
};

struct Shape {
  std::string_view struct_name;  // "Peer", "IdentityFile"
  std::span<const std::string_view> fields;
};

constexpr std::string_view kPeerFields[] = {"name", "relay_url", "routing_id", "peer_pub"};
constexpr std::string_view kIdentityFields[] = {"static_priv", "static_pub"};
constexpr Shape kPeerShape{"Peer", kPeerFields};
constexpr Shape kIdentityShape{"IdentityFile", kIdentityFields};

using Record = std::vector<std::string>;

class RecordReader {
 public:
  using json = nlohmann::json;
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  // `list`: the text is an array of records, else one record.
  RecordReader(std::string_view text, Shape shape, bool list)
      : text_(text), shape_(shape), list_(list), mark_(text.data()) {}

  std::vector<Record> read() {
    // The reader would skip a byte-order mark; the files must not have one.
    if (text_.starts_with("\xEF\xBB\xBF")) fail_at(0, "expected value, found a byte-order mark");
    TrackingIterator first(text_.data(), &mark_), last(text_.data() + text_.size(), nullptr);
    json::sax_parse(first, last, this);
    return std::move(records_);
  }

  // -- SAX events
  bool null() { return scalar("null"); }
  bool boolean(bool) { return scalar("boolean"); }
  bool number_integer(number_integer_t) { return scalar("integer"); }
  bool number_unsigned(number_unsigned_t) { return scalar("integer"); }
  bool number_float(number_float_t, const string_t&) { return scalar("floating point number"); }
  bool binary(binary_t&) { return scalar("binary data"); }

  bool string(string_t& s) {
    if (skipping()) return true;
    Frame* f = top();
    if (f && f->kind != Frame::List) {
      if (f->kind == Frame::Object) {
        f->values[f->pending] = std::move(s);
      } else if (f->count < shape_.fields.size()) {
        f->values[f->count] = std::move(s);
      }
      if (f->kind == Frame::Array) ++f->count;
      return true;
    }
    return mismatch("string");
  }

  bool start_object(std::size_t) { return open(Frame::Object, "map"); }
  bool start_array(std::size_t) { return open(Frame::Array, "sequence"); }

  bool key(string_t& k) {
    if (skip_depth_) return true;
    Frame& f = *top();  // the reader only reports keys inside objects
    const auto it = std::find(shape_.fields.begin(), shape_.fields.end(), k);
    if (it == shape_.fields.end()) {
      skip_next_ = true;
      return true;
    }
    const auto i = static_cast<std::size_t>(it - shape_.fields.begin());
    if (f.seen[i]) fail(fmt::format("duplicate field `{}`", k));
    f.seen[i] = true;
    f.pending = i;
    return true;
  }

  bool end_object() {
    if (skip_depth_) return --skip_depth_, true;
    Frame& f = stack_.back();
    for (std::size_t i = 0; i < shape_.fields.size(); ++i)
      if (!f.seen[i]) fail(fmt::format("missing field `{}`", shape_.fields[i]));
    finish_record();
    return true;
  }

  bool end_array() {
    if (skip_depth_) return --skip_depth_, true;
    Frame& f = stack_.back();
    if (f.kind == Frame::List) {
      stack_.pop_back();
      return true;
    }
    if (f.count != shape_.fields.size())
      fail(fmt::format("invalid length {}, expected struct {} with {} elements", f.count,
                       shape_.struct_name, shape_.fields.size()));
    finish_record();
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    // The reader's text is "[json.exception.parse_error.101] parse error at
    // line 1, column 5: ..."; keep it without the bracketed tag.
    std::string_view what = e.what();
    if (what.starts_with("[")) {
      const auto end = what.find("] ");
      if (end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    throw Error(std::string(what));
  }

 private:
  struct Frame {
    enum Kind { List, Object, Array } kind;
    std::vector<std::string> values;
    std::vector<bool> seen;
    std::size_t pending = 0;  // Object: the field the next value fills
    std::size_t count = 0;    // Array: elements so far
  };

  Frame* top() { return stack_.empty() ? nullptr : &stack_.back(); }

  // Inside a skipped value, or about to start one (an unknown member's
  // value, an element of a positional record beyond its fields)?
  bool skipping() {
    if (skip_depth_) return true;
    if (skip_next_) return skip_next_ = false, true;
    Frame* f = top();
    if (f && f->kind == Frame::Array && f->count >= shape_.fields.size()) return ++f->count, true;
    return false;
  }

  bool scalar(std::string_view what) {
    if (skipping()) return true;
    return mismatch(what);
  }

  bool open(Frame::Kind kind, std::string_view what) {
    if (skipping()) return ++skip_depth_, true;
    Frame* f = top();
    const bool record_here = f ? f->kind == Frame::List : !list_;
    if (record_here) {
      Frame r{kind, std::vector<std::string>(shape_.fields.size()),
              std::vector<bool>(shape_.fields.size()), 0, 0};
      stack_.push_back(std::move(r));
      return true;
    }
    if (!f && kind == Frame::Array) {
      stack_.push_back(Frame{Frame::List, {}, {}, 0, 0});
      return true;
    }
    return mismatch(what);
  }

  [[noreturn]] bool mismatch(std::string_view what) {
    const Frame* f = top();
    std::string expected;
    if (!f)
      expected = list_ ? "a sequence" : fmt::format("struct {}", shape_.struct_name);
    else if (f->kind == Frame::List)
      expected = fmt::format("struct {}", shape_.struct_name);
    else
      expected = "a string";
    fail(fmt::format("invalid type: {}, expected {}", what, expected));
  }

  void finish_record() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    records_.push_back(std::move(f.values));
  }

  [[noreturn]] void fail(const std::string& msg) {
    fail_at(static_cast<std::size_t>(mark_ - text_.data()), msg);
  }

  // "{msg} at line {l} column {c}": lines from 1; the column is the byte
  // count into the line up to where reading stopped.
  [[noreturn]] void fail_at(std::size_t offset, const std::string& msg) {
    const std::string_view before = text_.substr(0, offset);
    const auto line = 1 + std::count(before.begin(), before.end(), '\n');
    const auto nl = before.rfind('\n');
    const auto column = nl == std::string_view::npos ? offset : offset - nl - 1;
    throw Error(fmt::format("{} at line {} column {}", msg, line, std::max<std::size_t>(column, 1)));
  }

  std::string_view text_;
  Shape shape_;
  bool list_;
  const char* mark_;
  std::vector<Frame> stack_;
  std::vector<Record> records_;
  bool skip_next_ = false;
  std::size_t skip_depth_ = 0;
};

Peer to_peer(Record&& r) {
  return Peer{std::move(r[0]), std::move(r[1]), std::move(r[2]), std::move(r[3])};
}

}  // namespace

std::vector<Peer> peers_from_json(std::string_view text) {
  auto records = RecordReader(text, kPeerShape, true).read();
  std::vector<Peer> peers;
  peers.reserve(records.size());
  for (auto& r : records) peers.push_back(to_peer(std::move(r)));
  return peers;
}

IdentityFile identity_from_json(std::string_view text) {
  auto records = RecordReader(text, kIdentityShape, false).read();
  auto& r = records.at(0);
  return IdentityFile{std::move(r[0]), std::move(r[1])};
}

// ---------------------------------------------------------------------------
// Files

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
