#include "frame.hpp"

#include "error.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace qor {

EncodedFrame encode_frame(std::uint8_t kind, std::uint32_t stream_id, std::uint8_t flags,
                          std::span<const std::uint8_t> payload) {
  auto [frame, p] = SharedBytes::allocate(FRAME_HEADER_LEN + payload.size());
  p[0] = kind;
  p[1] = static_cast<std::uint8_t>(stream_id >> 24);
  p[2] = static_cast<std::uint8_t>(stream_id >> 16);
  p[3] = static_cast<std::uint8_t>(stream_id >> 8);
  p[4] = static_cast<std::uint8_t>(stream_id);
  p[5] = flags;
  if (!payload.empty()) std::memcpy(p + FRAME_HEADER_LEN, payload.data(), payload.size());
  return frame;
}

Frame decode_frame(const SharedBytes& plaintext) {
  if (plaintext.size() < FRAME_HEADER_LEN) throw Error("frame too short");
  const std::uint8_t* p = plaintext.data();
  if (p[0] < 1 || p[0] > 4) throw Error(fmt::format("unknown frame kind {}", p[0]));
  const std::uint32_t stream_id = (std::uint32_t{p[1]} << 24) | (std::uint32_t{p[2]} << 16) |
                                  (std::uint32_t{p[3]} << 8) | std::uint32_t{p[4]};
  return Frame{static_cast<FrameKind>(p[0]), stream_id, p[5], plaintext.slice(FRAME_HEADER_LEN)};
}

std::optional<EncodedFrame> DataFrames::next() {
  const std::size_t n = count();
  if (index_ >= n) return std::nullopt;
  const std::size_t begin = index_ * MAX_CHUNK;
  const std::size_t len = std::min(MAX_CHUNK, message_.size() - begin);
  const std::uint8_t flags = index_ + 1 == n ? LAST_CHUNK : 0;
  ++index_;
  return encode_frame(FrameKind::Data, stream_id_, flags, message_.subspan(begin, len));
}

}  // namespace qor
