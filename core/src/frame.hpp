// Tunnel frames: the plaintext of one Noise transport message.
//
// Wire form: kind (1 byte), stream id (4 bytes, big-endian), flags (1 byte),
// then the payload up to the end of the plaintext. There is no length field.
#pragma once

#include "shared_bytes.hpp"

#include <array>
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

// An encoded frame: its 6 header bytes and its payload, kept apart so that a
// Data frame's payload is a view of the message it was cut from. The tunnel
// writer encrypts the two pieces straight into the transport message; no
// frame is ever assembled in a buffer of its own on the way.
class EncodedFrame {
 public:
  // No frame at all (empty).
  EncodedFrame() = default;
  EncodedFrame(std::uint8_t kind, std::uint32_t stream_id, std::uint8_t flags, SharedBytes payload) noexcept
      : header_{kind,
                static_cast<std::uint8_t>(stream_id >> 24),
                static_cast<std::uint8_t>(stream_id >> 16),
                static_cast<std::uint8_t>(stream_id >> 8),
                static_cast<std::uint8_t>(stream_id),
                flags},
        present_(true),
        payload_(std::move(payload)) {}

  std::span<const std::uint8_t> header() const noexcept { return header_; }
  const SharedBytes& payload() const noexcept { return payload_; }
  // Header and payload bytes; 0 for no frame.
  std::size_t size() const noexcept { return present_ ? FRAME_HEADER_LEN + payload_.size() : 0; }
  bool empty() const noexcept { return !present_; }
  // Header then payload in one buffer of their own (a copy).
  SharedBytes joined() const;

 private:
  std::array<std::uint8_t, FRAME_HEADER_LEN> header_{};
  bool present_ = false;
  SharedBytes payload_;
};

// A frame with a copy of `payload`. The payload length is not checked: Data
// payloads are kept within MAX_CHUNK by callers.
EncodedFrame encode_frame(std::uint8_t kind, std::uint32_t stream_id, std::uint8_t flags,
                          std::span<const std::uint8_t> payload);
inline EncodedFrame encode_frame(FrameKind kind, std::uint32_t stream_id, std::uint8_t flags,
                                 std::span<const std::uint8_t> payload = {}) {
  return encode_frame(static_cast<std::uint8_t>(kind), stream_id, flags, payload);
}
// A frame whose payload is `payload` itself, shared.
inline EncodedFrame encode_frame(FrameKind kind, std::uint32_t stream_id, std::uint8_t flags,
                                 const SharedBytes& payload) {
  return EncodedFrame(static_cast<std::uint8_t>(kind), stream_id, flags, payload);
}

// Reads one decrypted plaintext without copying. Throws Error "frame too
// short" (under 6 bytes) or "unknown frame kind {byte}".
Frame decode_frame(const SharedBytes& plaintext);
// The same for a frame that never left the process (its payload shared).
Frame decode_frame(const EncodedFrame& frame);

// The Data frames of one stream message, made one at a time as they are
// asked for. For a message given as SharedBytes every payload is a view of
// it; for one given as plain bytes (borrowed: it must outlive the sequence)
// each payload is a copy of its chunk.
//
//     for (EncodedFrame f : data_frames(id, message)) co_await send(f);
class DataFrames {
 public:
  DataFrames(std::uint32_t stream_id, std::span<const std::uint8_t> message) noexcept
      : stream_id_(stream_id), message_(message) {}
  DataFrames(std::uint32_t stream_id, SharedBytes message) noexcept
      : stream_id_(stream_id), message_(message.span()), shared_(std::move(message)) {}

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
  SharedBytes shared_;  // the message, when it is shared
  std::size_t index_ = 0;
};

inline DataFrames data_frames(std::uint32_t stream_id, std::span<const std::uint8_t> message) noexcept {
  return DataFrames(stream_id, message);
}
inline DataFrames data_frames(std::uint32_t stream_id, const SharedBytes& message) noexcept {
  return DataFrames(stream_id, message);
}

}  // namespace qor
