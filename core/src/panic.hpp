// Internal failures: a broken invariant ends the whole process at once with a
// report on standard error; it never ends just one task.
#pragma once

#include <source_location>
#include <string_view>

namespace qor {

[[noreturn]] void panic(std::string_view message,
                        std::source_location where = std::source_location::current());

// Installs std::terminate / uncaught-exception reporting for the process.
void install_panic_handler();

}  // namespace qor

#define QOR_ASSERT(cond)                                  \
  do {                                                    \
    if (!(cond)) ::qor::panic("assertion failed: " #cond); \
  } while (0)
