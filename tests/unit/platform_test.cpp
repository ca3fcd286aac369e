#include "platform.hpp"
#include "wait.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

namespace net = boost::asio;
using namespace net::experimental::awaitable_operators;

namespace {

// Waits for Ctrl-C, raising `sig` once the wait is set up; true when the
// wait completed.
bool ctrl_c_round(net::io_context& io, int sig) {
  bool got = false;
  net::co_spawn(io, [&]() -> net::awaitable<void> {
    co_await qor::platform::wait_for_ctrl_c();
    got = true;
  }, net::detached);
  net::post(io, [sig] { std::raise(sig); });
  io.run_for(std::chrono::seconds(5));
  io.restart();
  return got;
}

}  // namespace

TEST(Platform, CtrlCAndStopRequestEndTheWaitThenDefaultIsBack) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    net::io_context io;
    EXPECT_TRUE(ctrl_c_round(io, sig));
    EXPECT_TRUE(ctrl_c_round(io, sig));
    // Once no wait is pending, the signal ends the process by the default
    // action.
    EXPECT_EXIT(std::raise(sig), ::testing::KilledBySignal(sig), "");
  }
}

TEST(Platform, CancelledWaitRestoresDefault) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  net::io_context io;
  bool timer_won = false;
  net::co_spawn(io, [&]() -> net::awaitable<void> {
    net::steady_timer t(co_await net::this_coro::executor, std::chrono::milliseconds(10));
    auto r = co_await (qor::platform::wait_for_ctrl_c() || t.async_wait(net::use_awaitable));
    timer_won = r.index() == 1;
  }, net::detached);
  io.run();
  EXPECT_TRUE(timer_won);
  EXPECT_EXIT(std::raise(SIGINT), ::testing::KilledBySignal(SIGINT), "");
}

TEST(Platform, TerminalTestFollowsStandardError) {
  int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  auto with_stderr_on = [&](int fd) {
    ::dup2(fd, STDERR_FILENO);
    bool tty = qor::platform::stderr_is_terminal();
    ::dup2(saved, STDERR_FILENO);
    return tty;
  };

  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  ::setenv("NO_COLOR", "1", 1);
  EXPECT_TRUE(with_stderr_on(terminal));
  ::unsetenv("NO_COLOR");

  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  EXPECT_FALSE(with_stderr_on(::fileno(file)));

  std::fclose(file);
  ::close(terminal);
  ::close(master);
  ::close(saved);
}

// --- Session directories and children in a group of their own ---------------

namespace {

struct Scratch {
  std::filesystem::path path;
  Scratch() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qor-platform-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~Scratch() { std::filesystem::remove_all(path); }
};

std::string error_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

}  // namespace

TEST(Platform, PrivateDirectoryMustBeNewAndRemovalNeverFollowsLinks) {
  namespace fs = std::filesystem;
  Scratch s;
  auto outside = s.path / "outside";
  fs::create_directory(outside);
  std::ofstream(outside / "keep") << "x";

  auto leaf = s.path / "a" / "b" / "session";
  qor::platform::create_private_dir(leaf);  // missing parents are made
  EXPECT_EQ(fs::status(leaf).permissions(), fs::perms::owner_all);
  EXPECT_EQ(error_text([&] { qor::platform::create_private_dir(leaf); }), "File exists");
  auto planted = s.path / "planted";
  fs::create_directory_symlink(outside, planted);
  EXPECT_EQ(error_text([&] { qor::platform::create_private_dir(planted); }), "File exists");

  // Links inside the tree are removed, never what they point to.
  fs::create_directories(leaf / "sub" / "deeper");
  std::ofstream(leaf / "sub" / "deeper" / "file") << "y";
  fs::create_directory_symlink(outside, leaf / "dirlink");
  fs::create_symlink(outside / "keep", leaf / "sub" / "filelink");
  qor::platform::remove_tree(leaf);
  EXPECT_FALSE(fs::exists(fs::symlink_status(leaf)));
  qor::platform::remove_tree(planted);
  EXPECT_FALSE(fs::exists(fs::symlink_status(planted)));
  EXPECT_TRUE(fs::exists(outside / "keep"));
}

TEST(Platform, RemovalReachesAnyDepthWithFewDescriptors) {
  Scratch s;
  // Deeper than the system's path length allows in one name, made level by
  // level, with a file and a side branch on the way down.
  auto top = s.path / "tree";
  ASSERT_EQ(::mkdir(top.c_str(), 0700), 0);
  int dir = ::open(top.c_str(), O_RDONLY | O_DIRECTORY);
  for (int level = 0; level < 1200; ++level) {
    ASSERT_EQ(::mkdirat(dir, "d", 0700), 0);
    if (level % 100 == 0) {
      ::close(::openat(dir, "f", O_CREAT | O_WRONLY, 0600));
      ::mkdirat(dir, "side", 0700);
    }
    int sub = ::openat(dir, "d", O_RDONLY | O_DIRECTORY);
    ::close(dir);
    dir = sub;
  }
  ::close(dir);
  // A soft descriptor limit far below the depth.
  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  rlimit low = saved;
  low.rlim_cur = 64;
  ::setrlimit(RLIMIT_NOFILE, &low);
  qor::platform::remove_tree(top);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(top)));
}

