// The process helper that the process-level tests share.
#include "process.hpp"

#include <gtest/gtest.h>

using qor::test::Child;
using qor::test::run_process;
using namespace std::chrono_literals;

TEST(ProcessHelper, StreamsInputAndExitCode) {
  std::string big(300000, 'x');  // more than a pipe holds
  // cat echoes its stdin, so r.out must equal all 300000 input bytes, while the exit status and
  // the stderr line are checked separately.
  auto r = run_process("/bin/sh", {"-c", "cat; echo oops >&2; exit 3"}, {}, big);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, big);
  EXPECT_EQ(r.err, "oops\n");
  EXPECT_FALSE(r.timed_out);
}

TEST(ProcessHelper, EnvironmentChanges) {
  ::setenv("QOR_HELPER_DROP", "1", 1);
  // A value sets a variable and std::nullopt removes it. ${QOR_HELPER_DROP-unset} prints "unset"
  // only when the variable is absent, even though the parent process has it set.
  auto r = run_process("/bin/sh", {"-c", "echo \"${QOR_HELPER_SET}|${QOR_HELPER_DROP-unset}\""},
                       {{"QOR_HELPER_SET", "a b"}, {"QOR_HELPER_DROP", std::nullopt}});
  ::unsetenv("QOR_HELPER_DROP");
  EXPECT_EQ(r.out, "a b|unset\n");
}

TEST(ProcessHelper, TimeOutKillsTheGroup) {
  auto r = run_process("/bin/sh", {"-c", "sleep 30 & sleep 30"}, {}, {}, 200ms);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.signal, SIGKILL);
}

TEST(ProcessHelper, BackgroundChildAndSignal) {
  Child c("/bin/sh", {"-c", "trap 'echo bye; exit 7' INT; echo ready; while :; do sleep 0.05; done"});
  // "ready" is printed only after the trap is installed, so waiting for it ensures the SIGINT
  // below is caught by the trap.
  ASSERT_TRUE(c.wait_for([](const std::string& out, const std::string&) { return out == "ready\n"; }));
  c.signal(SIGINT);
  auto r = c.finish(5s);
  EXPECT_EQ(r.out, "ready\nbye\n");
  EXPECT_EQ(r.exit_code, 7);
}

TEST(ProcessHelper, MissingProgramThrows) {
  // A program that cannot be started throws instead of returning a result.
  EXPECT_THROW(run_process("/nonexistent/qor", {}), std::runtime_error);
}
