// The pair subcommand against an in-process stand-in for the relay and the
// host: a WebSocket server on 127.0.0.1 that plays the host's side of the
// exchange (or misbehaves) on the pairing channel.
#include "error.hpp"
#include "pair.hpp"
#include "pairing.hpp"
#include "process.hpp"
#include "relay_server.hpp"
#include "scratch_dir.hpp"
#include "scripted_relay.hpp"
#include "base64.hpp"
#include "stderr_capture.hpp"
#include "store.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace qor;
using namespace std::chrono_literals;

namespace {

using test::RelayConn;
using Script = test::ScriptedRelay<>::Script;

// Fixed host static key with bytes 1 to 32, so stored peer keys can be compared with
// encode_key(kHostKey).
const Key32 kHostKey = [] {
  Key32 k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i + 1);
  return k;
}();

// What the stand-in saw of the pairing's connection.
struct Seen {
  int connections = 0;
  std::string target;
  bool got_close = false;         // a close message arrived after the script
  websocket::close_reason close;  // ... with this frame
  std::optional<PairedHost> client;  // the client's record, when it opened
  bool wrong_code = false;           // the host's side failed its checks
};

// The host's side: optionally a text message first, then the exchange with
// `code`; the client's record lands in `seen`.
struct HostScript {
  std::string code;
  std::string name = "build-vm";
  bool text_first = false;
  Seen* seen = nullptr;
  Key32 key = kHostKey;

  // Plays the host's half of the exchange. It sends its start message and reads the client's first
  // message, then finishes to get keys. It sends its sealed record and opens the client's sealed
  // record into seen. A WrongCode failure is noted and rethrown, so the script still ends with the
  // error. seen must point at a live Seen for the whole run.
  net::awaitable<void> operator()(RelayConn& c) const {
    if (text_first) co_await c.send_text("ready");
    auto start = start_pairing(parse_code(code), Role::Host,
                               Record{1, Role::Host, name, encode_key(key)});
    co_await c.send_binary(start.message);
    auto first = co_await c.recv_binary();
    try {
      auto keys = finish_pairing(std::move(start.state), first);
      co_await c.send_binary(keys.sealed);
      auto sealed = co_await c.recv_binary();
      seen->client = open_peer_record(std::move(keys), sealed);
    } catch (const Error& e) {
      if (e.is(ErrorKind::WrongCode)) seen->wrong_code = true;
      throw;
    }
  }
};

// Sends every binary message straight back.
net::awaitable<void> reflect(RelayConn& c) {
  // Echoes up to two binary messages back, so the client receives its own messages where the
  // host's should be.
  for (int i = 0; i < 2; ++i) co_await c.send_binary(co_await c.recv_binary());
}

class PairRun : public ::testing::Test {
 protected:
  // The port is set by pair(), so this URL only means something after a call; it is also the relay
  // URL stored with each peer.
  std::string relay() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Runs `qor pair` in-process against a stand-in that runs `script`.
  // Returns the error (if any); stdout goes to `out_`.
  std::optional<Error> pair(Script script, std::string code, std::optional<std::string> name = {},
                            std::chrono::milliseconds deadline = 10s) {
    // Cleared because HostScript writes into seen_ through its pointer.
    seen_ = Seen{};
    net::io_context io;
    test::ScriptedRelay<> stand_in(io, {std::move(script)});
    port_ = stand_in.port();
    std::optional<Error> failure;
    bool done = false;
    testing::internal::CaptureStdout();
    net::co_spawn(io, run_pair(dir_, std::move(code), relay(), std::move(name), std::string(), deadline),
                  [&](std::exception_ptr ep) {
                    done = true;
                    if (ep) failure = to_error(ep);
                    stand_in.stop_accepting();
                  });
    // Until the pairing and the stand-in's part have ended.
    io.run_for(20s);
    // Stdout capture ends here whatever happened, so out_ holds everything run_pair printed.
    out_ = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(done) << "the pairing did not end";
    seen_.connections = stand_in.connections();
    // Only the first connection is inspected; tests that need a count read seen_.connections.
    if (!stand_in.conns().empty()) {
      const auto& c = stand_in.conns().front();
      seen_.target = c.target;
      seen_.got_close = c.close_received.has_value();
      if (c.close_received) seen_.close = *c.close_received;
    }
    stand_in.stop();
    io.run_for(50ms);
    return failure;
  }

  std::vector<Peer> peers() const { return load_peers(dir_); }

