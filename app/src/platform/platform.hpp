// What differs between operating systems, kept in this folder, one concern
// a file pair: the process as a whole (here), Ctrl-C and stop requests
// (signals.hpp), the per-user and temporary folders (folders.hpp), child
// processes (launcher.hpp), deleting a tree of files (remove_tree.hpp) and
// socket settings (sockets.hpp).
#pragma once

#include <boost/asio/awaitable.hpp>

namespace qor::platform {

// Process-wide settings made once at start-up, before anything else runs:
// a write to a closed pipe or socket fails with an error instead of killing
// the process. (Children started with an argument vector should restore the
// default SIGPIPE disposition; an ignored signal survives exec.)
void init_process();

// True when standard error is a terminal.
bool stderr_is_terminal();

// Completes once the other end of `fd`, a pipe or a socket that we only
// read, has closed (a socket's peer has shut down its sending side), without
// reading anything: what waits in it stays there for whoever reads next. For
// any other kind of file (a regular file, a terminal, the null device) there
// is no such end to see, and it never completes. Safe to cancel. Throws an
// Error when the watch cannot be set up.
boost::asio::awaitable<void> wait_for_input_closed(int fd);

// Ends the process at once with `code`: flushes standard output, runs no
// destructors, stops no task.
[[noreturn]] void exit_now(int code);

// Hands memory that has been freed but is still held by the allocator back
// to the system.
void release_free_memory();

}  // namespace qor::platform
