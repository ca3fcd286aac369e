// The gateway's shared state: the once-cell of a session's server, the
// registry operations and the reaper, with sessions whose pieces the test
// controls (its own slot, a child it picks, tasks that end or not).
#include "folders.hpp"
#include "gateway/session_start.hpp"
#include "gateway/once_cell.hpp"
#include "gateway/registry.hpp"
#include "gateway/state.hpp"
#include "gateway_fixture.hpp"
#include "race.hpp"
#include "stderr_capture.hpp"
#include "task.hpp"
#include "tokens.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <thread>

namespace net = boost::asio;
using namespace qor;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qor::test::on_loop;

namespace {

net::awaitable<void> forever() { co_await park(); }
net::awaitable<void> at_once() { co_return; }

// ---------------------------------------------------------------------------
// The once-cell, on one thread so that callers arrive in the order spawned.

struct CellRun {
  net::io_context io{1};
  OnceCell<int> cell;
  std::vector<int> inits;      // who ran an initialisation, in order
  std::map<int, int> results;  // caller -> value, or -1 for an error
  // What each caller's initialisation waits for: the value, or 0 to fail.
  std::map<int, Sender<int>> gates;

  static net::awaitable<void> call(CellRun& r, int id, Receiver<int> gate) {
    auto init = [&]() -> net::awaitable<std::shared_ptr<int>> {
      r.inits.push_back(id);
      auto v = co_await gate.recv();
      if (!v || *v == 0) throw Error("init failed");
      co_return std::make_shared<int>(*v);
    };
    try {
      r.results[id] = *co_await r.cell.get_or_init(init);
    } catch (const Error&) {
      r.results[id] = -1;
    }
  }

  Task<void> caller(int id) {
    auto [tx, rx] = make_channel<int>(io.get_executor(), 1);
    gates.emplace(id, std::move(tx));
    return spawn(io.get_executor(), call(*this, id, std::move(rx)));
  }
  void open(int id, int value) { gates.at(id).try_send(value); }
  // Runs until nothing is ready to run (everything waits on a gate).
  void settle() {
    do io.restart();
    while (io.poll() > 0);
  }
};

TEST(OnceCell, FailedStartFailsItsWaitersAndALaterCallerStartsAgain) {
  CellRun r;
  auto a = r.caller(1), b = r.caller(2), c = r.caller(3);
  r.settle();
  EXPECT_EQ(r.inits, std::vector<int>{1});  // one start at a time
  r.open(1, 0);                             // the start fails: so does every request that waited on it
  r.settle();
  EXPECT_EQ(r.inits, std::vector<int>{1});
  EXPECT_EQ(r.results, (std::map<int, int>{{1, -1}, {2, -1}, {3, -1}}));
  EXPECT_EQ(r.cell.get(), nullptr);

  auto d = r.caller(4), e = r.caller(5);  // callers after the failure start afresh
  r.settle();
  EXPECT_EQ(r.inits, (std::vector<int>{1, 4}));
  r.open(4, 42);
  r.settle();
  EXPECT_EQ(r.results[4], 42);
  EXPECT_EQ(r.results[5], 42);
  EXPECT_EQ(*r.cell.get(), 42);
}

TEST(OnceCell, AbandonedStartAndAbandonedWaiterGiveWay) {
  CellRun r;
  auto a = r.caller(1), b = r.caller(2), c = r.caller(3);
  r.settle();
  b.abort();  // a waiter leaves the queue
  a.abort();  // the running start is abandoned: the turn skips the waiter that left
  r.settle();
  EXPECT_EQ(r.inits, (std::vector<int>{1, 3}));
  r.open(3, 7);
  r.settle();
  EXPECT_EQ(r.results, (std::map<int, int>{{3, 7}}));
  EXPECT_TRUE(a.is_finished() && b.is_finished() && c.is_finished());
}

// ---------------------------------------------------------------------------
// Sessions with controlled pieces.

// Runs `body` on `io` (served by another thread) and waits for it.
template <class F>
void run_on(net::io_context& io, F body) {
  std::promise<void> done;
  net::co_spawn(io, body(), [&](std::exception_ptr) { done.set_value(); });
  done.get_future().wait();
}

struct Sessions {
  net::io_context io{1};
  net::executor_work_guard<net::io_context::executor_type> work{io.get_executor()};
  std::thread runner{[this] { io.run(); }};
  test::ScratchDir scratch;
  std::shared_ptr<GatewayState> state;
  // Every slot's sending end, so that the last one goes on the loop.
  std::vector<std::shared_ptr<SlotSender>> slots;

  struct Started {
    SessionPtr session;
    std::shared_ptr<SlotSender> slot_tx;
    Task<void> tunnel_task, cdp_task;
    std::filesystem::path dir;
    std::weak_ptr<McpServer> server;
  };

  explicit Sessions(GatewayTimings timings = {}) {
    state = std::make_shared<GatewayState>(io.get_executor(), "ws://127.0.0.1:1", std::nullopt, timings,
                                           scratch.path);
  }
  ~Sessions() {
    on_loop(io, [&] {
      close_all_sessions(state->sessions);
      state.reset();
      slots.clear();
    });
    work.reset();
    io.stop();
    runner.join();
  }

