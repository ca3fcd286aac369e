/*
 * Error keeps its messages outermost first in chain_, and keeps what_ as those messages joined by
 * ": ". Every change to chain_ ends in refresh(), so what() and chain() never have to build the
 * string themselves. contexts_ counts the messages put above the root, so root_message() can index
 * past them. to_error and throw_if turn foreign failures into Error, and exit_code_of maps a final
 * error's kind to a process exit code.
 */
#include "error.hpp"

#include <boost/system/system_error.hpp>

#include <cstdio>
#include <cstdlib>

namespace qor {

Error::Error(std::string message, std::vector<std::string> causes) {
  chain_.reserve(1 + causes.size());
  chain_.push_back(std::move(message));
  for (auto& c : causes) chain_.push_back(std::move(c));
  // what() hands out what_'s buffer, so what_ must be rebuilt after each change to chain_.
  refresh();
}

Error::Error(ErrorKind kind, int code, std::string message)
    : kind_(kind), code_(code), chain_{std::move(message)} {
  refresh();
}

Error Error::wrong_code() {
  return Error(ErrorKind::WrongCode, 0, "pairing failed: wrong code or tampered exchange");
}
Error Error::session_rejected() {
  return Error(ErrorKind::SessionRejected, 0, "session rejected: peer key mismatch");
}
Error Error::replaced() {
  return Error(ErrorKind::Replaced, 0,
               "another connection for this pairing took over (newest wins)");
}
Error Error::fatal(int code, std::string message) {
  return Error(ErrorKind::Fatal, code, std::move(message));
}

Error Error::from(const std::error_code& ec) { return Error(ec.message()); }

Error& Error::context(std::string outer) & {
  // Inserting at the front keeps outermost first; for example, Error("eof") then context("read")
  // gives ["read", "eof"], contexts_ 1 and what() "read: eof".
  chain_.insert(chain_.begin(), std::move(outer));
  ++contexts_;
  refresh();
  return *this;
}

Error&& Error::context(std::string outer) && { return std::move(context(std::move(outer))); }

std::string Error::chain() const { return what_; }

const char* Error::what() const noexcept { return what_.c_str(); }

void Error::refresh() {
  what_.clear();
  for (std::size_t i = 0; i < chain_.size(); ++i) {
    if (i) what_ += ": ";
    what_ += chain_[i];
  }
}

int exit_code_of(const Error& e) {
  if (e.is(ErrorKind::WrongCode)) return 2;
  if (e.is(ErrorKind::Fatal)) return e.fatal_code();
  return 1;
}

Error to_error(std::exception_ptr ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const Error& e) {
    // An Error passes through with its kind and code unchanged.
    return e;
  } catch (const boost::system::system_error& e) {
    return Error(e.code().message());
  } catch (const std::system_error& e) {
    return Error(e.code().message());
  } catch (const std::exception& e) {
    return Error(e.what());
  } catch (...) {
    // A thrown value that is not an exception has no text to report, so the process aborts instead
    // of returning.
    std::fputs("internal failure: unknown exception type\n", stderr);
    std::abort();
  }
}

void throw_if(const std::error_code& ec, std::string_view ctx) {
  if (!ec) return;
  auto e = Error::from(ec);
  if (!ctx.empty()) e.context(std::string(ctx));
  throw e;
}

}  // namespace qor
