#include "buffer_pool.hpp"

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
  // and the largest blocks are the ones kept.
  {
    std::vector<SharedBytes> held;
    for (int i = 0; i < 40; ++i) held.push_back(pool.allocate(i < 4 ? 4 * kMiB : 100 * 1024).first);
  }
  EXPECT_LE(pool.kept_bytes(), BufferPool::kKeptBytes);
  EXPECT_LE(pool.kept_blocks(), BufferPool::kKeptBlocks);
  EXPECT_GE(pool.kept_bytes(), 3 * 4 * kMiB);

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
  net::io_context io;
  SharedBytes survivor;
  {
    BufferPool pool(io.get_executor());
    survivor = pool.allocate(kMiB).first;
  }
  // Freed to the heap when the last view goes (ASan checks the rest).
  survivor = {};
  io.run();
}
