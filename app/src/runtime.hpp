// The program's one asynchronous runtime: an io_context run by the thread
// that blocks on the main task, and by no other.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <exception>

namespace qor {

// Builds the runtime, runs `main_task` on it to completion and returns its
// outcome (null on success). The runtime is then left as it stands: tasks
// still on it are neither resumed nor destroyed, so the caller ends the
// process next. Failing to build the runtime, or an exception escaping any
// handler on the loop, is an internal failure (report and abort).
std::exception_ptr block_on(boost::asio::awaitable<void> main_task);

}  // namespace qor
