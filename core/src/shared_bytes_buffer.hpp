// Reading messages straight into the blocks that then carry them as
// SharedBytes, taken from a BufferPool or from the heap.
#pragma once

#include "buffer_pool.hpp"
#include "shared_bytes.hpp"

#include <boost/asio/buffer.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>

namespace qor {

// A dynamic buffer (as Asio and Beast read into) whose bytes are handed on
// as SharedBytes without a copy: a message is read into the buffer that
// then carries it. It grows to exactly what the first two reads ask for, so a
// message of one WebSocket frame (a first small read, then the rest of the
// frame) sits in a buffer of its own size; after that it grows by doubling,
// and a message that ends up in a block much larger than itself is moved
// into one that fits when it is taken. With a pool (buffer_pool.hpp), its
// blocks come from there and go back once the message has been delivered.
class SharedBytesBuffer {
 public:
  using const_buffers_type = boost::asio::const_buffer;
  using mutable_buffers_type = boost::asio::mutable_buffer;

  explicit SharedBytesBuffer(std::size_t max_size, BufferPool* pool = nullptr) noexcept
      : max_(max_size), pool_(pool) {}

  std::size_t size() const noexcept { return size_; }
  std::size_t max_size() const noexcept { return max_; }
  std::size_t capacity() const noexcept { return capacity_; }
  const_buffers_type data() const noexcept { return {begin_, size_}; }

  mutable_buffers_type prepare(std::size_t n) {
    if (n > max_ - size_) throw std::length_error("SharedBytesBuffer too long");
    if (size_ + n > capacity_) {
      std::size_t want = size_ + n;
      if (++growths_ > 2) want = std::max(want, std::min(max_, 2 * capacity_));
      grow(want);
    }
    return {begin_ + size_, n};
  }
  void commit(std::size_t n) noexcept { size_ += std::min(n, capacity_ - size_); }
  void consume(std::size_t n) noexcept {
    n = std::min(n, size_);
    begin_ += n;
    capacity_ -= n;
    size_ -= n;
  }

  // The bytes read so far; the buffer starts afresh.
  SharedBytes take();

 private:
  // Moves the bytes read so far into a block of at least `want` bytes.
  void grow(std::size_t want);

  std::shared_ptr<std::uint8_t[]> block_;
  std::size_t block_size_ = 0;
  std::uint8_t* begin_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::size_t growths_ = 0;
  std::size_t max_;
  BufferPool* pool_;
};

}  // namespace qor
