#include "buffer_pool.hpp"
#include "shared_bytes_buffer.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>

using namespace qor;
namespace net = boost::asio;

namespace {

constexpr std::size_t kMiB = 1024 * 1024;

// Reads `n` bytes of `fill` into `buf` the way a WebSocket read does: a
// small first read, then the rest.
SharedBytes read_message(SharedBytesBuffer& buf, std::size_t n, std::uint8_t fill) {
  std::size_t first = std::min<std::size_t>(n, 1536);
  std::memset(buf.prepare(first).data(), fill, first);
  buf.commit(first);
  if (n > first) {
    std::memset(buf.prepare(n - first).data(), fill, n - first);
    buf.commit(n - first);
  }
  return buf.take();
}

}  // namespace

TEST(BufferPool, ReusesTheBlockOfADeliveredMessageOnlyOnceItsLastViewIsGone) {
  net::io_context io;
  BufferPool pool(io.get_executor());
  SharedBytesBuffer buf(64 * kMiB, &pool);

  SharedBytes first = read_message(buf, kMiB, 0xAA);
  ASSERT_EQ(first.size(), kMiB);
  const std::uint8_t* block = first.data();
  SharedBytes chunk = first.slice(1000, 10);
  first = {};
  EXPECT_EQ(pool.kept_blocks(), 0u) << "a slice still views the block";

  // While the slice lives, the next message gets a block of its own and the
  // slice's bytes stay as they were.
  SharedBytes second = read_message(buf, kMiB, 0xBB);
  EXPECT_NE(second.data(), block);
  EXPECT_EQ(chunk[0], 0xAA);
  chunk = {};
  second = {};
  EXPECT_EQ(pool.kept_blocks(), 2u);

  // A message of nearly the same size reuses a kept block.
  SharedBytes third = read_message(buf, kMiB - 100, 0xCC);
  EXPECT_EQ(pool.kept_blocks(), 1u);
  EXPECT_TRUE(std::all_of(third.begin(), third.end(), [](std::uint8_t b) { return b == 0xCC; }))
      << "the bytes of the first read moved along with the rest";
}

TEST(BufferPool, KeepsOnlyLargeBlocksAndAtMostItsBound) {
  net::io_context io;
  BufferPool pool(io.get_executor());

  // Small blocks are the heap's business.
  { auto small = pool.allocate(BufferPool::kPooledMin - 1); }
  EXPECT_EQ(pool.kept_blocks(), 0u);

  // Far more than the bound given back at once: what stays is within it,
  // and the blocks given back last are the ones kept.
  const std::uint8_t* last = nullptr;
  {
    std::vector<SharedBytes> held;
    for (int i = 0; i < 100; ++i) held.push_back(pool.allocate(i % 10 == 0 ? 4 * kMiB : 100 * 1024).first);
    for (const auto& h : held)
      if (h.size() == 4 * kMiB) last = h.data();
  }
  EXPECT_LE(pool.kept_bytes(), BufferPool::kKeptBytes);
  EXPECT_LE(pool.kept_blocks(), BufferPool::kKeptBlocks);
  EXPECT_EQ(pool.allocate(4 * kMiB).first.data(), last);

  // A block larger than the whole bound is never kept.
  { auto huge = pool.allocate(BufferPool::kKeptBytes + 1); }
  EXPECT_LE(pool.kept_bytes(), BufferPool::kKeptBytes);
}

TEST(BufferPool, GivesEverythingBackOnceUnused) {
  net::io_context io;
  BufferPool pool(io.get_executor());
  { auto a = pool.allocate(kMiB), b = pool.allocate(2 * kMiB); }
  ASSERT_EQ(pool.kept_blocks(), 2u);
  // The idle timer is the only work left: run() returns once it has fired.
  io.run();
  EXPECT_EQ(pool.kept_blocks(), 0u);
  EXPECT_EQ(pool.kept_bytes(), 0u);
}

TEST(BufferPool, BlocksOutliveTheirPool) {
  const std::size_t before = BufferPool::mapped_bytes();
  net::io_context io;
  SharedBytes survivor, slice;
  {
    BufferPool pool(io.get_executor());
    { auto kept = pool.allocate(2 * kMiB); }
    ASSERT_EQ(pool.kept_blocks(), 1u);
    auto [bytes, fill] = pool.allocate(kMiB);
    std::memset(fill, 0x5A, kMiB);
    survivor = std::move(bytes);
    slice = survivor.slice(kMiB - 10, 10);
  }
  // The pool's kept block went with it; the one still viewed stays mapped,
  // with its bytes as they were.
  EXPECT_EQ(BufferPool::mapped_bytes(), before + BufferPool::largest_fit(kMiB));
  EXPECT_TRUE(std::all_of(survivor.begin(), survivor.end(), [](std::uint8_t b) { return b == 0x5A; }));
  // Its pool's idle timer, still queued, finds the pool gone.
  io.run();
  // Unmapped only when the last view goes.
  survivor = {};
  EXPECT_EQ(BufferPool::mapped_bytes(), before + BufferPool::largest_fit(kMiB));
  EXPECT_EQ(slice[9], 0x5A);
  slice = {};
  EXPECT_EQ(BufferPool::mapped_bytes(), before);
}

TEST(BufferPool, AMessageNeverTakesABlockMuchLargerThanItself) {
  net::io_context io;
  BufferPool pool(io.get_executor());
  // A large block kept from an earlier message is no use to a small one.
  { auto large = pool.allocate(16 * kMiB); }
  ASSERT_EQ(pool.kept_blocks(), 1u);
  for (std::size_t n : std::initializer_list<std::size_t>{BufferPool::kPooledMin, 64 * 1024 + 1, 100 * 1000, kMiB,
                                                          3 * kMiB + 5, 14 * kMiB}) {
    SharedBytes m = pool.allocate(n).first;
    EXPECT_GE(m.pinned(), n);
    EXPECT_LE(m.pinned(), n + n / 8) << n;
  }
  SharedBytes same = pool.allocate(16 * kMiB - 4096).first;
  EXPECT_EQ(same.pinned(), 16 * kMiB) << "a block that fits is reused";

  // A message read in many small pieces, so that the buffer grew by
  // doubling, is moved into a block that fits when it is taken.
  SharedBytesBuffer buf(64 * kMiB, &pool);
  for (int i = 0; i < 40; ++i) {
    std::memset(buf.prepare(100 * 1000).data(), i, 100 * 1000);
    buf.commit(100 * 1000);
  }
  SharedBytes read = buf.take();
  EXPECT_EQ(read.size(), 4000000u);
  EXPECT_LE(read.pinned(), BufferPool::largest_fit(read.size()));
  EXPECT_EQ(read[3999999], 39);
}

TEST(BufferPool, BlocksGoBackToTheSystem) {
  const std::size_t before = BufferPool::mapped_bytes();
  net::io_context io;
  SharedBytes survivor;
  {
    BufferPool pool(io.get_executor());
    { auto a = pool.allocate(kMiB), b = pool.allocate(8 * kMiB); }
    survivor = pool.allocate(2 * kMiB).first;
    EXPECT_GE(BufferPool::mapped_bytes(), before + 11 * kMiB);
    // Kept blocks go once the pool has been idle a while.
    io.run_for(2 * BufferPool::kIdleRelease);
    EXPECT_EQ(pool.kept_blocks(), 0u);
    EXPECT_EQ(BufferPool::mapped_bytes(), before + 2 * kMiB);
  }
  // A block that outlives its pool goes when its last view does.
  survivor = {};
  EXPECT_EQ(BufferPool::mapped_bytes(), before);
}
