// Entry point: logging, command line, runtime, run, report.
#include "cli.hpp"
#include "commands.hpp"
#include "error.hpp"
#include "log.hpp"
#include "pair.hpp"
#include "panic.hpp"
#include "platform.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace net = boost::asio;

namespace qor {
namespace {

// Placeholders for the subcommands that are not built yet; each says so
// instead of pretending to succeed.
net::awaitable<void> not_available(const char* name) {
  throw Error(fmt::format("the `{}` subcommand is not available yet", name));
  co_return;
}
net::awaitable<void> run_gateway(GatewayConfig) { return not_available("gateway"); }
net::awaitable<void> run_cdp(const std::filesystem::path&, Cdp) { return not_available("cdp"); }
net::awaitable<void> run_mcp(const std::filesystem::path&, Mcp) { return not_available("mcp"); }

// The asynchronous main: runs the one subcommand of the command line.
net::awaitable<void> run_cli(Cli cli) {
  // The gateway needs no configuration directory.
  if (auto* c = std::get_if<Gateway>(&cli.command)) co_return co_await run_gateway(std::move(c->config));

  // Every other subcommand works in the configuration directory.
  const std::filesystem::path dir = config_dir();

  if (auto* c = std::get_if<Pair>(&cli.command))
    co_return co_await run_pair(dir, std::move(c->code), std::move(c->relay), std::move(c->name),
                                std::move(c->proxy));
  if (auto* c = std::get_if<Cdp>(&cli.command)) co_return co_await run_cdp(dir, std::move(*c));
  if (auto* c = std::get_if<Mcp>(&cli.command)) co_return co_await run_mcp(dir, std::move(*c));
  // The store is plain blocking file I/O, done inline.
  if (std::holds_alternative<Peers>(cli.command)) co_return run_peers(dir);
  if (auto* c = std::get_if<Unpair>(&cli.command)) co_return run_unpair(dir, c->name);
  panic("unknown subcommand");
}

// Ends the run: success exits with 0, an error writes its one line and exits
// with its code. Nothing is stopped or cleaned up first.
[[noreturn]] void report_and_exit(std::exception_ptr failure) {
  if (!failure) platform::exit_now(0);
  auto e = to_error(failure);
  auto line = fmt::format("error: {}\n", e.chain());
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  platform::exit_now(exit_code_of(e));
}

// One runtime thread. An exception escaping the event loop is an internal
// failure of the program, wherever it happened.
void run_runtime_thread(net::io_context& io) {
  try {
    io.run();
  } catch (const std::exception& e) {
    panic(fmt::format("async runtime thread failed: {}", e.what()));
  } catch (...) {
    panic("async runtime thread failed with an unknown exception");
  }
}

// Builds the runtime (one io_context run by a few worker threads and the main
// thread), runs `run_cli` on it to completion and reports the outcome. The
// runtime is never shut down: tasks still running end with the process.
[[noreturn]] void run_and_exit(Cli cli) {
  // This function never returns, so its locals outlive every thread.
  std::optional<net::io_context> io;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  try {
    io.emplace();
    work.emplace(io->get_executor());
    auto workers = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
    for (unsigned i = 0; i < workers; ++i) std::thread([&io] { run_runtime_thread(*io); }).detach();
  } catch (const std::exception& e) {
    panic(fmt::format("failed to build the async runtime: {}", e.what()));
  }

  std::mutex m;
  bool done = false;
  std::exception_ptr failure;
  net::co_spawn(*io, run_cli(std::move(cli)), [&](std::exception_ptr ep) {
    {
      std::lock_guard lock(m);
      done = true;
      failure = ep;
    }
    io->stop();
  });
  run_runtime_thread(*io);

  std::lock_guard lock(m);
  QOR_ASSERT(done);
  report_and_exit(failure);
}

}  // namespace
}  // namespace qor

int main(int argc, char** argv) {
  qor::install_panic_handler();
  qor::platform::init_process();
  qor::log::init_logging(qor::platform::stderr_is_terminal());
  auto cli = qor::parse_cli(argc, argv);
  qor::run_and_exit(std::move(cli));
}
