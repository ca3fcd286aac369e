/*
 * Builds and reads the 6-byte frame header, and cuts stream messages into Data frames. Decoding
 * checks the kind, reads the big-endian stream id and makes the payload a slice of the input, so
 * nothing is copied. DataFrames::next hands out one MAX_CHUNK piece per call and flags the final
 * piece LAST_CHUNK.
 */
#include "frame.hpp"

#include "error.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace qor {

EncodedFrame encode_frame(std::uint8_t kind, std::uint32_t stream_id, std::uint8_t flags,
                          std::span<const std::uint8_t> payload) {
  return EncodedFrame(kind, stream_id, flags, SharedBytes::copy_of(payload));
}

SharedBytes EncodedFrame::joined() const {
  auto [out, p] = SharedBytes::allocate(size());
  // With no frame the header is not copied, so an empty frame joins to an empty buffer.
  if (size() == 0) return out;
  std::memcpy(p, header_.data(), FRAME_HEADER_LEN);
  if (!payload_.empty()) std::memcpy(p + FRAME_HEADER_LEN, payload_.data(), payload_.size());
  return out;
}

Frame decode_frame(const SharedBytes& plaintext) {
  if (plaintext.size() < FRAME_HEADER_LEN) throw Error("frame too short");
  const std::uint8_t* p = plaintext.data();
  // Kinds outside 1..4 are rejected before the cast to FrameKind.
  if (p[0] < 1 || p[0] > 4) throw Error(fmt::format("unknown frame kind {}", p[0]));
  const std::uint32_t stream_id = (std::uint32_t{p[1]} << 24) | (std::uint32_t{p[2]} << 16) |
                                  (std::uint32_t{p[3]} << 8) | std::uint32_t{p[4]};
  return Frame{static_cast<FrameKind>(p[0]), stream_id, p[5], plaintext.slice(FRAME_HEADER_LEN)};
}

Frame decode_frame(const EncodedFrame& frame) {
  if (frame.empty()) throw Error("frame too short");
  auto h = frame.header();
  if (h[0] < 1 || h[0] > 4) throw Error(fmt::format("unknown frame kind {}", h[0]));
  const std::uint32_t stream_id =
      (std::uint32_t{h[1]} << 24) | (std::uint32_t{h[2]} << 16) | (std::uint32_t{h[3]} << 8) | std::uint32_t{h[4]};
  return Frame{static_cast<FrameKind>(h[0]), stream_id, h[5], frame.payload()};
}

std::optional<EncodedFrame> DataFrames::next() {
  const std::size_t n = count();
  if (index_ >= n) return std::nullopt;
  const std::size_t begin = index_ * MAX_CHUNK;
  // Example: for 131027 bytes, count is 3; the third frame starts at 131026, has length 1 and
  // carries LAST_CHUNK. An empty message still yields one empty LAST_CHUNK frame.
  const std::size_t len = std::min(MAX_CHUNK, message_.size() - begin);
  const std::uint8_t flags = index_ + 1 == n ? LAST_CHUNK : 0;
  ++index_;
  // The payload is a view only when shared_ holds this very message; the non-empty check keeps an
  // empty message on the copy path, which copies nothing.
  if (shared_.data() == message_.data() && !message_.empty())
    return encode_frame(FrameKind::Data, stream_id_, flags, shared_.slice(begin, len));
  return encode_frame(FrameKind::Data, stream_id_, flags, message_.subspan(begin, len));
}

}  // namespace qor
