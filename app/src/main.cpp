// Entry point: logging, command line, runtime, run, report.
#include "error.hpp"
#include "log.hpp"
#include "panic.hpp"

#include <cstdio>
#include <cstdlib>

int main() {
  qor::install_panic_handler();
  qor::log::init_logging();
  std::fputs("qor 0.1.0\n", stdout);
  return 0;
}
