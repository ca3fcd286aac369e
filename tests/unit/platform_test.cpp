#include "folders.hpp"
#include "launcher.hpp"
#include "platform.hpp"
#include "remove_tree.hpp"
#include "scratch_dir.hpp"
#include "signals.hpp"
#include "sockets.hpp"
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
#include <sys/socket.h>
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
  qor::test::ScratchDir s;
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
  qor::test::ScratchDir s;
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
  qor::test::ScratchDir s;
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

// --- The end of an input, seen without reading it ---------------------------

namespace {

// Waits for the end of `fd`'s input: first while nothing has ended it (for
// `quiet`), then after `end` has run (for up to `limit`). 1 when the wait
// completed after `end`, 0 when it did not; -1 when it completed too early.
int closed_after(int fd, const std::function<void()>& end,
                 std::chrono::milliseconds quiet = std::chrono::milliseconds(100),
                 std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  net::io_context io;
  bool done = false;
  net::co_spawn(io, [&]() -> net::awaitable<void> {
    co_await qor::platform::wait_for_input_closed(fd);
    done = true;
  }, net::detached);
  io.run_for(quiet);
  if (done) return -1;
  end();
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done && std::chrono::steady_clock::now() < deadline) io.run_for(std::chrono::milliseconds(10));
  return done ? 1 : 0;
}

}  // namespace

