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
std::size_t utf8_sequence_at(std::string_view s, std::size_t i) noexcept;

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
