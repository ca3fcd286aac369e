// What differs between operating systems, kept in one place.
#pragma once

namespace qor::platform {

// True when standard error is a terminal.
bool stderr_is_terminal();

}  // namespace qor::platform
