// Shared pieces of the fuzz targets: reading structured values from the
// fuzzer's bytes, running a coroutine to completion, and failing loudly.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qor::fuzz {

// Stops the run with a message: a property the target checks did not hold.
[[noreturn]] inline void fail(std::string_view what) {
  std::fprintf(stderr, "fuzz check failed: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

inline void check(bool ok, std::string_view what) {
  if (!ok) fail(what);
}

// Takes the input apart from the front. Everything past the end reads as
// zero bytes or empty pieces, so every input is usable.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : rest_(data, size) {}

  bool empty() const { return rest_.empty(); }
  std::size_t size() const { return rest_.size(); }

  std::uint8_t byte() {
    if (rest_.empty()) return 0;
    std::uint8_t b = rest_[0];
    rest_ = rest_.subspan(1);
    return b;
  }
  std::uint16_t u16() {
    std::uint16_t hi = byte();
    return static_cast<std::uint16_t>((hi << 8) | byte());
  }
  std::uint32_t u32() {
    std::uint32_t hi = u16();
    return (hi << 16) | u16();
  }

  // The next `n` bytes (fewer at the end).
  std::span<const std::uint8_t> bytes(std::size_t n) {
    n = std::min(n, rest_.size());
    auto out = rest_.first(n);
    rest_ = rest_.subspan(n);
    return out;
  }
  // Everything left.
  std::span<const std::uint8_t> rest() { return bytes(rest_.size()); }

  // A piece with a 2-byte length in front.
  std::span<const std::uint8_t> sized() { return bytes(u16()); }

  // Up to the next `sep` byte (dropped) or the end.
  std::string_view until(std::uint8_t sep) {
    std::size_t n = 0;
    while (n < rest_.size() && rest_[n] != sep) ++n;
    auto piece = text_of(rest_.first(n));
    rest_ = rest_.subspan(n < rest_.size() ? n + 1 : n);
    return piece;
  }

  static std::string_view text_of(std::span<const std::uint8_t> b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
  }

 private:
  std::span<const std::uint8_t> rest_;
};

// N bytes from 2N lower-case hex digits (fixed keys and vectors).
template <std::size_t N>
std::array<std::uint8_t, N> from_hex(std::string_view hex) {
  if (hex.size() != 2 * N) fail("hex length");
  auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i)
    out[i] = static_cast<std::uint8_t>(nibble(hex[2 * i]) * 16 + nibble(hex[2 * i + 1]));
  return out;
}

inline std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Runs `task` on a fresh io_context until nothing is left to do and returns
// its result; an exception from it is rethrown here.
template <class T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  std::exception_ptr failure;
  std::optional<T> result;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    failure = e;
    if (!e) result.emplace(std::move(v));
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  if (!result) fail("coroutine did not finish");
  return std::move(*result);
}

inline void run(boost::asio::awaitable<void> task) {
  boost::asio::io_context io;
  std::exception_ptr failure;
  bool done = false;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
    failure = e;
    done = true;
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  if (!done) fail("coroutine did not finish");
}

}  // namespace qor::fuzz
