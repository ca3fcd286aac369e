// Large message buffers kept for the next message.
//
// A large block freshly mapped costs a page fault for every 4 KiB on first
// touch, so a connection that took one fresh buffer per large message paid
// that again for every message. A BufferPool keeps the blocks of messages
// that have been delivered and gives them to the next ones: a block comes
// back to its pool when the last view of it (SharedBytes) is released,
// wherever that view went.
//
// A message only ever gets a block that fits it: at most about an eighth
// larger than itself (`largest_fit`), so a small message never pins a block
// left over from a large one.
//
// What is kept is bounded (`kKeptBytes`, `kKeptBlocks`) and given back
// altogether once the pool has gone unused for `kIdleRelease`, so an idle
// connection holds no large buffers. The pool's blocks are mapped from the
// system and unmapped when the pool lets them go, so they leave the process
// then, whatever the heap would have kept. Blocks under `kPooledMin` are not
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
  // At most this much is kept unused: room for what a busy connection has
  // in flight (an 8 MiB message both put together and whole, with the
  // transport messages it came in), far below the memory the program may
  // take for a burst of large messages. Each block that is not kept costs
  // mapping it again, and the system much more to unmap it.
  static constexpr std::size_t kKeptBytes = 32u * 1024 * 1024;
  static constexpr std::size_t kKeptBlocks = 64;
  // Unused for this long, the pool gives every kept block back.
  static constexpr std::chrono::milliseconds kIdleRelease{1000};

  // The largest block a message of `n` bytes may occupy: `n` rounded up to
  // an eighth of its size's power of two (so at most n + n/8), or to 4 KiB
  // for small ones. Fresh blocks have this size, and a kept block serves a
  // message only when it is no larger.
  static std::size_t largest_fit(std::size_t n) noexcept;

  explicit BufferPool(const boost::asio::any_io_executor& ex);
  ~BufferPool();
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // A block of at least `n` bytes, uninitialised, and its capacity (at most
  // `largest_fit(n)`): a kept block when one fits, else a fresh one. Blocks
  // under `kPooledMin` are plain heap blocks of exactly `n` bytes.
  std::pair<std::shared_ptr<std::uint8_t[]>, std::size_t> take(std::size_t n);

  // A SharedBytes of exactly `n` bytes in a block of the pool, and a
  // pointer through which the owner fills it before sharing it.
  std::pair<SharedBytes, std::uint8_t*> allocate(std::size_t n);

  // Blocks kept unused right now, and their bytes (for tests).
  std::size_t kept_blocks() const;
  std::size_t kept_bytes() const;
  // Bytes of the pool's blocks mapped right now, in use or kept, by every
  // pool of the process (for tests and benchmarks).
  static std::size_t mapped_bytes() noexcept;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qor
