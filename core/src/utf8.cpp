#include "utf8.hpp"

namespace qor {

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
    i += n == 0 ? 1 : n;
  }
  return out;
}

}  // namespace qor
