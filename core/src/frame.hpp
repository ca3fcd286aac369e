// Tunnel frames: the plaintext of one Noise transport message.
//
// Wire form: kind (1 byte), stream id (4 bytes, big-endian), flags (1 byte),
// then the payload up to the end of the plaintext. There is no length field.
#pragma once

#include "shared_bytes.hpp"

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>

namespace qor {

enum class FrameKind : std::uint8_t {
  Open = 1,   // the program opens a stream; empty, flags 0
  Data = 2,   // one chunk of one stream message
  Close = 3,  // end of a stream; empty, flags 0
  Hello = 4,  // the host's browser version document (JSON)
};

// The flags bit that marks the last chunk of a message.
inline constexpr std::uint8_t LAST_CHUNK = 0x01;
// Size of the frame header in front of the payload.
inline constexpr std::size_t FRAME_HEADER_LEN = 6;
// Largest Data payload: 65535 (largest transport message) - 16 (tag) - 6 (header).
inline constexpr std::size_t MAX_CHUNK = 65513;
// Largest stream message, either way: what a local client may send and what
// is reassembled from the host (64 MiB, inclusive).
inline constexpr std::size_t kMaxMessage = 64u * 1024 * 1024;

// A decoded frame. `payload` views into the decrypted buffer it came from and
// keeps that buffer alive.
struct Frame {
  FrameKind kind;
  std::uint32_t stream_id;
  std::uint8_t flags;
  SharedBytes payload;

  bool last_chunk() const noexcept { return (flags & LAST_CHUNK) != 0; }
};

// An encoded frame: exactly header + payload bytes, immutable and shared.
using EncodedFrame = SharedBytes;

// Builds one frame in a single allocation of the exact size. The payload
// length is not checked: Data payloads are kept within MAX_CHUNK by callers.
EncodedFrame encode_frame(std::uint8_t kind, std::uint32_t stream_id, std::uint8_t flags,
                          std::span<const std::uint8_t> payload);
inline EncodedFrame encode_frame(FrameKind kind, std::uint32_t stream_id, std::uint8_t flags,
                                 std::span<const std::uint8_t> payload = {}) {
  return encode_frame(static_cast<std::uint8_t>(kind), stream_id, flags, payload);
}

// Reads one decrypted plaintext without copying. Throws Error "frame too
// short" (under 6 bytes) or "unknown frame kind {byte}".
Frame decode_frame(const SharedBytes& plaintext);

// The Data frames of one stream message, made one at a time as they are
// asked for. Borrows the message: it must outlive the sequence.
//
//     for (EncodedFrame f : data_frames(id, message)) co_await send(f);
class DataFrames {
 public:
  DataFrames(std::uint32_t stream_id, std::span<const std::uint8_t> message) noexcept
      : stream_id_(stream_id), message_(message) {}

  // Number of frames: ceil(size / MAX_CHUNK), at least 1.
  std::size_t count() const noexcept {
    return message_.empty() ? 1 : (message_.size() + MAX_CHUNK - 1) / MAX_CHUNK;
  }

  // The next frame, or none after the last one.
  std::optional<EncodedFrame> next();

  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = EncodedFrame;
    using difference_type = std::ptrdiff_t;
    using pointer = const EncodedFrame*;
    using reference = const EncodedFrame&;

    iterator() = default;
    explicit iterator(DataFrames* seq) : seq_(seq) { ++*this; }
    reference operator*() const { return *current_; }
    pointer operator->() const { return &*current_; }
    iterator& operator++() {
      current_ = seq_->next();
      if (!current_) seq_ = nullptr;
      return *this;
    }
    void operator++(int) { ++*this; }
    bool operator==(const iterator& o) const noexcept { return seq_ == o.seq_; }

   private:
    DataFrames* seq_ = nullptr;
    std::optional<EncodedFrame> current_;
  };

  iterator begin() { return iterator(this); }
  iterator end() { return iterator(); }

 private:
  std::uint32_t stream_id_;
  std::span<const std::uint8_t> message_;
  std::size_t index_ = 0;
};

inline DataFrames data_frames(std::uint32_t stream_id, std::span<const std::uint8_t> message) noexcept {
  return DataFrames(stream_id, message);
}

}  // namespace qor
