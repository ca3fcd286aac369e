// Runs a program and captures what it writes, for process-level tests.
//
// To completion:
//
//     auto r = qor::test::run_process(QOR_BIN, {"peers"}, {{"QOR_CONFIG_DIR", dir}});
//     EXPECT_EQ(r.exit_code, 0);
//     EXPECT_EQ(r.out, "no paired hosts\n");
//
// In the background, talking to it while it runs:
//
//     qor::test::Child c(QOR_BIN, {"cdp", "--peer", "vm"}, env);
//     ASSERT_TRUE(c.wait_for([](auto& out, auto&) { return out.find('\n') != out.npos; }));
//     ...
//     c.signal(SIGINT);
//     auto r = c.finish();
//
// The child gets the test's environment with `env` applied on top (a value of
// std::nullopt removes the variable), `input` on its standard input followed
// by end of file (or, for open_input(), an input that stays open and empty
// until close_stdin()), default signal dispositions, a process group of its own,
// and SIGTERM when the thread that made the Child ends (make it on a thread
// that outlives it). On time-out the whole group is killed and `timed_out`
// is set; a Child that is dropped while running is killed likewise.
#pragma once

#include "launcher.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace qor::test {

struct ProcessResult {
  int exit_code = -1;  // the exit status, or -1 when ended by a signal
  int signal = 0;      // the signal that ended it, else 0
  bool timed_out = false;
  std::string out;
  std::string err;
};

using EnvChanges = std::map<std::string, std::optional<std::string>>;

// What a child reads: `bytes`, then the end of its input unless it
// `stays_open`.
struct Input {
  std::string bytes;
  bool stays_open = false;
  Input() = default;
  Input(std::string b) : bytes(std::move(b)) {}
  Input(const char* b) : bytes(b) {}
};

// An input that stays open, with nothing in it, as an MCP client's does.
inline Input open_input() {
  Input i;
  i.stays_open = true;
  return i;
}
using Clock = std::chrono::steady_clock;

class Child {
 public:
  Child(const std::string& program, const std::vector<std::string>& args, const EnvChanges& env = {},
        Input input = {})
      : input_(std::move(input)) {
    // ctest runs the tests labelled "unit" with this set: they stay inside
    // their own process.
    if (std::getenv("QOR_TEST_UNIT"))
      throw std::runtime_error("a unit test may not start " + program +
                               ": label the test \"integration\" in tests/CMakeLists.txt");
    // A write to a child that closed its standard input must not kill the test.
    ::signal(SIGPIPE, SIG_IGN);

    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
      std::string kv(*e);
      auto eq = kv.find('=');
      if (eq != std::string::npos) vars.emplace(kv.substr(0, eq), kv.substr(eq + 1));
    }
    for (const auto& [k, v] : env) {
      if (v) vars[k] = *v;
      else vars.erase(k);
    }
    std::vector<std::string> env_text;
    for (const auto& [k, v] : vars) env_text.push_back(k + "=" + v);

    using platform::Stdio;
    try {
      process_ = platform::launch(program, {.args = args,
                                            .env = std::move(env_text),
                                            .own_group = true,
                                            .in = {Stdio::pipe},
                                            .out = {Stdio::pipe},
                                            .err = {Stdio::pipe}});
    } catch (const std::exception& e) {
      throw std::runtime_error("cannot start " + program + ": " + e.what());
    }
    pid_ = process_.pid();
    in_ = process_.take_stdin();
    out_ = process_.take_stdout();
    err_ = process_.take_stderr();
    if (input_.bytes.empty() && !input_.stays_open) close_fd(in_);
    else ::fcntl(in_, F_SETFL, O_NONBLOCK);
  }

  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  ~Child() { close_all(); }

  pid_t pid() const { return pid_; }
  const std::string& out() const { return result_.out; }
  const std::string& err() const { return result_.err; }

  // Ends the child's standard input.
  void close_stdin() { close_fd(in_); }

  // Sends `sig` to the child (not its group).
  void signal(int sig) const {
    if (pid_ > 0) ::kill(pid_, sig);
  }

  // Collects output until `done(out, err)` holds; false when the time ran out
  // or the child closed both outputs first.
  bool wait_for(const std::function<bool(const std::string&, const std::string&)>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
      if (done(result_.out, result_.err)) return true;
      if (!pump(deadline)) return done(result_.out, result_.err);
    }
  }

  // Collects everything until the child closes its outputs, then waits for
  // its exit. On time-out the child's process group is killed.
  ProcessResult finish(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    auto deadline = Clock::now() + timeout;
    while (pump(deadline)) {
    }
    if (out_ >= 0 || err_ >= 0) {
      result_.timed_out = true;
      process_.kill();
    }
    reap();
    close_all();
    return result_;
  }

 private:
  // One round of I/O; false once both outputs are closed or time is up.
  bool pump(Clock::time_point deadline) {
    if (out_ < 0 && err_ < 0) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    // (An input that stays open is watched only while there is more to write.)
    const int to_write = written_ < input_.bytes.size() ? in_ : -1;
    pollfd fds[3] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}, {to_write, POLLOUT, 0}};
    int n = ::poll(fds, 3, static_cast<int>(left.count()));
    if (n < 0) return errno == EINTR;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      auto got = ::read(fds[i].fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got > 0) (i == 0 ? result_.out : result_.err).append(buf, static_cast<std::size_t>(got));
      else close_fd(i == 0 ? out_ : err_);
    }
    if (to_write >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const auto& bytes = input_.bytes;
      auto put = ::write(in_, bytes.data() + written_, bytes.size() - written_);
      if (put > 0) written_ += static_cast<std::size_t>(put);
      if ((put < 0 && errno != EAGAIN && errno != EINTR) || (written_ == bytes.size() && !input_.stays_open))
        close_fd(in_);
    }
    return true;
  }

  void reap() {
    if (pid_ < 0) return;
    int code = process_.wait();
    result_.signal = process_.end_signal();
    if (result_.signal == 0) result_.exit_code = code;
    pid_ = -1;
  }

  static void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  void close_all() {
    close_fd(in_);
    close_fd(out_);
    close_fd(err_);
  }

  platform::Process process_;
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  Input input_;
  std::size_t written_ = 0;
  ProcessResult result_;
};

// Runs `program` with `args` to its end (or `timeout`).
inline ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                                 const EnvChanges& env = {}, const Input& input = {},
                                 std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  return Child(program, args, env, input).finish(timeout);
}

}  // namespace qor::test
