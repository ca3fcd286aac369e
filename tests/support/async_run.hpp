// Runs one coroutine to its end on a loop of its own, run by one thread as
// the program runs its event loop, and returns its result (or rethrows its
// error). A coroutine that has not finished after `limit` fails the calling
// test with "timed out".
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

template <class T>
T run_async(boost::asio::awaitable<T> body, std::chrono::seconds limit = std::chrono::seconds(30)) {
  boost::asio::io_context io(1);
  auto work = boost::asio::make_work_guard(io);
  auto result = boost::asio::co_spawn(io, std::move(body), boost::asio::use_future);
  std::thread loop([&io] { io.run(); });
  bool finished = result.wait_for(limit) == std::future_status::ready;
  work.reset();
  io.stop();
  loop.join();
  if (!finished) throw std::runtime_error("timed out");
  return result.get();
}
