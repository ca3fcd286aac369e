#include "buffer_pool.hpp"

#include <boost/asio/steady_timer.hpp>

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <new>
#include <vector>

namespace qor {

namespace net = boost::asio;

namespace {

// Every block the pools have mapped and not yet unmapped. The event loop is
// one thread, but tests run loops of their own side by side.
std::atomic<std::size_t> g_mapped{0};

// Pool blocks are mapped and unmapped directly rather than taken from the
// heap: once glibc has freed a large block it raises its threshold for
// mapping to that size, and later blocks of that size then come from the
// heap, which may keep them after they are freed. A pool must give its
// memory back when it lets a block go, whatever else the heap has seen.
// Under AddressSanitizer the blocks come from its allocator instead: it does
// not clear its shadow of pages that we map and unmap ourselves, and a later
// mapping at the same address (a thread's fake stack, say) then reads stale
// shadow as a fault.
std::uint8_t* map_block(std::size_t size) {
#if defined(__SANITIZE_ADDRESS__)
  void* p = ::operator new(size);
#else
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
#endif
  g_mapped += size;
  return static_cast<std::uint8_t*>(p);
}

void unmap_block(std::uint8_t* p, std::size_t size) noexcept {
#if defined(__SANITIZE_ADDRESS__)
  ::operator delete(p);
#else
  ::munmap(p, size);
#endif
  g_mapped -= size;
}

struct Mapped {
  std::uint8_t* bytes = nullptr;
  std::size_t capacity = 0;
  Mapped(std::uint8_t* b, std::size_t c) noexcept : bytes(b), capacity(c) {}
  Mapped(Mapped&& o) noexcept : bytes(std::exchange(o.bytes, nullptr)), capacity(o.capacity) {}
  Mapped& operator=(Mapped&& o) noexcept {
    if (this != &o) {
      if (bytes) unmap_block(bytes, capacity);
      bytes = std::exchange(o.bytes, nullptr);
      capacity = o.capacity;
    }
    return *this;
  }
  ~Mapped() {
    if (bytes) unmap_block(bytes, capacity);
  }
};

}  // namespace

struct BufferPool::State : std::enable_shared_from_this<BufferPool::State> {
  explicit State(const net::any_io_executor& ex) : idle_timer(ex) {}

  std::vector<Mapped> kept;
  std::size_t kept_bytes = 0;
  net::steady_timer idle_timer;
  bool timer_armed = false;
  net::steady_timer::time_point last_use{};

  void give_back(std::uint8_t* p, std::size_t capacity) {
    last_use = net::steady_timer::clock_type::now();
    Mapped block(p, capacity);
    if (capacity > kKeptBytes) return;
    kept.push_back(std::move(block));
    kept_bytes += capacity;
    // Over the bound: the block kept longest goes first; a block only serves
    // messages of nearly its own size, and those have not come for a while.
    while (kept_bytes > kKeptBytes || kept.size() > kKeptBlocks) {
      kept_bytes -= kept.front().capacity;
      kept.erase(kept.begin());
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

// Gives a block back to its pool, or to the system once the pool is gone.
struct GiveBack {
  std::weak_ptr<BufferPool::State> pool;
  std::size_t capacity;
  void operator()(std::uint8_t* p) const {
    if (auto s = pool.lock()) s->give_back(p, capacity);
    else unmap_block(p, capacity);
  }
};

}  // namespace

std::size_t BufferPool::largest_fit(std::size_t n) noexcept {
  // Steps of a power of two, at least a page: fresh blocks are whole pages,
  // and messages of nearly the same size share blocks.
  const std::size_t step = std::max<std::size_t>(4096, std::bit_floor(n) / 8);
  return (n + step - 1) / step * step;
}

std::size_t BufferPool::mapped_bytes() noexcept { return g_mapped.load(); }

BufferPool::BufferPool(const net::any_io_executor& ex) : state_(std::make_shared<State>(ex)) {}

BufferPool::~BufferPool() { state_->idle_timer.cancel(); }

std::pair<std::shared_ptr<std::uint8_t[]>, std::size_t> BufferPool::take(std::size_t n) {
  if (n < kPooledMin) return {std::make_shared_for_overwrite<std::uint8_t[]>(n), n};
  auto& s = *state_;
  s.last_use = net::steady_timer::clock_type::now();
  const std::size_t fit = largest_fit(n);
  // The smallest kept block that fits, if any is no larger than `fit`; of
  // equal ones the one given back last, whose pages are likeliest in cache.
  auto best = s.kept.end();
  for (auto it = s.kept.begin(); it != s.kept.end(); ++it)
    if (it->capacity >= n && it->capacity <= fit && (best == s.kept.end() || it->capacity <= best->capacity))
      best = it;
  std::uint8_t* bytes;
  std::size_t capacity;
  if (best != s.kept.end()) {
    bytes = std::exchange(best->bytes, nullptr);
    capacity = best->capacity;
    s.kept_bytes -= capacity;
    s.kept.erase(best);
  } else {
    capacity = fit;
    bytes = map_block(capacity);
  }
  // (Should the control block fail to allocate, the deleter gives it back.)
  std::shared_ptr<std::uint8_t[]> block(bytes, GiveBack{state_, capacity});
  return {std::move(block), capacity};
}

std::pair<SharedBytes, std::uint8_t*> BufferPool::allocate(std::size_t n) {
  auto [block, capacity] = take(n);
  std::uint8_t* p = block.get();
  return {SharedBytes::view_of(std::move(block), p, n, capacity), p};
}

std::size_t BufferPool::kept_blocks() const { return state_->kept.size(); }
std::size_t BufferPool::kept_bytes() const { return state_->kept_bytes; }

}  // namespace qor
