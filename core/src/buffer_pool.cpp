#include "buffer_pool.hpp"

#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <bit>
#include <vector>

namespace qor {

namespace net = boost::asio;

struct BufferPool::State : std::enable_shared_from_this<BufferPool::State> {
  explicit State(const net::any_io_executor& ex) : idle_timer(ex) {}

  struct Block {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t capacity;
  };
  std::vector<Block> kept;
  std::size_t kept_bytes = 0;
  net::steady_timer idle_timer;
  bool timer_armed = false;
  net::steady_timer::time_point last_use{};

  void give_back(std::uint8_t* p, std::size_t capacity) {
    last_use = net::steady_timer::clock_type::now();
    if (capacity > kKeptBytes) {
      delete[] p;
      return;
    }
    kept.push_back({std::unique_ptr<std::uint8_t[]>(p), capacity});
    kept_bytes += capacity;
    // Over the bound: the smallest go first, the large ones serve any message.
    while (kept_bytes > kKeptBytes || kept.size() > kKeptBlocks) {
      auto smallest = std::min_element(kept.begin(), kept.end(),
                                       [](const Block& a, const Block& b) { return a.capacity < b.capacity; });
      kept_bytes -= smallest->capacity;
      kept.erase(smallest);
    }
    arm();
  }

  void arm() {
    if (timer_armed || kept.empty()) return;
    timer_armed = true;
    idle_timer.expires_at(last_use + kIdleRelease);
    idle_timer.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
      auto self = weak.lock();
      if (!self) return;
      self->timer_armed = false;
      if (ec) return;
      if (net::steady_timer::clock_type::now() - self->last_use >= kIdleRelease) {
        self->kept.clear();
        self->kept_bytes = 0;
      }
      self->arm();
    });
  }
};

namespace {

// Fresh blocks are rounded up to an eighth of their size's power of two
// (and 16 KiB at least), so messages of nearly the same size share blocks
// while no block is more than an eighth larger than it needs to be.
std::size_t rounded(std::size_t n) {
  std::size_t step = std::max<std::size_t>(16 * 1024, std::bit_floor(n) / 8);
  return (n + step - 1) / step * step;
}

// Gives a block back to its pool, or to the heap once the pool is gone.
struct GiveBack {
  std::weak_ptr<BufferPool::State> pool;
  std::size_t capacity;
  void operator()(std::uint8_t* p) const {
    if (auto s = pool.lock()) s->give_back(p, capacity);
    else delete[] p;
  }
};

}  // namespace

BufferPool::BufferPool(const net::any_io_executor& ex) : state_(std::make_shared<State>(ex)) {}

BufferPool::~BufferPool() { state_->idle_timer.cancel(); }

std::pair<std::shared_ptr<std::uint8_t[]>, std::size_t> BufferPool::take(std::size_t n) {
  if (n < kPooledMin) return {std::make_shared_for_overwrite<std::uint8_t[]>(n), n};
  auto& s = *state_;
  s.last_use = net::steady_timer::clock_type::now();
  // The smallest kept block that fits.
  auto best = s.kept.end();
  for (auto it = s.kept.begin(); it != s.kept.end(); ++it)
    if (it->capacity >= n && (best == s.kept.end() || it->capacity < best->capacity)) best = it;
  std::unique_ptr<std::uint8_t[]> bytes;
  std::size_t capacity;
  if (best != s.kept.end()) {
    bytes = std::move(best->bytes);
    capacity = best->capacity;
    s.kept_bytes -= capacity;
    s.kept.erase(best);
  } else {
    capacity = rounded(n);
    bytes.reset(new std::uint8_t[capacity]);
  }
  // (Should the control block fail to allocate, the deleter gives it back.)
  std::shared_ptr<std::uint8_t[]> block(bytes.release(), GiveBack{state_, capacity});
  return {std::move(block), capacity};
}

std::pair<SharedBytes, std::uint8_t*> BufferPool::allocate(std::size_t n) {
  auto [block, capacity] = take(n);
  std::uint8_t* p = block.get();
  return {SharedBytes::view_of(std::move(block), p, n), p};
}

std::size_t BufferPool::kept_blocks() const { return state_->kept.size(); }
std::size_t BufferPool::kept_bytes() const { return state_->kept_bytes; }

}  // namespace qor
