// Ctrl-C and stop requests: waiting for them instead of ending at once, and
// passing them on to a child.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>

namespace qor::platform {

class Process;

// Completes at the next Ctrl-C (SIGINT) or stop request (SIGTERM, which
// service managers and `kill` send). While it waits, neither ends the
// process; once it has completed (or been cancelled) the default handling is
// back. Throws an Error when the signal watch cannot be set up.
boost::asio::awaitable<void> wait_for_ctrl_c();

// A Ctrl-C watch that starts when it is made, so that a Ctrl-C that comes
// before the first wait is not lost. A stop request (SIGTERM) counts as
// Ctrl-C. While it lives, neither ends the process. Throws an Error when the signal watch cannot be set up.
class CtrlCWatch {
 public:
  explicit CtrlCWatch(const boost::asio::any_io_executor& ex);
  ~CtrlCWatch();
  CtrlCWatch(const CtrlCWatch&) = delete;
  CtrlCWatch& operator=(const CtrlCWatch&) = delete;
  // Completes at the first Ctrl-C or stop request since the watch was made.
  boost::asio::awaitable<void> wait();
  // Gives Ctrl-C and stop requests back to the system's default handling.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Passes stop requests (SIGTERM) on to a child, for a program whose life is
// its child's. Starts watching when it is made, so that none is lost before
// the child exists; while it lives, a stop request no longer ends us.
// Throws an Error when the signal watch cannot be set up.
class StopRequestRelay {
 public:
  explicit StopRequestRelay(const boost::asio::any_io_executor& ex);
  ~StopRequestRelay();
  StopRequestRelay(const StopRequestRelay&) = delete;
  StopRequestRelay& operator=(const StopRequestRelay&) = delete;
  // Passes every stop request on to `child` until cancelled; never ends by
  // itself. Safe to cancel.
  boost::asio::awaitable<void> pass_to(Process& child);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qor::platform