  // dir_ is built from scratch_, which is declared first and so constructed first.
  test::ScratchDir scratch_;
  // Made by the pairing.
  const std::filesystem::path dir_ = scratch_.path / "config";
  std::uint16_t port_ = 0;
  Seen seen_;
  std::string out_;
};

}  // namespace

TEST_F(PairRun, PairsStoresAndClosesAfterwards) {
  // A relay text message before the host's first message changes nothing;
  // the code is normalised and only its digits name the channel.
  auto failure = pair(HostScript{"4821-apple-river-stone", "build-vm", true, &seen_},
                      "  4821-Apple-RIVER-stone \n");
  ASSERT_FALSE(failure) << failure->what();
  EXPECT_EQ(out_, "paired with build-vm\n");
  EXPECT_EQ(seen_.target, "/v1/pair/4821");
  EXPECT_TRUE(seen_.got_close);
  EXPECT_EQ(seen_.close.code, websocket::close_code::none);  // no code, no reason
  EXPECT_EQ(seen_.close.reason, "");

  auto identity = load_or_create_identity(dir_);
  ASSERT_TRUE(seen_.client);
  // The client's record, opened on the host's side, carries this device's identity key and name.
  EXPECT_EQ(seen_.client->static_pub, identity.public_key);
  EXPECT_EQ(seen_.client->name, device_name());

  auto stored = peers();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].name, "build-vm");
  EXPECT_EQ(stored[0].relay_url, relay());
  // The routing id stored locally matches the one the client sent to the host.
  EXPECT_EQ(stored[0].routing_id, seen_.client->routing_id);
  EXPECT_EQ(stored[0].peer_pub, encode_key(kHostKey));
}

TEST_F(PairRun, SavedNameAndRepairing) {
  // An empty --name is saved as given and printed as "(saved as )"; a name equal to the announced
  // one prints no suffix.
  ASSERT_FALSE(pair(HostScript{"1-a", "vm", false, &seen_}, "1-a", ""));
  EXPECT_EQ(out_, "paired with vm (saved as )\n");
  ASSERT_FALSE(pair(HostScript{"2-b", "vm", false, &seen_}, "2-b", "vm"));
  EXPECT_EQ(out_, "paired with vm\n");
  ASSERT_FALSE(pair(HostScript{"3-c", "other", false, &seen_}, "3-c", "vm2"));
  EXPECT_EQ(out_, "paired with other (saved as vm2)\n");
  // Pairing again under a stored name replaces it and moves it to the end.
  ASSERT_FALSE(pair(HostScript{"4-d", "vm", false, &seen_}, "4-d", ""));
  // Before the fourth pairing the entries are "", "vm" and "vm2". Re-pairing the "" entry removes
  // it and appends it, which gives vm, vm2, "".
  auto stored = peers();
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[0].name, "vm");
  EXPECT_EQ(stored[1].name, "vm2");
  EXPECT_EQ(stored[2].name, "");
}

TEST_F(PairRun, AnnouncedNameOfAnotherStoredHostIsRefused) {
  Key32 other_key = kHostKey;
  // Differs from kHostKey in the first byte only, so it counts as another host.
  other_key[0] ^= 0xFF;
  ASSERT_FALSE(pair(HostScript{"1-a", "prod-vm", false, &seen_}, "1-a"));
  const auto trusted = peers();

  // Another host announcing the stored name: refused, nothing changes.
  auto failure = pair(HostScript{"2-b", "prod-vm", false, &seen_, other_key}, "2-b");
  ASSERT_TRUE(failure);
  EXPECT_THAT(failure->what(), ::testing::HasSubstr("already paired as prod-vm"));
  EXPECT_THAT(failure->what(), ::testing::HasSubstr("`qor unpair prod-vm`"));
  EXPECT_THAT(failure->what(), ::testing::HasSubstr("--name"));
  // This refusal exits with 1, while a wrong code exits with 2.
  EXPECT_EQ(exit_code_of(*failure), 1);
  EXPECT_EQ(out_, "");
  EXPECT_EQ(peers(), trusted);

  // The same host paired again (same key) updates its entry.
  ASSERT_FALSE(pair(HostScript{"3-c", "prod-vm", false, &seen_}, "3-c"));
  EXPECT_EQ(out_, "paired with prod-vm\n");
  ASSERT_EQ(peers().size(), 1u);
  EXPECT_EQ(peers()[0].relay_url, relay());

  // A name the user chose replaces the entry and says so.
  StderrCapture err;
  // When given explicitly, the same name is not refused: the old entry is replaced and a warning
  // goes to stderr.
  ASSERT_FALSE(pair(HostScript{"4-d", "prod-vm", false, &seen_, other_key}, "4-d", "prod-vm"));
  err.restore();
  EXPECT_EQ(err.count("replacing the stored peer prod-vm"), 1) << err.text();
  ASSERT_EQ(peers().size(), 1u);
  EXPECT_EQ(peers()[0].peer_pub, encode_key(other_key));
}

