/*
 * Tests the command-line parser directly through try_parse_cli, and the built program through
 * run_process. parse supplies an argv-style vector, and command<T> unwraps the result to one
 * subcommand struct, recording a failure on an exit or another subcommand. Usage errors must give
 * exit code 2 with text for standard error starting "error: ", and help must give code 0 on
 * standard output. The process tests add exact streams, QOR_LOG warnings and a failing command
 * that creates no configuration directory.
 */
#include "cli.hpp"
#include "process.hpp"
#include "scratch_dir.hpp"

#include <gtest/gtest.h>

using namespace qor;

namespace {

std::variant<Cli, CliExit> parse(std::vector<std::string> args) {
  // The vector mirrors argv, so a program path comes first and the subcommand second.
  args.insert(args.begin(), "/usr/local/bin/qor");
  return try_parse_cli(args);
}

// The command the arguments yield; fails the test on anything else.
template <class T>
T command(std::vector<std::string> args) {
  auto r = parse(args);
  if (auto* exit = std::get_if<CliExit>(&r)) {
    ADD_FAILURE() << "unexpected exit " << exit->code << ": " << exit->text;
    // Returns a default T so that the caller's checks run and fail instead of dereferencing
    // nothing.
    return T{};
  }
  // std::get<Cli> cannot throw here, because the CliExit alternative was ruled out just above.
  auto* cmd = std::get_if<T>(&std::get<Cli>(r).command);
  if (!cmd) {
    ADD_FAILURE() << "another subcommand";
    return T{};
  }
  return *cmd;
}

}  // namespace

TEST(Cli, Commands) {
  // The relay URL is kept verbatim, including its upper case letters and trailing slash.
  auto pair = command<Pair>({"pair", "1234-apple-berry-cherry", "--relay", "https://Relay.Example/x/"});
  EXPECT_EQ(pair.code, "1234-apple-berry-cherry");
  EXPECT_EQ(pair.relay, "https://Relay.Example/x/");
  EXPECT_FALSE(pair.name);
  EXPECT_FALSE(pair.proxy);

  // An empty --name is present and empty; "=" works as well as a blank.
  pair = command<Pair>({"pair", "1-a-b-c", "--relay=r", "--name=", "--proxy", " p "});
  // name is an optional that is set even when empty, and proxy keeps its surrounding blanks
  // untrimmed.
  ASSERT_TRUE(pair.name);
  EXPECT_EQ(*pair.name, "");
  EXPECT_EQ(pair.proxy, " p ");

  auto cdp = command<Cdp>({"cdp", "--peer", "vm"});
  EXPECT_EQ(cdp.peer, "vm");
  EXPECT_EQ(cdp.port, 9222);
  EXPECT_FALSE(cdp.proxy);
  // Ports 0 through 65535 are accepted, while 65536, -1, "92x" and "" are refused in UsageErrors.
  // --port may come before or after --peer.
  EXPECT_EQ(command<Cdp>({"cdp", "--port", "0", "--peer", "vm"}).port, 0);
  EXPECT_EQ(command<Cdp>({"cdp", "--peer", "vm", "--port=65535", "--proxy", "h:3128"}).port, 65535);

  // Everything after the first "--" goes to extra verbatim, even "--peer" and, below, a second
  // "--".
  auto mcp = command<Mcp>({"mcp", "--peer", "vm", "--", "-x", "two words", "--peer"});
  EXPECT_EQ(mcp.peer, "vm");
  EXPECT_EQ(mcp.extra, (std::vector<std::string>{"-x", "two words", "--peer"}));
  EXPECT_TRUE(command<Mcp>({"mcp", "--peer", "vm"}).extra.empty());
  EXPECT_TRUE(command<Mcp>({"mcp", "--peer", "vm", "--"}).extra.empty());
  EXPECT_EQ(command<Mcp>({"mcp", "--proxy", "p", "--peer", "vm", "--", "--"}).extra,
            (std::vector<std::string>{"--"}));

  (void)command<Peers>({"peers"});
  EXPECT_EQ(command<Unpair>({"unpair", "My VM"}).name, "My VM");

  auto gw = command<Gateway>({"gateway"}).config;
  EXPECT_EQ(gw.listen.address().to_string(), "127.0.0.1");
  EXPECT_EQ(gw.listen.port(), 8090);
  EXPECT_EQ(gw.relay, "http://127.0.0.1:8080");
  EXPECT_FALSE(gw.mcp_bin);

  // The IPv6 listen address must be bracketed ("::1:8090" is refused). --mcp-bin takes a path with
  // a non-UTF-8 byte, which string options such as --peer refuse.
  gw = command<Gateway>({"gateway", "--listen", "[::1]:0", "--relay", "ws://x", "--mcp-bin", "/opt/\xff/mcp"}).config;
  EXPECT_EQ(gw.listen.address().to_string(), "::1");
  EXPECT_EQ(gw.listen.port(), 0);
  EXPECT_EQ(gw.relay, "ws://x");
  EXPECT_EQ(gw.mcp_bin, std::filesystem::path("/opt/\xff/mcp"));
  EXPECT_EQ(command<Gateway>({"gateway", "--listen=0.0.0.0:65535"}).config.listen.port(), 65535);
}

