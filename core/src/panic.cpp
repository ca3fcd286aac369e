/*
 * Writes a one-line report of an internal failure (thread id, source location, message) to
 * standard error and aborts. The terminate handler installed here sends uncaught exceptions down
 * the same path.
 */
#include "panic.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <sstream>
#include <thread>

namespace qor {

[[noreturn]] void panic(std::string_view message, std::source_location where) {
  std::ostringstream tid;
  tid << std::this_thread::get_id();
  auto report = fmt::format("internal failure: thread {} panicked at {}:{}: {}\n", tid.str(),
                            where.file_name(), where.line(), message);
  (void)!::write(STDERR_FILENO, report.data(), report.size());
  std::abort();
}

void install_panic_handler() {
  std::set_terminate([] {
    std::string what = "terminate called";
    // A current exception exists only when terminate was reached through an uncaught throw;
    // otherwise the plain default text is reported.
    if (auto ep = std::current_exception()) {
      try {
        std::rethrow_exception(ep);
      } catch (const std::exception& e) {
        what = fmt::format("uncaught exception: {}", e.what());
      } catch (...) {
        what = "uncaught exception of unknown type";
      }
    }
    panic(what);
  });
}

}  // namespace qor
