/*
 * Strict UTF-8 decoding and Unicode white-space handling over byte strings. next_code_point
 * decodes with replacement and utf8_sequence_at only measures; both use the same lead-byte ranges
 * and the same narrowed second-byte ranges. Validation, lossy conversion, trimming, splitting and
 * escaping are all built on these two, so every function agrees on which bytes form valid UTF-8.
 */
#include "utf8.hpp"

#include <cstring>

namespace qor {

// Precondition: i < s.size(). Each call advances i by at least one byte, so loops built on it
// always end. A bad continuation byte is not consumed: for E2 41 the call returns U+FFFD after
// taking only E2, and the next call reads 41 as 'A'.
char32_t next_code_point(std::string_view s, std::size_t& i) noexcept {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i++);
  if (c < 0x80) return c;
  int len = 0;
  char32_t cp = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  // C0 and C1 are left out because they could only encode code points below U+0080; F5 to FF and
  // stray continuation bytes 80 to BF fall through to the else branch.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;  // no overlong forms
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;  // no overlong forms
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0xFFFD;
  }
  for (int k = 1; k < len; ++k) {
    if (i >= s.size()) return 0xFFFD;
    unsigned char n = b(i);
    // Only the second byte has a narrowed range; every later byte just has to be a continuation
    // byte (80 to BF).
    if (k == 1 ? (n < lo || n > hi) : (n < 0x80 || n > 0xBF)) return 0xFFFD;
    cp = (cp << 6) | (n & 0x3F);
    ++i;
  }
  return cp;
}

std::size_t utf8_sequence_at(std::string_view s, std::size_t i) noexcept {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  std::size_t extra;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    extra = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    extra = 2;
    if (c == 0xE0) lo = 0xA0;  // no overlong forms
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    extra = 3;
    if (c == 0xF0) lo = 0x90;  // no overlong forms
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  // The whole sequence must fit: with extra continuation bytes needed, fewer than extra + 1 bytes
  // from i gives 0. For example, a lone E2 as the last byte gives size − i = 1 <= 2, so the result
  // is 0.
  if (s.size() - i <= extra) return 0;
  const auto second = static_cast<unsigned char>(s[i + 1]);
  if (second < lo || second > hi) return 0;
  for (std::size_t k = 2; k <= extra; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  return extra + 1;
}

bool valid_utf8(std::string_view s) noexcept {
  std::size_t i = 0;
  while (i < s.size()) {
    // Plain ASCII eight bytes at a time.
    while (s.size() - i >= 8) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      // The fast path stops at a word holding any byte with its top bit set, and the per-sequence
      // check then takes over at that position; memcpy makes the unaligned read well defined.
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i == s.size()) break;
    std::size_t n = utf8_sequence_at(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

namespace {

// cp comes from next_code_point, so it never exceeds U+10FFFF; U+FFFD takes the three-byte branch
// as EF BF BD.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Each invalid beginning becomes one U+FFFD, so the output can outgrow the input: a lone 80 byte
  // turns into three bytes, and the reserve is only a first guess.
  for (std::size_t i = 0; i < s.size();) append_utf8(out, next_code_point(s, i));
  return out;
}

bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> pieces;
  std::size_t i = 0;
  std::size_t start = std::string_view::npos;
  while (i < s.size()) {
    std::size_t at = i;
    // Invalid bytes decode to U+FFFD, which is not white space, so they stay inside pieces rather
    // than splitting them.
    bool ws = is_white_space(next_code_point(s, i));
    if (ws && start != std::string_view::npos) {
      pieces.push_back(s.substr(start, at - start));
      start = std::string_view::npos;
    } else if (!ws && start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) pieces.push_back(s.substr(start));
  return pieces;
}

std::string_view trim_white_space(std::string_view s) noexcept {
  std::size_t i = 0;
  std::size_t first = s.size();
  std::size_t last = 0;
  while (i < s.size()) {
    std::size_t at = i;
    if (!is_white_space(next_code_point(s, i))) {
      if (first == s.size()) first = at;
      // last marks the end of the latest non-white code point, so a multi-byte final character is
      // kept whole. For example, with space, space, a, b, C2 A0, first is 2, last is 4, and the
      // result is "ab".
      last = i;
    }
  }
  // Empty or all-white input gives an empty view, not a view into s.
  return first == s.size() ? std::string_view{} : s.substr(first, last - first);
}

std::string escape_controls(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  auto escape_byte = [&](unsigned char b) {
    out += "\\x";
    out += kHex[b >> 4];
    out += kHex[b & 15];
  };
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t n = utf8_sequence_at(text, i);
    // A one-byte sequence at 0x20 or above, other than DEL, is printable ASCII and is copied as it
    // is.
    if (n == 1 && c >= 0x20 && c != 0x7F) {
      out += text[i];
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (n == 0 || n == 1 || (c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0)) {
      // A C0 control or DEL, a byte that is not UTF-8, or a C1 control
      // (U+0080 to U+009F, encoded as C2 80 to C2 9F).
      for (std::size_t k = 0; k < (n == 0 ? 1 : n); ++k) escape_byte(static_cast<unsigned char>(text[i + k]));
    } else {
      out.append(text.substr(i, n));
    }
    // A byte that starts no valid sequence is escaped and skipped alone, so the next byte gets its
    // own chance to begin a valid sequence.
    i += n == 0 ? 1 : n;
  }
  return out;
}

}  // namespace qor