TEST(Cli, UsageErrors) {
  // Each case covers one rule: no unknown or abbreviated subcommands or options, required options
  // and positionals present, no repeated options, ports in range, --listen as a numeric address
  // with a numeric port, no options foreign to the subcommand, and valid UTF-8 in strings.
  const std::vector<std::vector<std::string>> cases = {
      {"bogus"},
      {"pai", "1-a-b-c", "--relay", "r"},  // no abbreviations
      {"pair", "1-a-b-c"},                 // --relay missing
      {"pair", "--relay", "r"},            // code missing
      {"pair", "1-a-b-c", "--relay", "r", "extra"},
      {"cdp"},
      {"cdp", "--peer"},
      {"cdp", "--peer", "a", "--peer", "b"},
      {"cdp", "--pe", "vm"},
      {"cdp", "--peer", "vm", "--port", "65536"},
      {"cdp", "--peer", "vm", "--port", "-1"},
      {"cdp", "--peer", "vm", "--port", "92x"},
      {"cdp", "--peer", "vm", "--port", ""},
      {"cdp", "--peer", "vm", "--version"},
      {"cdp", "--peer", "vm", "--relay", "r"},
      {"cdp", "--peer", "vm", "-p", "1"},
      {"cdp", "--peer", "\xff"},  // strings must be UTF-8
      {"mcp", "--peer", "vm", "word"},
      {"mcp", "--peer", "vm", "word", "--", "x"},
      {"mcp", "--", "--peer", "vm"},
      {"mcp", "--peer", "vm", "--", "ok", "\xff"},
      {"peers", "x"},
      {"peers", "--", "x"},
      {"unpair"},
      {"gateway", "--listen", "localhost:8090"},
      {"gateway", "--listen", "127.0.0.1"},
      {"gateway", "--listen", "::1:8090"},
      {"gateway", "--listen", "127.0.0.1:65536"},
      {"gateway", "--listen", "127.0.0.1:http"},
      {"gateway", "--relay", "a", "--relay", "b"},
      {"help", "bogus"},
      {"-x"},
  };
  for (const auto& args : cases) {
    std::string shown;
    // The brackets make empty arguments and blanks visible in failure messages.
    for (const auto& a : args) shown += " [" + a + "]";
    auto r = parse(args);
    auto* exit = std::get_if<CliExit>(&r);
    ASSERT_TRUE(exit) << shown << " was accepted";
    EXPECT_EQ(exit->code, 2) << shown;
    EXPECT_FALSE(exit->to_stdout) << shown;
    EXPECT_TRUE(exit->text.starts_with("error: ")) << shown << ": " << exit->text;
  }
}

TEST(Cli, MissingOptionIsNamed) {
  auto r = parse({"pair", "1-a-b-c"});
  ASSERT_TRUE(std::holds_alternative<CliExit>(r));
  // The error text must name the option that is missing.
  EXPECT_NE(std::get<CliExit>(r).text.find("--relay"), std::string::npos);
}

