#include "shared_bytes_buffer.hpp"

#include <cstring>
#include <tuple>

namespace qor {

void SharedBytesBuffer::grow(std::size_t want) {
  std::shared_ptr<std::uint8_t[]> block;
  std::size_t capacity = want;
  if (pool_) std::tie(block, capacity) = pool_->take(want);
  else block = std::make_shared_for_overwrite<std::uint8_t[]>(want);
  if (size_ > 0) std::memcpy(block.get(), begin_, size_);
  block_ = std::move(block);
  block_size_ = capacity;
  begin_ = block_.get();
  capacity_ = capacity;
}

SharedBytes SharedBytesBuffer::take() {
  SharedBytes out;
  if (block_size_ > BufferPool::largest_fit(size_)) {
    // Grown by doubling: the message moves into a block of its own size,
    // so that it never keeps much more memory than it needs.
    std::uint8_t* p;
    std::tie(out, p) = pool_ ? pool_->allocate(size_) : SharedBytes::allocate(size_);
    if (size_ > 0) std::memcpy(p, begin_, size_);
    block_.reset();
  } else {
    out = SharedBytes::view_of(std::move(block_), begin_, size_, block_size_);
  }
  begin_ = nullptr;
  size_ = capacity_ = block_size_ = growths_ = 0;
  return out;
}

}  // namespace qor
