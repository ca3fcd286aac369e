// Large message buffers kept for the next message.
//
// A large block freshly taken from the heap costs a page fault for every
// 4 KiB on first touch, and glibc hands large freed blocks straight back to
// the kernel (or trims them off the top of the heap), so a connection that
// allocated one buffer per large message paid that again for every message.
// A BufferPool keeps the blocks of messages that have been delivered and
// gives them to the next ones: a block comes back to its pool when the last
// view of it (SharedBytes) is released, wherever that view went.
//
// What is kept is bounded (`kKeptBytes`, `kKeptBlocks`) and given back
// altogether once the pool has gone unused for `kIdleRelease`, so an idle
// connection holds no large buffers. Blocks under `kPooledMin` are not
// kept: the heap serves small ones well.
//
// A pool and every view of its blocks live on the one thread of the event
// loop; nothing here is locked.
#pragma once

#include "shared_bytes.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace qor {

class BufferPool {
 public:
  // Blocks smaller than this come from the heap each time and are not kept.
  static constexpr std::size_t kPooledMin = 32 * 1024;
  // At most this much is kept unused: room for the messages a busy
  // connection has in flight (eight of 1 MiB, or two of 8 MiB), far below
  // the memory the program may take for a burst of large messages.
  static constexpr std::size_t kKeptBytes = 16u * 1024 * 1024;
  static constexpr std::size_t kKeptBlocks = 16;
  // Unused for this long, the pool gives every kept block back.
  static constexpr std::chrono::milliseconds kIdleRelease{1000};

  explicit BufferPool(const boost::asio::any_io_executor& ex);
  ~BufferPool();
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // A block of at least `n` bytes, uninitialised, and its capacity. A kept
  // block when one is large enough; else a fresh one, rounded up so that
  // messages of nearly the same size share blocks. Blocks under
  // `kPooledMin` are plain heap blocks of exactly `n` bytes.
  std::pair<std::shared_ptr<std::uint8_t[]>, std::size_t> take(std::size_t n);

  // A SharedBytes of exactly `n` bytes in a block of the pool, and a
  // pointer through which the owner fills it before sharing it.
  std::pair<SharedBytes, std::uint8_t*> allocate(std::size_t n);

  // Blocks kept unused right now, and their bytes (for tests).
  std::size_t kept_blocks() const;
  std::size_t kept_bytes() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qor
