/*
 * Ctrl-C and stop requests are caught through an Asio signal set, so they are awaited instead of
 * ending the process. SignalWatch registers its signals as soon as it is built and yields each one
 * caught. CtrlCWatch watches SIGINT and SIGTERM; StopRequestRelay watches only SIGTERM and passes
 * each one to a child. Because watching begins at construction, a signal that arrives before the
 * first wait stays queued in the set.
 */
#include "signals.hpp"

#include "error.hpp"
#include "launcher.hpp"
#include "race.hpp"

#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
#include <initializer_list>

namespace net = boost::asio;

namespace qor::platform {

namespace {

constexpr const char* kCtrlCWatch = "cannot watch for Ctrl-C";
constexpr const char* kStopWatch = "cannot watch for stop requests";

// A watch over `signos`: from now on they are caught instead of handled by
// default.
struct SignalWatch {
  SignalWatch(const net::any_io_executor& ex, std::initializer_list<int> signos, const char* what)
      : signals(ex), what(what) {
    boost::system::error_code ec;
    // Adding stops at the first failure, and `ec` keeps that error for throw_if to report with
    // `what`.
    for (int signo : signos) {
      if (!ec) signals.add(signo, ec);
    }
    throw_if(ec, what);
  }
  // The next signal caught.
  net::awaitable<int> next() {
    auto [ec, signo] = co_await signals.async_wait(use_tuple);
    if (ec) throw Error(ec.message()).context(what);
    co_return signo;
  }
  net::signal_set signals;
  const char* what;
};

}  // namespace

struct CtrlCWatch::Impl : SignalWatch {
  explicit Impl(const net::any_io_executor& ex) : SignalWatch(ex, {SIGINT, SIGTERM}, kCtrlCWatch) {}
};

CtrlCWatch::CtrlCWatch(const net::any_io_executor& ex) : impl_(std::make_unique<Impl>(ex)) {}

CtrlCWatch::~CtrlCWatch() = default;

net::awaitable<void> CtrlCWatch::wait() { co_await impl_->next(); }

void CtrlCWatch::stop() {
  boost::system::error_code ignored;
  // Removing the signals restores their default handling; any error from clear() is ignored.
  impl_->signals.clear(ignored);
}

net::awaitable<void> wait_for_ctrl_c() {
  CtrlCWatch watch(co_await net::this_coro::executor);
  co_await watch.wait();
}

struct StopRequestRelay::Impl : SignalWatch {
  explicit Impl(const net::any_io_executor& ex) : SignalWatch(ex, {SIGTERM}, kStopWatch) {}
};

StopRequestRelay::StopRequestRelay(const net::any_io_executor& ex) : impl_(std::make_unique<Impl>(ex)) {}

StopRequestRelay::~StopRequestRelay() = default;

net::awaitable<void> StopRequestRelay::pass_to(Process& child) {
  // Runs until cancelled or until next() throws; each SIGTERM caught goes to child.signal().
  for (;;) child.signal(co_await impl_->next());
}

}  // namespace qor::platform
