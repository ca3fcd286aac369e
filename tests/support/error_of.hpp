// The error chain of what a call throws, for comparing with expected texts.
#pragma once

#include "error.hpp"

#include <string>

namespace qor::test {

// The full chain of the qor::Error that `f` throws, or "no error".
template <class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.chain();
  }
  return "no error";
}

}  // namespace qor::test