TEST_F(PairRun, HostNameIsStoredAsAnnouncedAndPrintedEscaped) {
  // Holds escape sequences and a newline. Output shows them as escapes, while the stored name
  // keeps the raw bytes.
  const std::string hostile = "x\x1b]0;TITLE\a\x1b[2J\nfake-peer";
  const std::string shown = "x\\x1b]0;TITLE\\x07\\x1b[2J\\nfake-peer";
  ASSERT_FALSE(pair(HostScript{"1-a", hostile, false, &seen_}, "1-a"));
  EXPECT_EQ(out_, "paired with " + shown + "\n");
  ASSERT_FALSE(pair(HostScript{"2-b", hostile, false, &seen_}, "2-b", "vm\t2"));
  EXPECT_EQ(out_, "paired with " + shown + " (saved as vm\\t2)\n");
  auto stored = peers();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].name, hostile);
  EXPECT_EQ(stored[1].name, "vm\t2");
}

// The host's code has an extra letter on the last word, so the checks fail on both sides.
TEST_F(PairRun, WrongCodeOnBothSidesAndNothingStored) {
  auto failure = pair(HostScript{"4821-apple-river-stones", "vm", false, &seen_},
                      "4821-apple-river-stone");
  ASSERT_TRUE(failure);
  EXPECT_TRUE(failure->is(ErrorKind::WrongCode)) << failure->what();
  // WrongCode maps to exit code 2.
  EXPECT_EQ(exit_code_of(*failure), 2);
  EXPECT_TRUE(seen_.wrong_code);
  // The client still closes the connection after failing.
  EXPECT_TRUE(seen_.got_close);
  EXPECT_EQ(out_, "");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "peers.json"));
}

TEST_F(PairRun, HostKeyOfSmallOrderIsRefusedAndNothingStored) {
  // Encodings of points of small order: X25519 with any private key gives
  // all zeros. A key that is merely unusual (all 0xFF bytes) is fine.
  const char* const refused[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",  // announced as zeros
      "0100000000000000000000000000000000000000000000000000000000000000",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
      "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
  };
  auto key_of = [](std::string_view hex) {
    Key32 k{};
    for (std::size_t i = 0; i < k.size(); ++i)
      k[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
    return k;
  };
  // Each refused key fails with the same message and exit code 1, and leaves no peers file.
  for (const char* hex : refused) {
    SCOPED_TRACE(hex);
    auto failure = pair(HostScript{"1-a", "vm", false, &seen_, key_of(hex)}, "1-a");
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->chain(), "pairing failed: the host's key cannot be used (low-order X25519 point)");
    EXPECT_EQ(exit_code_of(*failure), 1);
    EXPECT_EQ(out_, "");
    EXPECT_FALSE(std::filesystem::exists(dir_ / "peers.json"));
  }
  Key32 ones;
  ones.fill(0xFF);
  ASSERT_FALSE(pair(HostScript{"2-b", "vm", false, &seen_, ones}, "2-b"));
  EXPECT_EQ(peers().size(), 1u);
}

TEST_F(PairRun, ReflectingRelayEndsWithWrongCode) {
  // With its own messages reflected, the client cannot finish, and the result is WrongCode rather
  // than a protocol error.
  auto failure = pair(reflect, "1234-a-b-c");
  ASSERT_TRUE(failure);
  EXPECT_TRUE(failure->is(ErrorKind::WrongCode)) << failure->what();
  EXPECT_TRUE(seen_.got_close);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "peers.json"));
}

TEST_F(PairRun, MalformedCodeCreatesIdentityButSendsNothing) {
  // "1234" lacks the words, so the failure comes before any connection, yet identity.json has
  // already been written.
  auto failure = pair(reflect, "1234");
  ASSERT_TRUE(failure);
  EXPECT_STREQ(failure->what(), "invalid pairing code (expected NNNN-word-word-word)");
  EXPECT_EQ(seen_.connections, 0);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "identity.json"));
}

