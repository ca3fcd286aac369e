/*
 * Grows a SharedBytesBuffer's block, taking it from its pool when there is one, and keeps the
 * bytes written so far.
 */
#include "shared_bytes.hpp"

#include "buffer_pool.hpp"

#include <tuple>

namespace qor {

void SharedBytesBuffer::grow(std::size_t want) {
  std::shared_ptr<std::uint8_t[]> block;
  std::size_t capacity = want;
  // A pooled block may be larger than `want`, so the capacity the pool reports is the one kept.
  if (pool_) std::tie(block, capacity) = pool_->take(want);
  else block = std::make_shared_for_overwrite<std::uint8_t[]>(want);
  if (size_ > 0) std::memcpy(block.get(), begin_, size_);
  block_ = std::move(block);
  begin_ = block_.get();
  capacity_ = capacity;
}

}  // namespace qor
