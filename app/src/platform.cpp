#include "platform.hpp"

#include <unistd.h>

namespace qor::platform {

bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

}  // namespace qor::platform
