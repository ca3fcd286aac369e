#include "runtime.hpp"

#include "panic.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include <memory>
#include <utility>

namespace net = boost::asio;

namespace qor {
namespace {

// The event loop. An exception escaping it is an internal failure of the
// program, wherever it happened.
void run_runtime_thread(net::io_context& io) {
  try {
    io.run();
  } catch (const std::exception& e) {
    panic(fmt::format("async runtime thread failed: {}", e.what()));
  } catch (...) {
    panic("async runtime thread failed with an unknown exception");
  }
}

// A runtime: its event loop, kept running while idle. Never freed: the
// runtime is not shut down, its tasks end with the process.
struct Runtime {
  net::io_context io{1};
  net::executor_work_guard<net::io_context::executor_type> work{io.get_executor()};
  Runtime* previous = nullptr;
};

// Every runtime built, newest first. Holding them here keeps them reachable
// for as long as the process runs, as leak checkers expect of memory that is
// kept on purpose.
Runtime* all_runtimes = nullptr;

// Written by the main task's completion, on the loop, and read once the
// loop has returned: both on this thread.
struct Outcome {
  bool done = false;
  std::exception_ptr failure;
};

}  // namespace

std::exception_ptr block_on(net::awaitable<void> main_task) {
  // One thread runs every task: the work is I/O, and a hand-off between
  // threads costs more than the work it would share.
  net::io_context* io = nullptr;
  try {
    auto* runtime = new Runtime();
    runtime->previous = std::exchange(all_runtimes, runtime);
    io = &runtime->io;
  } catch (const std::exception& e) {
    panic(fmt::format("failed to build the async runtime: {}", e.what()));
  }

  auto outcome = std::make_shared<Outcome>();
  net::co_spawn(*io, std::move(main_task), [io, outcome](std::exception_ptr ep) {
    outcome->done = true;
    outcome->failure = ep;
    // The loop ends; nothing runs any more.
    io->stop();
  });
  run_runtime_thread(*io);

  QOR_ASSERT(outcome->done);
  return outcome->failure;
}

}  // namespace qor