TEST(Cli, HelpTexts) {
  auto help = std::get<CliExit>(parse({"--help"}));
  EXPECT_TRUE(help.to_stdout);
  EXPECT_EQ(help.code, 0);
  // The subcommands in their order, `help` last.
  std::size_t at = 0;
  for (const char* about : {"Pair with an qor-host using the code it printed",
                            "Serve the host's browser as a local CDP endpoint until Ctrl-C",
                            "Run @playwright/mcp (stdio) against the host's browser", "List paired hosts",
                            "Forget a paired host",
                            "Serve hosted MCP endpoints (/mcp/<session token>) for extension sessions",
                            "help"}) {
    // Searching from the previous match enforces the listed order: a title that appears before at
    // is not found and fails the assertion.
    auto next = help.text.find(about, at);
    ASSERT_NE(next, std::string::npos) << about;
    at = next;
  }
  EXPECT_NE(help.text.find("Drive a browser in a remote VM through an end-to-end encrypted relay"),
            std::string::npos);

  auto pair = std::get<CliExit>(parse({"help", "pair"}));
  EXPECT_TRUE(pair.to_stdout);
  EXPECT_EQ(pair.code, 0);
  for (const char* text : {"CODE", "RELAY", "Local label for the host (default: the name it announces)",
                           "HTTP CONNECT proxy (default: $HTTPS_PROXY)", "Relay base URL, e.g. https://"})
    EXPECT_NE(pair.text.find(text), std::string::npos) << text;
  // "-h" after a subcommand must print the same text as "help pair".
  EXPECT_EQ(std::get<CliExit>(parse({"pair", "-h"})).text, pair.text);

  auto gateway = std::get<CliExit>(parse({"gateway", "--help"})).text;
  for (const char* text : {"127.0.0.1:8090", "http://127.0.0.1:8080", "MCP_BIN",
                           "Path to the playwright-mcp executable (default: npx -y @playwright/mcp@latest)"})
    EXPECT_NE(gateway.find(text), std::string::npos) << text;
  EXPECT_NE(std::get<CliExit>(parse({"mcp", "--help"})).text.find("Extra arguments passed to @playwright/mcp"),
            std::string::npos);
  EXPECT_NE(std::get<CliExit>(parse({"cdp", "--help"})).text.find("9222"), std::string::npos);
}

// What the built program writes, where, and how it exits.
TEST(CliProcess, StreamsAndExitCodes) {
  auto help = qor::test::run_process(QOR_BIN, {"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_NE(help.out.find("List paired hosts"), std::string::npos);

  struct Case {
    std::vector<std::string> args;
    int code;
    const char* out;  // exact standard output; nullptr: the top-level help
    bool err_empty;
  };
  // With no arguments the program exits 2 and prints nothing on standard output; the line below
  // shows that the help goes to standard error instead.
  const Case cases[] = {
      {{}, 2, "", false},
      {{"-h"}, 0, nullptr, true},
      {{"help"}, 0, nullptr, true},
      {{"--version"}, 0, "qor 0.1.0\n", true},
      {{"-V"}, 0, "qor 0.1.0\n", true},
      {{"cdp", "--peer", "vm", "--version"}, 2, "", false},
      {{"pair", "1234-a-b-c"}, 2, "", false},
      {{"peers", "extra"}, 2, "", false},
      {{"nosuch"}, 2, "", false},
  };
  for (const auto& c : cases) {
    auto r = qor::test::run_process(QOR_BIN, c.args);
    std::string shown;
    for (const auto& a : c.args) shown += " " + a;
    EXPECT_EQ(r.exit_code, c.code) << shown;
    // Cases with nullptr expect exactly the top-level help captured from the "--help" run above.
    EXPECT_EQ(r.out, c.out ? c.out : help.out) << shown;
    EXPECT_EQ(r.err.empty(), c.err_empty) << shown << ": " << r.err;
  }

  // A bare run shows the same help, as an error.
  EXPECT_EQ(qor::test::run_process(QOR_BIN, {}).err, help.out);
  auto pair = qor::test::run_process(QOR_BIN, {"help", "pair"});
  EXPECT_EQ(pair.exit_code, 0);
  EXPECT_NE(pair.out.find("Pair with an qor-host using the code it printed"), std::string::npos);
  EXPECT_NE(qor::test::run_process(QOR_BIN, {"pair", "1234-a-b-c"}).err.find("--relay"), std::string::npos);
}

// Bad filter pieces are reported before the command line is even looked at.
TEST(CliProcess, BadLogDirectiveIsReported) {
  // The bad piece only draws a warning: --version still succeeds. Standard error then holds that
  // one warning line, beginning with the rejected piece in backquotes.
  auto r = qor::test::run_process(QOR_BIN, {"--version"}, {{"QOR_LOG", "info,qor=loud"}});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "qor 0.1.0\n");
  EXPECT_TRUE(r.err.starts_with("ignoring `qor=loud`: ")) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

// A failing run ends with exactly one "error: " line and exit code 1.
TEST(CliProcess, FailureIsOneErrorLine) {
  qor::test::ScratchDir scratch;
  const auto dir = scratch.path / "config";
  // The configuration directory does not exist beforehand, and the check at the end requires that
  // unpairing an unknown peer did not create it.
  auto r = qor::test::run_process(QOR_BIN, {"unpair", "nobody"}, {{"QOR_CONFIG_DIR", dir.string()}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_FALSE(std::filesystem::exists(dir));
}
