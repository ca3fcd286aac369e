// Immutable, reference-counted bytes: one block shared by every view of it.
// Encoded frames, encrypted messages and decrypted plaintexts travel as
// SharedBytes, so handing one on (to a channel, to a WebSocket write) or
// taking a part of it (a frame's payload) copies nothing. Each view knows the
// size of the block it keeps alive, which is what holding it costs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <utility>

namespace qor {

class SharedBytes {
 public:
  SharedBytes() = default;

  // A fresh buffer of exactly `n` bytes in one allocation, left uninitialised,
  // and a pointer through which the owner fills it before sharing it.
  static std::pair<SharedBytes, std::uint8_t*> allocate(std::size_t n) {
    std::shared_ptr<std::uint8_t[]> block = std::make_shared_for_overwrite<std::uint8_t[]>(n);
    std::uint8_t* p = block.get();
    return {SharedBytes(std::move(block), p, n, n), p};
  }

  // The bytes [data, data + size) of `block`, which keeps them alive and
  // holds `block_size` bytes in all.
  static SharedBytes view_of(std::shared_ptr<const std::uint8_t[]> block, const std::uint8_t* data,
                             std::size_t size, std::size_t block_size) noexcept {
    return SharedBytes(std::move(block), data, size, block_size);
  }

  // A copy of `bytes` in a buffer of its own.
  static SharedBytes copy_of(std::span<const std::uint8_t> bytes) {
    auto [out, p] = allocate(bytes.size());
    if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
    return out;
  }

  const std::uint8_t* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  const std::uint8_t* begin() const noexcept { return data_; }
  const std::uint8_t* end() const noexcept { return data_ + size_; }
  std::uint8_t operator[](std::size_t i) const noexcept { return data_[i]; }
  std::span<const std::uint8_t> span() const noexcept { return {data_, size_}; }
  operator std::span<const std::uint8_t>() const noexcept { return span(); }
  // Bytes of the whole block this view keeps alive (0 for an empty default).
  std::size_t pinned() const noexcept { return block_size_; }

  // The bytes [offset, offset + length) of this view, sharing its buffer.
  // The range must lie inside the view.
  SharedBytes slice(std::size_t offset, std::size_t length) const noexcept {
    return SharedBytes(block_, data_ + offset, length, block_size_);
  }
  SharedBytes slice(std::size_t offset) const noexcept { return slice(offset, size_ - offset); }

  // The bytes of this view for writing, when this is the only view of its
  // buffer (nobody else can see them change); null otherwise. Lets a
  // message be decrypted where it was read.
  std::uint8_t* unique_data() const noexcept {
    return block_.use_count() == 1 ? const_cast<std::uint8_t*>(data_) : nullptr;
  }

  // Number of live views of the underlying buffer (0 for an empty default).
  long use_count() const noexcept { return block_.use_count(); }

 private:
  SharedBytes(std::shared_ptr<const std::uint8_t[]> block, const std::uint8_t* data, std::size_t size,
              std::size_t block_size)
      : block_(std::move(block)), data_(data), size_(size), block_size_(block_size) {}

  std::shared_ptr<const std::uint8_t[]> block_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t block_size_ = 0;
};

}  // namespace qor