TEST_F(PairRun, RelayClosingMidwayIsAReceiveError) {
  // The relay reads the client's first message and closes with 1000 "bye". The error wraps that
  // close description under "pairing receive".
  auto failure = pair(
      [](RelayConn& c) -> net::awaitable<void> {
        co_await c.recv_binary();
        co_await c.ws.async_close(websocket::close_reason(websocket::close_code::normal, "bye"), net::use_awaitable);
      },
      "1234-a-b-c");
  ASSERT_TRUE(failure);
  EXPECT_STREQ(failure->what(), "pairing receive: connection closed: code 1000 (bye)");
}

// The host part completes, then the raw socket is read so the WebSocket close is never answered.
// The pairing must still report success and end within the test's bound.
TEST_F(PairRun, RelayThatNeverAnswersTheCloseDoesNotHoldUpTheResult) {
  HostScript host{"5-e", "vm", false, &seen_};
  auto failure = pair(
      [host](RelayConn& c) -> net::awaitable<void> {
        co_await host(c);
        // Read raw bytes, so the client's close is never answered, until the
        // client drops the connection.
        char buf[64];
        for (;;) {
          // Reading the TCP layer directly bypasses the WebSocket close handshake.
          auto [ec, n] = co_await c.ws.next_layer().async_read_some(net::buffer(buf), net::as_tuple(net::use_awaitable));
          if (ec) {
            c.ws.next_layer().close();
            co_return;
          }
        }
      },
      "5-e", {}, 10s);
  ASSERT_FALSE(failure) << failure->what();
  EXPECT_EQ(out_, "paired with vm\n");
}

TEST_F(PairRun, SilentHostTimesOutAndIsDroppedWithoutClose) {
  // The script returns at once without closing anything, and the 300 ms deadline ends the pairing.
  // On timeout the client drops the connection without sending a close.
  auto failure = pair([](RelayConn&) -> net::awaitable<void> { co_return; }, "1234-a-b-c", {}, 300ms);
  ASSERT_TRUE(failure);
  EXPECT_STREQ(failure->what(), "pairing timed out");
  EXPECT_EQ(seen_.connections, 1);
  EXPECT_FALSE(seen_.got_close);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "peers.json"));
}

TEST(DeviceName, FollowsTheLookupOrder) {
  test::ScratchDir scratch;
  const auto tmp = scratch.path / "hostname";
  auto file = [&](std::string text) {
    std::ofstream(tmp, std::ios::binary) << text;
    return tmp;
  };
  using Env = std::map<std::string, std::string>;
  // The map answers variable lookups, and a name missing from it gives nullopt, so unset and empty
  // variables are told apart.
  auto name = [](Env env, const std::filesystem::path& hostname) {
    return device_name(
        [&](const char* var) -> std::optional<std::string> {
          auto it = env.find(var);
          if (it == env.end()) return std::nullopt;
          return it->second;
        },
        hostname);
  };
  const std::filesystem::path missing = "/nonexistent/qor/hostname";
  // COMPUTERNAME wins when it is set, and it is kept untrimmed, spaces included.
  EXPECT_EQ(name({{"COMPUTERNAME", " lab pc "}, {"HOSTNAME", "h"}}, missing), " lab pc ");
  EXPECT_EQ(name({{"HOSTNAME", "h"}}, missing), "h");
  // A present but empty COMPUTERNAME goes on with the file, not HOSTNAME.
  EXPECT_EQ(name({{"COMPUTERNAME", ""}, {"HOSTNAME", "h"}}, file(" vm-7\n")), "vm-7");
  // A COMPUTERNAME holding the byte 0xFF is passed over; with no file present, HOSTNAME is used.
  EXPECT_EQ(name({{"COMPUTERNAME", "\xff"}, {"HOSTNAME", "h"}}, missing), "h");
  // An empty HOSTNAME is skipped, and the file's content is trimmed of tabs, CR and LF.
  EXPECT_EQ(name({{"HOSTNAME", ""}}, file("\tbox\r\n")), "box");
  // A whitespace-only file, a file holding byte 0xFF, or no file at all each give the fixed
  // fallback.
  EXPECT_EQ(name({}, file(" \n")), "qor-device");
  EXPECT_EQ(name({}, file("bad\xff")), "qor-device");
  EXPECT_EQ(name({}, missing), "qor-device");
}