  // A registered, started session whose child runs `program 600`.
  Started add(const std::string& key, const char* program = "sleep", bool tunnel_ends = false) {
    auto ex = io.get_executor();
    auto dir = scratch.path / key;
    platform::create_private_dir(dir);
    std::shared_ptr<SlotSender> slot_tx;
    Task<void> tunnel, cdp;
    std::shared_ptr<McpServer> server;
    auto session = std::make_shared<GatewaySession>(session_label(key));
    run_on(io, [&]() -> net::awaitable<void> {
      auto [tx, slot_rx] = make_session_slot(ex);
      slot_tx = tx;
      slots.push_back(slot_tx);
      slot_tx->replace(std::make_shared<PeerSession>("{}", Sender<EncodedFrame>{}));
      tunnel = spawn(ex, tunnel_ends ? at_once() : forever());
      cdp = spawn(ex, forever());
      server = std::make_shared<McpServer>(
          std::move(slot_rx), platform::launch(program, {.args = {"600"}, .cwd = dir, .own_group = true, .keeper = true}),
          tunnel, cdp, dir, 1, state->stops);
      auto init = [&]() -> net::awaitable<std::shared_ptr<McpServer>> { co_return server; };
      co_await session->server.get_or_init(init);
    });
    on_loop(io, [&] { state->sessions.sessions[key] = session; });
    return {session, slot_tx, tunnel, cdp, dir, server};
  }

