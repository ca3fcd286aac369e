// UTF-8 and Unicode white space: the one decoder every module uses.
//
//     utf8_sequence_at(s, i)     length of the valid sequence at s[i], 0 for none
//     valid_utf8(bytes)          strict: no overlong forms, surrogates or code points above U+10FFFF
//     lossy_utf8(bytes)          invalid sequences replaced by U+FFFD, as lossy decoders do
//     trim_white_space(text)     Unicode White_Space removed at both ends
//     split_white_space(text)    pieces between runs of white space
//     escape_controls(text)      outside text made harmless for a terminal or a log line
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qor {

// The length (1 to 4) of the valid UTF-8 sequence that starts at `s[i]`, or
// 0 when none does there.
std::size_t utf8_sequence_at(std::string_view s, std::size_t i) noexcept;

// The code point that starts at `s[i]`, advancing `i` past it. An invalid
// sequence yields U+FFFD and consumes its longest valid beginning (at least
// one byte). `i` must be inside `s`.
char32_t next_code_point(std::string_view s, std::size_t& i) noexcept;

bool valid_utf8(std::string_view s) noexcept;
inline bool valid_utf8(std::span<const std::uint8_t> bytes) noexcept {
  return valid_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// `s` as UTF-8 with every maximal invalid subsequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view s);
inline std::string lossy_utf8(std::span<const std::uint8_t> bytes) {
  return lossy_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Unicode White_Space.
bool is_white_space(char32_t c) noexcept;

// `s` without white space at either end (bytes that do not form UTF-8 count
// as text).
std::string_view trim_white_space(std::string_view s) noexcept;

// The pieces of `s` between runs of white space; white space at either end
// gives no empty piece.
std::vector<std::string_view> split_white_space(std::string_view s);

// Text from outside (a host's name, a browser's name, a relay's reason) made
// harmless for a terminal or a log line: tab, line feed and carriage return
// become \t, \n and \r, every other C0 control, DEL, every C1 control
// (U+0080 to U+009F) and every byte that is not part of valid UTF-8 become
// \xNN per byte (lower-case hex); everything else is kept as it is.
std::string escape_controls(std::string_view text);

}  // namespace qor