TEST(Platform, GroupChildRunsInItsDirectoryAndEndsWithItsWholeGroup) {
  Scratch s;
  // The child reports its directory and a child of its own, reads its
  // standard input (the null device: at once at its end) and waits.
  auto child = qor::platform::launch("sh", {.args = {"-c", "pwd; sleep 600 & echo $!; cat; wait"},
                                            .cwd = s.path,
                                            .own_group = true,
                                            .in = {qor::platform::Stdio::null},
                                            .out = {qor::platform::Stdio::pipe}});
  std::string text;
  int out = child.take_stdout();
  while (std::count(text.begin(), text.end(), '\n') < 2) {
    char buf[256];
    auto n = ::read(out, buf, sizeof buf);
    ASSERT_GT(n, 0);
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out);
  EXPECT_EQ(text.substr(0, text.find('\n')), s.path.string());
  int grandchild = std::stoi(text.substr(text.find('\n') + 1));
  EXPECT_TRUE(qor::test::process_alive(grandchild));
  EXPECT_FALSE(child.exited());

  child.kill();
  EXPECT_EQ(child.wait(), 128 + SIGKILL);
  EXPECT_EQ(child.end_signal(), SIGKILL);
  EXPECT_TRUE(child.exited());
  EXPECT_TRUE(qor::test::eventually([&] { return !qor::test::process_alive(grandchild); }));
  for (auto cwd : {std::optional<std::filesystem::path>{}, std::optional{s.path / "missing"}})
    EXPECT_EQ(error_text([&] { qor::platform::launch(cwd ? "sh" : "no-such-program-here", {.cwd = cwd}); }),
              "No such file or directory");
}

TEST(Platform, ChildStartsWithDefaultSignalsItsOwnEnvironmentAndNoDescriptorOfOurs) {
  // Ours: a signal ignored, one blocked, and a descriptor left open across
  // exec.
  auto old_int = std::signal(SIGINT, SIG_IGN);
  sigset_t block, saved;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &block, &saved);
  int leaked = ::open("/dev/null", O_RDONLY);

  auto child = qor::platform::launch(
      "sh", {.args = {"-c", "grep -E '^Sig(Blk|Ign)' /proc/self/status; echo \"$QOR_X\"; ls /proc/self/fd; exit 7"},
             .env = std::vector<std::string>{"QOR_X=given", "PATH=/usr/bin:/bin"},
             .out = {qor::platform::Stdio::pipe}});
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  std::signal(SIGINT, old_int);
  ::close(leaked);

  std::string text;
  int out = child.take_stdout();
  char buf[4096];
  for (ssize_t n; (n = ::read(out, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(out);
  net::io_context io;
  int code = -1;
  net::co_spawn(io, [&]() -> net::awaitable<void> { code = co_await child.async_wait(); }, net::detached);
  io.run();
  EXPECT_EQ(code, 7);
  // (The shell itself ignores nothing; descriptor 3 is the listing's own.)
  EXPECT_EQ(text, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\ngiven\n0\n1\n2\n3\n");
}

TEST(Platform, WaitingForAChildIsAsynchronousAndCanBeCancelled) {
  net::io_context io;
  auto child = qor::platform::launch("sleep", {.args = {"600"}});
  bool timer_won = false;
  int code = -1;
  net::co_spawn(io, [&]() -> net::awaitable<void> {
    net::steady_timer t(co_await net::this_coro::executor, std::chrono::milliseconds(20));
    auto r = co_await (child.async_wait() || t.async_wait(net::use_awaitable));
    timer_won = r.index() == 1;
    child.signal(SIGTERM);
    code = co_await child.async_wait();
  }, net::detached);
  io.run();
  EXPECT_TRUE(timer_won);
  EXPECT_EQ(code, 128 + SIGTERM);
}

// What decides whether a kept-alive connection may carry the next request.
TEST(Platform, NothingToReadTellsAQuietConnectionFromOneWithDataOrClosed) {
  net::io_context io;
  net::ip::tcp::acceptor acceptor(io, {net::ip::address_v4::loopback(), 0});
  net::ip::tcp::socket client(io), server(io);
  client.connect(acceptor.local_endpoint());
  acceptor.accept(server);

  EXPECT_TRUE(qor::platform::nothing_to_read(client));
  net::write(server, net::buffer("x", 1));
  EXPECT_TRUE(qor::test::eventually([&] { return !qor::platform::nothing_to_read(client); }));
  // Only looked at: the byte is still there.
  char byte = 0;
  EXPECT_EQ(client.read_some(net::buffer(&byte, 1)), 1u);
  EXPECT_EQ(byte, 'x');
  EXPECT_TRUE(qor::platform::nothing_to_read(client));
  server.close();
  EXPECT_TRUE(qor::test::eventually([&] { return !qor::platform::nothing_to_read(client); }));
}