TEST(Platform, EndOfInputIsSeenWithoutReadingAndOnlyOnPipesAndSockets) {
  // A pipe with something in it: what was written stays for the next reader.
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ASSERT_EQ(::write(p[1], "hello", 5), 5);
  EXPECT_EQ(closed_after(p[0], [&] { ::close(p[1]); }), 1);
  char buf[8] = {};
  EXPECT_EQ(::read(p[0], buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  ::close(p[0]);

  // A socket whose peer sends no more, or is gone.
  for (bool shutdown_only : {true, false}) {
    SCOPED_TRACE(shutdown_only);
    int s[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, s), 0);
    ASSERT_EQ(::write(s[1], "x", 1), 1);
    EXPECT_EQ(closed_after(s[0], [&] { shutdown_only ? ::shutdown(s[1], SHUT_WR) : ::close(s[1]); }), 1);
    ::close(s[0]);
    if (shutdown_only) ::close(s[1]);
  }

  // A regular file and the null device have no end to see.
  qor::test::ScratchDir dir;
  int file = ::open((dir.path / "f").c_str(), O_RDWR | O_CREAT, 0600);
  int null = ::open("/dev/null", O_RDONLY);
  for (int fd : {file, null}) EXPECT_EQ(closed_after(fd, [] {}, std::chrono::milliseconds(200), {}), 0);
  ::close(file);
  ::close(null);
}

// --- A keeper between us and a child whose tree must end with it ------------

namespace {

// The first `count` lines the child writes on `fd`, which is then closed.
std::vector<std::string> read_lines(int fd, std::size_t count) {
  std::string text;
  char buf[256];
  while (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) < count) {
    auto n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  std::vector<std::string> lines;
  for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(text.substr(at, end - at));
  return lines;
}

// The parent of `pid` (from /proc), 0 when there is none to read.
int parent_of(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close == std::string::npos ? 0 : std::atoi(line.c_str() + close + 4);
}

}  // namespace

TEST(Platform, KeeperPassesSignalsOnAndEndsAsItsChildEnds) {
  using qor::platform::launch;
  using qor::platform::Stdio;
  EXPECT_EQ(launch("sh", {.args = {"-c", "exit 3"}, .keeper = true}).wait(), 3);
  auto killed = launch("sh", {.args = {"-c", "kill -TERM $$"}, .keeper = true});
  EXPECT_EQ(killed.wait(), 128 + SIGTERM);
  EXPECT_EQ(killed.end_signal(), SIGTERM);
  qor::test::ScratchDir s;
  for (auto cwd : {std::optional<std::filesystem::path>{}, std::optional{s.path / "missing"}})
    EXPECT_EQ(error_text([&] { launch(cwd ? "sh" : "/no/such/program", {.cwd = cwd, .keeper = true}); }),
              "No such file or directory");

  // The child reports its process group (ours, or its own) and its pid; a
  // signal reaches it through the keeper, and what it left running ends
  // with it.
  for (bool own_group : {false, true}) {
    SCOPED_TRACE(own_group);
    auto child = launch("sh", {.args = {"-c", "trap 'exit 7' INT; cut -d' ' -f5 /proc/$$/stat; echo $$; "
                                              "sleep 600 & echo $!; wait"},
                               .own_group = own_group,
                               .out = {Stdio::pipe},
                               .keeper = true});
    auto lines = read_lines(child.take_stdout(), 3);
    ASSERT_EQ(lines.size(), 3u);
    const int pid = std::stoi(lines[1]), left = std::stoi(lines[2]);
    EXPECT_EQ(std::stoi(lines[0]), own_group ? pid : ::getpgrp());
    EXPECT_EQ(parent_of(pid), child.pid());
    child.signal(SIGINT);
    EXPECT_EQ(child.wait(), 7);
    EXPECT_FALSE(qor::test::process_alive(left));
  }
}

TEST(Platform, KeeperStopGivesAGraceThenKillsWhatIsLeftAndKillSkipsTheGrace) {
  using qor::platform::launch;
  using qor::platform::Stdio;
  qor::test::ScratchDir s;
  const auto marker = s.path / "cleaned";
  // The child cleans up on SIGTERM. Before that it leaves behind a process
  // that ends by itself, and one in a session of its own that ignores
  // SIGTERM.
  const std::string script = "trap 'echo cleaned > " + marker.string() + "; exit 0' TERM; "
                             "sh -c 'sleep 2 & echo $!'; "
                             "setsid sh -c 'trap \"\" TERM; exec sleep 600' & echo $!; "
                             "sleep 600 & wait";
  for (bool graceful : {true, false}) {
    SCOPED_TRACE(graceful);
    std::filesystem::remove(marker);
    auto child = launch("sh", {.args = {"-c", script},
                               .out = {Stdio::pipe},
                               .keeper = true,
                               .stop_grace = std::chrono::milliseconds(graceful ? 300 : 60000)});
    auto lines = read_lines(child.take_stdout(), 2);
    ASSERT_EQ(lines.size(), 2u);
    const int orphan = std::stoi(lines[0]), stubborn = std::stoi(lines[1]);
    // Both are the keeper's once their parents are gone; it collects the
    // one that ends.
    EXPECT_TRUE(qor::test::eventually([&] { return parent_of(orphan) == child.pid(); })) << parent_of(orphan);
    EXPECT_TRUE(qor::test::eventually([&] { return ::kill(orphan, 0) != 0; }));
    const auto start = std::chrono::steady_clock::now();
    if (graceful) {
      child.stop();
      EXPECT_EQ(child.wait(), 0);
      EXPECT_TRUE(std::filesystem::exists(marker));
    } else {
      child.kill();
      EXPECT_EQ(child.wait(), 128 + SIGKILL);
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
      EXPECT_FALSE(std::filesystem::exists(marker));
    }
    EXPECT_FALSE(qor::test::process_alive(stubborn));
  }
}

TEST(Platform, KeeperEndsTheChildsWholeTreeWhenWeAreKilled) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The directory is made once, by the test; the process that dies (a new
  // run of this test) finds it in the environment.
  std::optional<qor::test::ScratchDir> made;
  if (!std::getenv("QOR_TEST_KEEPER_DIR")) {
    made.emplace();
    ::setenv("QOR_TEST_KEEPER_DIR", made->path.c_str(), 1);
  }
  const auto pids = std::filesystem::path(std::getenv("QOR_TEST_KEEPER_DIR")) / "pids";
  // The child does not exec what it runs, and one of its children moves to
  // a session of its own.
  EXPECT_EXIT(
      {
        auto child = qor::platform::launch(
            "sh", {.args = {"-c", "setsid sleep 600 & echo $$ $! > " + pids.string() + "; sleep 600"}, .keeper = true});
        qor::test::eventually([&] {
          std::ifstream in(pids);
          std::string line;
          return std::getline(in, line) && !in.eof();
        });
        ::kill(::getpid(), SIGKILL);
      },
      ::testing::KilledBySignal(SIGKILL), "");
  ::unsetenv("QOR_TEST_KEEPER_DIR");
  std::ifstream in(pids);
  int shell = 0, moved = 0;
  in >> shell >> moved;
  ASSERT_GT(moved, 0);
  EXPECT_TRUE(qor::test::eventually([&] { return !qor::test::process_alive(shell) && !qor::test::process_alive(moved); },
                                    std::chrono::seconds(10)));
}
