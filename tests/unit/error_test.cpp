/*
 * Checks how qor's Error turns into a process exit code and into one line of text. The exit code
 * comes from the error's kind and survives any number of context layers. Chains print the
 * outermost context first. Exceptions from Boost.System and the standard library keep their own
 * text when converted. with_context wraps failures from both a plain callable and an awaitable.
 */
#include "error.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <cerrno>

namespace net = boost::asio;
using namespace qor;

TEST(Error, ExitCodes) {
  struct Case {
    const char* what;
    Error error;
    int code;
  };
  // Expected codes: plain, replaced and session_rejected errors give 1, wrong_code gives 2, and
  // fatal(n) gives n.
  const Case cases[] = {
      {"plain", Error("plain"), 1},
      {"wrong code", Error::wrong_code(), 2},
      {"wrong code beneath contexts", Error::wrong_code().context("pair").context("run"), 2},
      {"fatal", Error::fatal(5, "taken over"), 5},
      {"fatal beneath contexts", Error::fatal(5, "taken over").context("cdp"), 5},
      {"other fatal code", Error::fatal(7, "x"), 7},
      {"replaced", Error::replaced().context("tunnel"), 1},
      {"session rejected", Error::session_rejected(), 1},
  };
  // The case name is streamed in because every case shares this one assertion.
  for (const auto& c : cases) EXPECT_EQ(exit_code_of(c.error), c.code) << c.what;
}

TEST(Error, ChainIsOneLineOutermostFirst) {
  auto e = Error::from(std::error_code(ENOENT, std::system_category()))
               .context("read peers.json")
               .context("load peers");
  EXPECT_EQ(e.chain(), "load peers: read peers.json: No such file or directory");
  EXPECT_EQ(e.message(), "load peers");
  EXPECT_EQ(e.root_message(), "No such file or directory");
  // what() is expected to return the full chain, not just the outermost message.
  EXPECT_EQ(std::string(e.what()), e.chain());

  // Causes a root error reports itself continue the chain below it.
  EXPECT_EQ(Error("os error", {"inner"}).context("c2").context("c1").chain(), "c1: c2: os error: inner");
  // A Fatal prints its message alone.
  EXPECT_EQ(Error::fatal(5, "another qor client for peer vm took over (newest wins); stopping").chain(),
            "another qor client for peer vm took over (newest wins); stopping");
}

TEST(Error, ForeignExceptionsKeepTheirText) {
  auto sys = to_error(std::make_exception_ptr(
      boost::system::system_error(make_error_code(boost::system::errc::connection_refused))));
  EXPECT_EQ(sys.chain(), "Connection refused");
  EXPECT_EQ(to_error(std::make_exception_ptr(std::runtime_error("bad json"))).chain(), "bad json");
  // A named kind survives with_context.
  try {
    // with_context must rethrow with "pair" prepended while keeping the wrong_code kind, so the
    // exit code stays 2.
    with_context("pair", [] { throw Error::wrong_code(); });
    // Reached only if with_context returned instead of rethrowing.
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.chain(), "pair: pairing failed: wrong code or tampered exchange");
    EXPECT_EQ(exit_code_of(e), 2);
  }
}

TEST(Error, ContextOverAwaitable) {
  net::io_context io;
  std::string got;
  net::co_spawn(io, [&]() -> net::awaitable<void> {
    auto inner = []() -> net::awaitable<int> {
      throw Error::fatal(5, "taken over");
      // This unreachable co_return makes the lambda a coroutine, so the throw happens inside the
      // co_await under with_context. As a plain function it would throw when inner() is evaluated,
      // and "outer" would never be added.
      co_return 0;
    };
    try {
      co_await with_context("outer", inner());
    } catch (const Error& e) {
      got = e.chain() + " / " + std::to_string(exit_code_of(e));
    }
  }, net::detached);
  // run returns once the detached coroutine has finished, so got is set before it is checked.
  io.run();
  EXPECT_EQ(got, "outer: taken over / 5");
}