// The built program against a host written independently in Python (Debian's
// python3-spake2 and python3-cryptography), over the local relay.
TEST(PairInterop, QorAndAnIndependentPythonHost) {
  tools::RelayServer relay;
  test::ScratchDir scratch;
  const auto dir = scratch.path / "config";
  // Sets the config dir and the device name, and removes the proxy variables so qor connects
  // straight to the local relay.
  const test::EnvChanges env = {{"QOR_CONFIG_DIR", dir.string()},
                                {"COMPUTERNAME", "lab-pc"},
                                {"HTTPS_PROXY", std::nullopt},
                                {"https_proxy", std::nullopt}};
  auto run = [&](const std::string& host_code, const std::string& typed) {
    test::Child host("/usr/bin/python3", {QOR_SOURCE_DIR "/tests/interop/pair_host.py", "--relay",
                                          relay.base_url(), "--code", host_code, "--name", "py-vm"});
    // The host prints the code on its first line, so qor is started only after that line appears.
    EXPECT_TRUE(host.wait_for([](auto& out, auto&) { return out.find('\n') != out.npos; }));
    // Runs the built binary with the typed code; in the first run it is padded with spaces and
    // mixed in case.
    auto qor = test::run_process(QOR_BIN, {"pair", typed, "--relay", relay.base_url()}, env);
    auto py = host.finish();
    return std::pair{qor, py};
  };

  auto [qor, py] = run("4821-apple-river-stone", " 4821-Apple-RIVER-stone ");
  ASSERT_EQ(qor.exit_code, 0) << qor.err << py.err;
  EXPECT_EQ(qor.out, "paired with py-vm\n");
  ASSERT_EQ(py.exit_code, 0) << py.err;
  // After the code line, the Python host prints a JSON result.
  auto lines = py.out.substr(py.out.find('\n') + 1);
  auto result = nlohmann::json::parse(lines);
  EXPECT_EQ(result["client_name"], "lab-pc");
  EXPECT_EQ(result["client_pub"], encode_key(load_or_create_identity(dir).public_key));
  auto stored = load_peers(dir);
  ASSERT_EQ(stored.size(), 1u);
  // The stored peer is built from the host's announced name, the relay URL, and the routing id and
  // key the host reports.
  EXPECT_EQ(stored[0], (Peer{"py-vm", relay.base_url(), result["routing_id"], result["host_pub"]}));

  // Another word on the host's side: both ends refuse, nothing is stored.
  auto [qor2, py2] = run("4821-apple-river-stone", "4821-apple-river-stones");
  // Both sides exit with 2 on a wrong code, and the Python host prints its code and then "wrong
  // code".
  EXPECT_EQ(qor2.exit_code, 2);
  EXPECT_EQ(qor2.err, "error: pairing failed: wrong code or tampered exchange\n");
  EXPECT_EQ(qor2.out, "");
  EXPECT_EQ(py2.exit_code, 2) << py2.err;
  EXPECT_EQ(py2.out, "4821-apple-river-stone\nwrong code\n");
  // The first pairing's entry is still the only one.
  EXPECT_EQ(load_peers(dir).size(), 1u);
}

// The host double's pair mode: it prints a code, pairs with `qor pair` and
// then serves the paired channel.
TEST(PairInterop, HostDoublePairModeThenServes) {
  tools::RelayServer relay;
  test::ScratchDir scratch;
  const auto dir = scratch.path / "config";
  // Runs the host double, which prints a pairing code on its first line.
  test::Child host(QOR_TOOLS_DIR "/host", {"pair", "--relay", relay.base_url(), "--name", "vm-1"});
  ASSERT_TRUE(host.wait_for([](auto& out, auto&) { return out.find('\n') != out.npos; })) << host.err();
  auto code = host.out().substr(0, host.out().find('\n'));
  // A four-digit number followed by three lowercase words.
  EXPECT_THAT(code, testing::MatchesRegex("[0-9]{4}-[a-z]+-[a-z]+-[a-z]+"));

  auto qor = test::run_process(QOR_BIN, {"pair", code, "--relay", relay.base_url(), "--name", "lab"},
                               {{"QOR_CONFIG_DIR", dir.string()}, {"HTTPS_PROXY", std::nullopt},
                                {"https_proxy", std::nullopt}});
  ASSERT_EQ(qor.exit_code, 0) << qor.err;
  EXPECT_EQ(qor.out, "paired with vm-1 (saved as lab)\n");
  // After pairing, the host double prints "host ready" once it serves the channel.
  EXPECT_TRUE(host.wait_for([](auto& out, auto&) { return out.find("host ready\n") != out.npos; }))
      << host.err();
  auto stored = load_peers(dir);
  ASSERT_EQ(stored.size(), 1u);
  // The host's stderr must name the channel of the routing id qor stored, so both ends agree on
  // it.
  EXPECT_NE(host.err().find("channel " + stored[0].routing_id), std::string::npos) << host.err();
}
