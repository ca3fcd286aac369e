// Runs one coroutine to its end on one thread, as the program runs its event
// loop, and returns its result (or rethrows its error). A coroutine that has not finished after `limit`
// fails the calling test with "timed out".
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

template <class T>
T run_async(boost::asio::awaitable<T> body, int threads = 1,
            std::chrono::seconds limit = std::chrono::seconds(30)) {
  boost::asio::io_context io(threads);
  auto work = boost::asio::make_work_guard(io);
  auto result = boost::asio::co_spawn(boost::asio::make_strand(io), std::move(body), boost::asio::use_future);
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
  bool finished = result.wait_for(limit) == std::future_status::ready;
  work.reset();
  io.stop();
  for (auto& t : pool) t.join();
  if (!finished) throw std::runtime_error("timed out");
  return result.get();
}
