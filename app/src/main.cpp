// Entry point: logging, command line, runtime, run, report.
#include "cli.hpp"
#include "commands.hpp"
#include "error.hpp"
#include "gateway/server.hpp"
#include "local_cdp.hpp"
#include "log.hpp"
#include "pair.hpp"
#include "panic.hpp"
#include "platform.hpp"
#include "runtime.hpp"
#include "sockets.hpp"
#include "utf8.hpp"

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include <exception>
#include <string>
#include <unistd.h>

namespace net = boost::asio;

namespace qor {
namespace {

// The asynchronous main: runs the one subcommand of the command line.
net::awaitable<void> run_cli(Cli cli) {
  // The subcommands that serve connections may need many descriptors.
  if (std::holds_alternative<Gateway>(cli.command) || std::holds_alternative<Cdp>(cli.command) ||
      std::holds_alternative<Mcp>(cli.command))
    platform::raise_open_file_limit();

  // The gateway needs no configuration directory.
  if (auto* c = std::get_if<Gateway>(&cli.command)) co_return co_await run_gateway(std::move(c->config));

  // Every other subcommand works in the configuration directory.
  const std::filesystem::path dir = config_dir();

  if (auto* c = std::get_if<Pair>(&cli.command))
    co_return co_await run_pair(dir, std::move(c->code), std::move(c->relay), std::move(c->name),
                                std::move(c->proxy));
  if (auto* c = std::get_if<Cdp>(&cli.command)) co_return co_await run_cdp(dir, c->peer, c->port, c->proxy);
  if (auto* c = std::get_if<Mcp>(&cli.command)) {
    auto endpoint = co_await setup_peer_endpoint(dir, c->peer, 0, c->proxy);
    co_return co_await run_mcp_child(c->peer, c->extra, std::move(endpoint));
  }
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
  // The chain may quote a host, a relay or a file: shown escaped.
  auto line = fmt::format("error: {}\n", escape_controls(e.chain()));
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  platform::exit_now(exit_code_of(e));
}

}  // namespace
}  // namespace qor

int main(int argc, char** argv) {
  qor::install_panic_handler();
  qor::platform::init_process();
  qor::log::init_logging(qor::platform::stderr_is_terminal());
  auto cli = qor::parse_cli(argc, argv);
  qor::report_and_exit(qor::block_on(qor::run_cli(std::move(cli))));
}
