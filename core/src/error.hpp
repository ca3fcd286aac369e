// The one error type of qor: a root error plus the context messages added on
// the way up, printed outermost first and joined by ": ".
//
// Errors travel as exceptions, which keeps coroutine code straight-line:
//
//     auto stream = co_await with_context("connect relay", connect_relay(url, proxy));
//
// A few named kinds are recognised by type however many contexts lie above
// them (exit codes, ending the reconnect loop).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <exception>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace qor {

enum class ErrorKind {
  Other,
  WrongCode,        // pairing failed: wrong code or tampered exchange
  SessionRejected,  // the peer's handshake message did not verify
  Replaced,         // another connection for this pairing took over
  Fatal,            // carries its own exit code
};

class Error : public std::exception {
 public:
  // A root error with its message and, optionally, the causes it reports
  // itself (outermost first), e.g. an I/O error's own text.
  explicit Error(std::string message, std::vector<std::string> causes = {});

  static Error wrong_code();
  static Error session_rejected();
  static Error replaced();
  static Error fatal(int code, std::string message);
  // A root error from an OS or library error: its system message (a context
  // goes above it with context(), as throw_if does).
  static Error from(const std::error_code& ec);

  // Adds a context message above everything there is so far.
  Error& context(std::string outer) &;
  Error&& context(std::string outer) &&;

  ErrorKind kind() const noexcept { return kind_; }
  bool is(ErrorKind k) const noexcept { return kind_ == k; }
  // The exit code of a Fatal error (meaningless for other kinds).
  int fatal_code() const noexcept { return code_; }

  // The outermost message alone.
  const std::string& message() const noexcept { return chain_.front(); }
  // The root error's own message (below every added context), no causes.
  const std::string& root_message() const noexcept { return chain_[contexts_]; }
  // All messages, outermost first.
  const std::vector<std::string>& messages() const noexcept { return chain_; }
  // The chain form: every message joined by ": ".
  std::string chain() const;
  const char* what() const noexcept override;

 private:
  Error(ErrorKind kind, int code, std::string message);
  void refresh();

  ErrorKind kind_ = ErrorKind::Other;
  int code_ = 0;
  std::size_t contexts_ = 0;
  std::vector<std::string> chain_;
  std::string what_;
};

// Exit code of a final error: 2 for WrongCode (checked first), a Fatal's own
// code, 1 for anything else.
int exit_code_of(const Error& e);

// Turns whatever an operation threw into an Error: Error itself, a
// boost/std system_error (its text), any other std::exception (its what()).
// Anything that is not an exception type is an invariant break and aborts.
Error to_error(std::exception_ptr ep);

// Runs `f` and adds `ctx` to any error it throws.
template <class F>
auto with_context(std::string ctx, F&& f) -> decltype(f()) {
  try {
    return std::forward<F>(f)();
  } catch (...) {
    throw to_error(std::current_exception()).context(std::move(ctx));
  }
}

// Awaits `a` and adds `ctx` to any error it throws.
template <class T>
boost::asio::awaitable<T> with_context(std::string ctx, boost::asio::awaitable<T> a) {
  std::exception_ptr failure;
  try {
    co_return co_await std::move(a);
  } catch (...) {
    failure = std::current_exception();
  }
  throw to_error(failure).context(std::move(ctx));
}

// Throws Error::from(ec) with `ctx` above it when ec is set.
void throw_if(const std::error_code& ec, std::string_view ctx = {});

}  // namespace qor