  bool registered(const std::string& key) {
    return on_loop(io, [&] { return state->sessions.sessions.count(key) > 0; });
  }
  void pass(Clock::time_point now) {
    on_loop(io, [&] { reap_pass(state->sessions, state->timings, now); });
  }
  // Runs `f` on the loop.
  template <class F>
  auto loop(F f) {
    return on_loop(io, std::move(f));
  }
  // Replaces the session's browser session, on the loop.
  void replace(Started& a, PeerSessionPtr v) {
    on_loop(io, [&] { a.slot_tx->replace(std::move(v)); });
  }
  bool finished(const Task<void>& t) {
    return on_loop(io, [&] { return t.is_finished(); });
  }
};

PeerSessionPtr browser() { return std::make_shared<PeerSession>("{}", Sender<EncodedFrame>{}); }

TEST(Registry, RememberedRoutingIdsMatchTheDerivationPastTheMemoryBound) {
  SessionRegistry registry;
  std::map<std::string, std::string> expected;
  // More tokens than are remembered, each asked for twice: every answer is
  // the token's own, whether derived or remembered.
  for (int round = 0; round < 2; ++round)
    for (int i = 0; i < 200; ++i) {
      auto token = test::token_of(static_cast<std::uint8_t>(i));
      auto id = routing_id_for_token(registry, token);
      auto [it, fresh] = expected.emplace(token, session_routing_id(token));
      EXPECT_EQ(id, it->second) << i;
    }
  // A white-space variant is another string with the same routing id.
  auto token = test::token_of(7);
  EXPECT_EQ(routing_id_for_token(registry, " " + token + "\n"), expected[token]);
  // A malformed token is refused every time, not remembered.
  for (int i = 0; i < 2; ++i) EXPECT_THROW(routing_id_for_token(registry, "qor_tooshort"), Error);
}

TEST(Registry, RemovalIsByIdentityAndTheLastReferenceClosesTheSession) {
  Sessions s;
  auto older = std::make_shared<GatewaySession>("older0");
  auto a = s.add("sessionaaaaaaaaaaaaaaaaaaa");
  // A newer session of the same routing id stays.
  s.loop([&] { remove_session_if_current(s.state->sessions, "sessionaaaaaaaaaaaaaaaaaaa", older); });
  EXPECT_TRUE(s.registered("sessionaaaaaaaaaaaaaaaaaaa"));
  // While a handler still holds the session, removing it leaves it running.
  s.loop([&] { remove_session_if_current(s.state->sessions, "sessionaaaaaaaaaaaaaaaaaaa", a.session); });
  EXPECT_FALSE(s.registered("sessionaaaaaaaaaaaaaaaaaaa"));
  EXPECT_TRUE(std::filesystem::exists(a.dir));
  // The last reference goes: tasks aborted, child stopped, then the
  // directory deleted.
  s.loop([&] { a.session.reset(); });
  EXPECT_TRUE(a.server.expired());
  EXPECT_TRUE(test::eventually([&] { return !std::filesystem::exists(a.dir); }));
  EXPECT_TRUE(test::eventually([&] { return s.finished(a.tunnel_task) && s.finished(a.cdp_task); }));

  auto b = s.add("sessionbbbbbbbbbbbbbbbbbbb");
  auto c = s.add("sessioncccccccccccccccccccc");
  s.loop([&] {
    b.session.reset();
    c.session.reset();
    close_all_sessions(s.state->sessions);
  });
  EXPECT_FALSE(s.registered("sessionbbbbbbbbbbbbbbbbbbb") || s.registered("sessioncccccccccccccccccccc"));
  EXPECT_TRUE(b.server.expired() && c.server.expired());
  EXPECT_TRUE(test::eventually([&] { return !std::filesystem::exists(b.dir) && !std::filesystem::exists(c.dir); }));
}

TEST(Reaper, GoneOnlyAfterTheLimitAndAReturnStartsItOver) {
  Sessions s;
  const auto gone = s.state->timings.gone_after;
  auto a = s.add("goneaaaaaaaaaaaaaaaaaaaaaa");
  auto t0 = Clock::now();
  s.replace(a, nullptr);
  s.pass(t0);
  EXPECT_EQ(s.loop([&] { return a.session->disconnected_since; }), t0);
  s.pass(t0 + gone - 1ms);
  EXPECT_TRUE(s.registered("goneaaaaaaaaaaaaaaaaaaaaaa"));
  // Back before the limit: the absence is forgotten.
  s.replace(a, browser());
  s.pass(t0 + gone - 1ms);
  EXPECT_FALSE(s.loop([&] { return a.session->disconnected_since; }));
  // Gone again: the limit counts from the pass that notices.
  s.replace(a, nullptr);
  s.pass(t0 + gone);
  EXPECT_TRUE(s.registered("goneaaaaaaaaaaaaaaaaaaaaaa"));
  s.pass(t0 + 2 * gone);
  EXPECT_FALSE(s.registered("goneaaaaaaaaaaaaaaaaaaaaaa"));
}

TEST(Reaper, IdleExitedChildAndEndedTunnelCloseWithOneLineEach) {
  Sessions s;
  auto idle = s.add("idleaaaaaaaaaaaaaaaaaaaaaa");
  auto exited = s.add("exitaaaaaaaaaaaaaaaaaaaaaa", "true");
  auto ended = s.add("tunnaaaaaaaaaaaaaaaaaaaaaa", "sleep", true);
  auto kept = s.add("keptaaaaaaaaaaaaaaaaaaaaaa");
  auto unstarted = std::make_shared<GatewaySession>("unstar");
  s.loop([&] { s.state->sessions.sessions["unstartedaaaaaaaaaaaaaaaaa"] = unstarted; });
  ASSERT_TRUE(test::eventually([&] { return s.finished(ended.tunnel_task); }));
  ASSERT_TRUE(test::eventually([&] {
    return s.loop([&] {
      auto server = exited.server.lock();
      return server && mcp_exited(*server);
    });
  }));
  auto now = Clock::now();
  s.loop([&] {
    idle.session->last_activity = now - s.state->timings.idle_after;
    // A request that began after the pass time counts as no idle time.
    kept.session->last_activity = now + 1s;
    for (auto* started : {&idle, &exited, &ended, &kept}) started->session.reset();
  });

  StderrCapture cap;
  s.pass(now);
  cap.restore();
  EXPECT_FALSE(s.registered("idleaaaaaaaaaaaaaaaaaaaaaa"));
  EXPECT_FALSE(s.registered("exitaaaaaaaaaaaaaaaaaaaaaa"));
  EXPECT_FALSE(s.registered("tunnaaaaaaaaaaaaaaaaaaaaaa"));
  EXPECT_TRUE(s.registered("keptaaaaaaaaaaaaaaaaaaaaaa"));
  // A session without a started server is not examined.
  EXPECT_TRUE(s.registered("unstartedaaaaaaaaaaaaaaaaa"));
  EXPECT_FALSE(s.loop([&] { return unstarted->disconnected_since; }));
  EXPECT_EQ(cap.count("session closed"), 3) << cap.text();
  for (auto label : {"idleaa", "exitaa", "tunnaa"})
    EXPECT_EQ(cap.count(std::string("INFO session closed session=") + label), 1) << cap.text();
  EXPECT_TRUE(test::eventually([&] { return !std::filesystem::exists(idle.dir); }));
}

TEST(Reaper, FirstPassAtOnceThenOnSchedule) {
  GatewayTimings t;
  t.reap_interval = 20ms;
  t.gone_after = 60ms;
  Sessions s(t);
  auto ended = s.add("tunnaaaaaaaaaaaaaaaaaaaaaa", "sleep", true);
  auto gone = s.add("goneaaaaaaaaaaaaaaaaaaaaaa");
  s.loop([&] {
    ended.session.reset();
    gone.session.reset();
  });
  ASSERT_TRUE(test::eventually([&] { return s.finished(ended.tunnel_task); }));
  s.replace(gone, nullptr);
  auto started = Clock::now();
  auto reaper = s.loop([&] { return spawn(s.io.get_executor(), reap_sessions(s.state)); });
  EXPECT_TRUE(test::eventually([&] { return !s.registered("tunnaaaaaaaaaaaaaaaaaaaaaa"); }));
  EXPECT_TRUE(test::eventually([&] { return !s.registered("goneaaaaaaaaaaaaaaaaaaaaaa"); }));
  EXPECT_GE(Clock::now() - started, t.gone_after);
  s.loop([&] { reaper.abort(); });
  EXPECT_TRUE(test::eventually([&] { return s.finished(reaper); }));
}

}  // namespace
