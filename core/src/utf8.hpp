// UTF-8 helpers: a strict validity check (no overlong forms, no surrogates,
// nothing above U+10FFFF) and the escaping of control characters in text
// that comes from outside.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qor {

// The length (1 to 4) of the valid UTF-8 sequence that starts at `s[i]`, or
// 0 when none does there.
inline std::size_t utf8_sequence_at(std::string_view s, std::size_t i) noexcept {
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
  if (s.size() - i <= extra) return 0;
  const auto second = static_cast<unsigned char>(s[i + 1]);
  if (second < lo || second > hi) return 0;
  for (std::size_t k = 2; k <= extra; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  return extra + 1;
}

inline bool valid_utf8(std::string_view s) noexcept {
  for (std::size_t i = 0, n; i < s.size(); i += n)
    if ((n = utf8_sequence_at(s, i)) == 0) return false;
  return true;
}

// Text from outside (a host's name, a browser's name, a relay's reason) made
// harmless for a terminal or a log line: tab, line feed and carriage return
// become \t, \n and \r, every other C0 control, DEL, every C1 control
// (U+0080 to U+009F) and every byte that is not part of valid UTF-8 become
// \xNN per byte (lower-case hex); everything else is kept as it is.
std::string escape_controls(std::string_view text);

}  // namespace qor
