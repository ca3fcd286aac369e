// `peers`, `unpair` and the configuration directory, run as the real program.
#include "process.hpp"
#include "scratch_dir.hpp"
#include "store.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using namespace qor;
using qor::test::EnvChanges;
using qor::test::run_process;

namespace {

// Fixture that gives each test its own scratch tree. `dir` is root/cfg and does not exist until a
// test or the program creates it, so tests can check that read-only commands leave no directory
// behind.
class StoreCliTest : public ::testing::Test {
 protected:
  // Runs qor with the configuration directory `dir` and nothing else that
  // could point elsewhere.
  qor::test::ProcessResult qor(std::vector<std::string> args, EnvChanges env = {}) {
    // try_emplace keeps any entry the caller already put in env, so a test overrides only the
    // variables it names. The rest point into the scratch tree, and the XDG variables are given as
    // nullopt, the form these tests use for an unset variable.
    env.try_emplace("QOR_CONFIG_DIR", dir.string());
    env.try_emplace("XDG_CONFIG_HOME", std::nullopt);
    env.try_emplace("XDG_DATA_HOME", std::nullopt);
    env.try_emplace("HOME", (root / "home").string());
    return run_process(QOR_BIN, args, env);
  }

  // Reads the whole file in binary mode so the comparisons below are byte for byte.
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  test::ScratchDir scratch;
  const fs::path root = scratch.path;
  const fs::path dir = root / "cfg";
};

// Builds a peer whose routing id and key are fixed, so tests vary only the name and relay.
Peer peer(std::string name, std::string relay) {
  return Peer{std::move(name), std::move(relay), "abcdefghijklmnopqrstuvwxyz",
              "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="};
}

// Listing an empty store must not create the configuration directory.
TEST_F(StoreCliTest, PeersOnAnEmptyDirectoryCreatesNothing) {
  auto r = qor({"peers"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "no paired hosts\n");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(fs::exists(dir));

  // An unknown name makes unpair exit 1, with the message on stderr only and still no directory
  // created.
  r = qor({"unpair", "vm"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: no peer named vm\n");
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(StoreCliTest, PeersListsNameTabRelayInFileOrder) {
  // The library writes the list and the program reads it, so both must agree on the file. Output
  // is name, a tab and relay, one per line, in stored order rather than sorted ("work vm" comes
  // before "a").
  save_peers(dir, {peer("work vm", "https://relay.example/base/"), peer("a", "http://127.0.0.1:8080")});
  const auto r = qor({"peers"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "work vm\thttps://relay.example/base/\na\thttp://127.0.0.1:8080\n");
}

TEST_F(StoreCliTest, ControlCharactersInNamesAreShownEscaped) {
  // A name as a hostile host might announce it: it sets the terminal title,
  // clears the screen and forges a second `peers` line.
  const std::string hostile = "x\x1b]0;TITLE\a\x1b[2J\x1b[31mred\tws://spoofed\nfake-peer\xc2\x9b";
  // Expected display: ESC, BEL, tab, newline and the bytes \xc2\x9b each become backslash escapes.
  // No raw control sequence reaches the terminal, and the forged second line stays on the first.
  const std::string shown = "x\\x1b]0;TITLE\\x07\\x1b[2J\\x1b[31mred\\tws://spoofed\\nfake-peer\\xc2\\x9b";
  save_peers(dir, {peer(hostile, "https://relay.example"), peer("b", "r\x1b[0m")});
  auto r = qor({"peers"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, shown + "\thttps://relay.example\nb\tr\\x1b[0m\n");

  // unpair is given the raw name and matches it against the stored raw name; only the echo is
  // escaped.
  r = qor({"unpair", hostile});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "unpaired " + shown + "\n");
  // The second attempt finds nothing, and the error escapes the name the same way.
  r = qor({"unpair", hostile});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "error: no peer named " + shown + "\n");
  // The name itself is stored as it was given.
  save_peers(dir, {peer(hostile, "u")});
  EXPECT_EQ(load_peers(dir)[0].name, hostile);
}

TEST_F(StoreCliTest, UnpairRemovesEveryEntryOnceAndMatchesExactly) {
  // Two entries share the name vm, with other between them.
  save_peers(dir, {peer("vm", "r1"), peer("other", "r2"), peer("vm", "r3")});

  // Matching is case-sensitive: VM removes nothing and all three entries stay.
  auto r = qor({"unpair", "VM"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "error: no peer named VM\n");
  EXPECT_EQ(load_peers(dir).size(), 3u);

  // A single call removes both vm entries, leaving only other.
  r = qor({"unpair", "vm"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "unpaired vm\n");
  EXPECT_EQ(load_peers(dir), std::vector<Peer>{peer("other", "r2")});

  // The second time there is nothing to remove, and the file stays as it is.
  const auto before = slurp(dir / "peers.json");
  // Setting the modification time to the clock's epoch lets the check below tell a rewrite of
  // identical bytes from no write at all.
  fs::last_write_time(dir / "peers.json", fs::file_time_type{});
  r = qor({"unpair", "vm"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: no peer named vm\n");
  EXPECT_EQ(slurp(dir / "peers.json"), before);
  EXPECT_EQ(fs::last_write_time(dir / "peers.json"), fs::file_time_type{});

  r = qor({"unpair", "other"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Removing the last peer leaves the file holding an empty list rather than deleting it.
  EXPECT_EQ(slurp(dir / "peers.json"), "[]");
}

TEST_F(StoreCliTest, ConcurrentUnpairsAllLandAndKeepTheFileWhole) {
  // Many programs changing the list at once: every one that reports success
  // has its change in the file, and the file is always a whole list.
  constexpr int kWriters = 32;
  // The extra entry keep is touched by no writer, so the final check shows each writer removed
  // only its own name.
  std::vector<Peer> stored{peer("keep", "k")};
  for (int i = 0; i < kWriters; ++i) stored.push_back(peer("vm" + std::to_string(i), "r"));
  save_peers(dir, stored);

  std::vector<std::unique_ptr<qor::test::Child>> writers;
  const EnvChanges env{{"QOR_CONFIG_DIR", dir.string()}, {"HOME", (root / "home").string()}};
  // Every child is started before any is waited for, so the 32 read-modify-write cycles overlap. A
  // lost update would leave some vmN in the file.
  for (int i = 0; i < kWriters; ++i)
    writers.push_back(std::make_unique<qor::test::Child>(QOR_BIN,
                                                         std::vector<std::string>{"unpair", "vm" + std::to_string(i)},
                                                         env));
  for (int i = 0; i < kWriters; ++i) {
    // Waits for each child in turn, allowing up to 60 seconds each.
    const auto r = writers[i]->finish(std::chrono::seconds(60));
    EXPECT_EQ(r.exit_code, 0) << "vm" << i << ": " << r.err;
    EXPECT_EQ(r.out, "unpaired vm" + std::to_string(i) + "\n");
  }
  // Only keep remains, so every one of the 32 removals reached the file.
  EXPECT_EQ(load_peers(dir), std::vector<Peer>{peer("keep", "k")});
}

TEST_F(StoreCliTest, BrokenPeersFileIsReportedWithItsPath) {
  fs::create_directories(dir);
  // The object lacks three of its four fields. Counting [ as column 1, column 14 is its closing
  // brace, where the reader notices relay_url is missing.
  std::ofstream(dir / "peers.json") << "[{\"name\": \"a\"}]";
  // Both commands read the list first, so both must fail with the same message and print nothing
  // on stdout.
  for (const char* cmd : {"peers", "unpair"}) {
    std::vector<std::string> args{cmd};
    if (args[0] == "unpair") args.push_back("a");
    const auto r = qor(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: parse " + (dir / "peers.json").string() +
                         ": missing field `relay_url` at line 1 column 14\n");
  }
}

TEST_F(StoreCliTest, ConfigDirectoryResolution) {
  const auto xdg = root / "xdg";
  const auto home = root / "home";
  // Three stores, each holding one distinctly named peer, so the output shows which directory the
  // program chose. The XDG store is at XDG_CONFIG_HOME/qor/qor/config and the HOME store at
  // HOME/.config/qor/qor/config.
  save_peers(xdg / "qor" / "qor" / "config", {peer("from-xdg", "x")});
  save_peers(home / ".config" / "qor" / "qor" / "config", {peer("from-home", "h")});
  save_peers(root / "rel" / "cfg", {peer("from-relative", "r")});

  struct Case {
    const char* what;
    EnvChanges env;
    std::string out;
  };
  // Each case sets QOR_CONFIG_DIR itself, so the fixture's default for it is skipped. The XDG
  // variables stay unset unless a case names them, and HOME stays root/home.
  const Case cases[] = {
      {"empty QOR_CONFIG_DIR is unset",
       {{"QOR_CONFIG_DIR", ""}, {"XDG_CONFIG_HOME", xdg.string()}, {"XDG_DATA_HOME", (root / "d").string()}},
       "from-xdg\tx\n"},
      {"XDG variables unset fall back to HOME", {{"QOR_CONFIG_DIR", std::nullopt}}, "from-home\th\n"},
      {"empty XDG variables count as unset",
       {{"QOR_CONFIG_DIR", std::nullopt}, {"XDG_CONFIG_HOME", ""}, {"XDG_DATA_HOME", ""}},
       "from-home\th\n"},
      {"relative QOR_CONFIG_DIR is taken from the current directory", {{"QOR_CONFIG_DIR", "rel/cfg"}},
       "from-relative\tr\n"},
  };
  const auto cwd = fs::current_path();
  // The working directory moves to root so that rel/cfg resolves to root/rel/cfg. It is restored
  // afterwards because it is shared by the whole test process.
  fs::current_path(root);
  for (const auto& c : cases) {
    const auto r = qor({"peers"}, c.env);
    EXPECT_EQ(r.exit_code, 0) << c.what << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.what;
  }
  fs::current_path(cwd);
}

TEST_F(StoreCliTest, NoConfigDirectoryWithoutBothKnownFolders) {
  // Neither QOR_CONFIG_DIR nor HOME is available, so only the XDG variables could supply a
  // directory.
  const EnvChanges no_home{{"QOR_CONFIG_DIR", std::nullopt}, {"HOME", std::nullopt}};
  const std::pair<const char*, const char*> only_one[] = {
      {"XDG_CONFIG_HOME", "XDG_DATA_HOME"},
      {"XDG_DATA_HOME", "XDG_CONFIG_HOME"},
  };
  // Both a plain listing and pair must stop at the directory lookup with this error and no output.
  auto check = [&](EnvChanges env) {
    for (const char* cmd : {"peers", "pair"}) {
      std::vector<std::string> args{cmd};
      if (args[0] == "pair") args = {"pair", "1234-a-b-c", "--relay", "http://127.0.0.1:1"};
      const auto r = qor(args, env);
      EXPECT_EQ(r.exit_code, 1) << cmd;
      EXPECT_EQ(r.out, "") << cmd;
      EXPECT_EQ(r.err, "error: cannot determine config directory\n") << cmd;
    }
  };
  check(no_home);
  for (const auto& [set, unset] : only_one) {
    auto env = no_home;
    // One XDG variable points at root/x while the other is unset; one alone is not enough to
    // resolve the directory.
    env[set] = (root / "x").string();
    env[unset] = std::nullopt;
    check(env);
  }
  // No failed attempt created the directory named by the single set variable.
  EXPECT_FALSE(fs::exists(root / "x"));
}

}  // namespace
