#include "store_json.hpp"

#include "error.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <span>

namespace qor {

// ---------------------------------------------------------------------------
// Writing JSON

namespace {

using ordered_json = nlohmann::ordered_json;

// The indented form. Every text the program stores is UTF-8 (command-line
// values and the device name are checked, everything else was read as
// JSON); bytes that are not would be written as U+FFFD, so that the file
// still reads back.
std::string indented(const ordered_json& doc) {
  return doc.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace

std::string peers_to_json(const std::vector<Peer>& peers) {
  auto doc = ordered_json::array();
  for (const auto& p : peers)
    doc.push_back({{"name", p.name}, {"relay_url", p.relay_url}, {"routing_id", p.routing_id}, {"peer_pub", p.peer_pub}});
  return indented(doc);
}

std::string identity_to_json(const IdentityFile& identity) {
  ordered_json doc = {{"static_priv", identity.static_priv}, {"static_pub", identity.static_pub}};
  std::string text = indented(doc);
  // The document's copy of the private key goes with it.
  auto& priv = doc["static_priv"].get_ref<std::string&>();
  OPENSSL_cleanse(priv.data(), priv.size());
  return text;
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

}  // namespace qor
