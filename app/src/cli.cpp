/*
 * Turns the argument list into one subcommand to run, or into the text and exit code to answer
 * with instead. A CLI11 `Definition` binds its options to fields of a `Matches`, so the `Matches`
 * must outlive the parse. `try_parse_cli` first rewrites the raw arguments: empty `--opt=` values
 * are split out, and the `mcp` extras after `--` are cut off. It then parses and maps help,
 * version and parse errors to a `CliExit`. After a successful parse, it moves the matches into the
 * one subcommand that was parsed. `parse_cli` writes a `CliExit` to its stream and ends the
 * process with its code.
 */
#include "cli.hpp"

#include "utf8.hpp"

#include <CLI/CLI.hpp>
#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace qor {
namespace {

namespace ip = boost::asio::ip;

constexpr const char* kVersion = QOR_VERSION;
constexpr std::uint16_t kDefaultPort = 9222;
constexpr const char* kDefaultListen = "127.0.0.1:8090";
constexpr const char* kDefaultRelay = "http://127.0.0.1:8080";

// The default of --port as text, made once.
const std::string& default_port_text() {
  // Built on first call from kDefaultPort, so the text is "9222".
  static const std::string text = std::to_string(kDefaultPort);
  return text;
}

// A port number: decimal digits only, 0 to 65535.
std::optional<std::uint16_t> parse_port(std::string_view s) {
  // The digit test refuses empty text, signs and spaces before conversion. Leading zeros pass, so
  // "08090" gives 8090.
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  unsigned port = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), port);
  // A value too large for unsigned fails with an error code. "65536" converts but fails the range
  // test, while "0" is accepted.
  if (ec != std::errc() || end != s.data() + s.size() || port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

// An IP literal with a port: "127.0.0.1:8090" or "[::1]:8090". Host names
// are refused.
std::optional<ip::tcp::endpoint> parse_socket_address(std::string_view s) {
  // The last colon separates the port, so the colons of a bracketed IPv6 host stay in it:
  // "[::1]:8090" splits into "[::1]" and "8090".
  auto colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto host = s.substr(0, colon);
  auto port_text = s.substr(colon + 1);
  auto port = parse_port(port_text);
  if (!port) return std::nullopt;
  boost::system::error_code aec;
  ip::address addr;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto inner = std::string(host.substr(1, host.size() - 2));
    // A bracketed address carrying a '%' suffix is refused before conversion.
    if (inner.find('%') != std::string::npos) return std::nullopt;
    addr = ip::make_address_v6(inner, aec);
  } else {
    // Without brackets only IPv4 is tried, so "::1:8090" splits into "::1" and "8090" and then
    // fails here.
    addr = ip::make_address_v4(std::string(host), aec);
  }
  if (aec) return std::nullopt;
  return ip::tcp::endpoint(addr, *port);
}

// Each validator is built once and returns an empty string to accept its value, or the message to
// report.
const CLI::Validator& unicode_text() {
  static const CLI::Validator v(
      [](std::string& s) -> std::string {
        return valid_utf8(s) ? std::string() : std::string("invalid UTF-8 was detected");
      },
      "", "");
  return v;
}

// The port stays text in Matches. Passing this check is what lets the later parse_port of the same
// text yield a value.
const CLI::Validator& port_number() {
  static const CLI::Validator v(
      [](std::string& s) -> std::string {
        return parse_port(s) ? std::string() : std::string("not a port number (0 to 65535)");
      },
      "", "");
  return v;
}

const CLI::Validator& socket_address() {
  static const CLI::Validator v(
      [](std::string& s) -> std::string {
        return parse_socket_address(s) ? std::string() : std::string("invalid socket address syntax");
      },
      "", "");
  return v;
}

// Where the matches land before they become a CliCommand.
struct Matches {
  Pair pair;
  Cdp cdp;
  Mcp mcp;
  Unpair unpair;
  std::string pair_name, pair_proxy, cdp_proxy, mcp_proxy;
  std::string port;
  std::string listen;
  std::string gateway_relay;
  std::string mcp_bin;
  std::string help_topic;
};

// Keeps the subcommand and option pointers, owned by `app`, that try_parse_cli checks with
// parsed() and count() after parsing.
struct Definition {
  CLI::App app;
  CLI::App* pair = nullptr;
  CLI::App* cdp = nullptr;
  CLI::App* mcp = nullptr;
  CLI::App* peers = nullptr;
  CLI::App* unpair = nullptr;
  CLI::App* gateway = nullptr;
  CLI::App* help = nullptr;
  CLI::Option* pair_name = nullptr;
  CLI::Option* pair_proxy = nullptr;
  CLI::Option* cdp_proxy = nullptr;
  CLI::Option* mcp_proxy = nullptr;
  CLI::Option* mcp_extra = nullptr;
  CLI::Option* mcp_bin = nullptr;
  CLI::Option* help_topic = nullptr;

  Definition(std::string name, Matches& m)
      : app("Drive a browser in a remote VM through an end-to-end encrypted relay", std::move(name)) {
    app.set_help_flag("-h,--help", "Print help");
    app.set_version_flag("-V,--version", fmt::format("qor {}", kVersion), "Print version");
    // Exactly one subcommand is required, which lets try_parse_cli treat `gateway` as the only
    // case left.
    app.require_subcommand(1);

    // Adds an option with a value name for the help and the UTF-8 check.
    auto text = [](CLI::App* cmd, const std::string& flag, std::string& into, const char* value_name,
                   const std::string& help = {}) {
      return cmd->add_option(flag, into, help)->type_name(value_name)->check(unicode_text());
    };

    pair = app.add_subcommand("pair", "Pair with an qor-host using the code it printed");
    text(pair, "code", m.pair.code, "CODE")->required();
    text(pair, "--relay", m.pair.relay, "RELAY", "Relay base URL, e.g. https://relay.example.com")
        ->required();
    pair_name = pair->add_option("--name", m.pair_name,
                                 "Local label for the host (default: the name it announces)")
                    ->type_name("NAME")
                    ->check(unicode_text());
    pair_proxy = pair->add_option("--proxy", m.pair_proxy, "HTTP CONNECT proxy (default: $HTTPS_PROXY)")
                     ->type_name("PROXY")
                     ->check(unicode_text());

    cdp = app.add_subcommand("cdp", "Serve the host's browser as a local CDP endpoint until Ctrl-C");
    text(cdp, "--peer", m.cdp.peer, "PEER")->required();
    // With a default the port text is never empty after parsing; "9222" itself passes port_number.
    cdp->add_option("--port", m.port)->type_name("PORT")->default_val(default_port_text())->check(port_number());
    cdp_proxy = cdp->add_option("--proxy", m.cdp_proxy)->type_name("PROXY")->check(unicode_text());

    mcp = app.add_subcommand("mcp", "Run @playwright/mcp (stdio) against the host's browser");
    text(mcp, "--peer", m.mcp.peer, "PEER")->required();
    mcp_proxy = mcp->add_option("--proxy", m.mcp_proxy)->type_name("PROXY")->check(unicode_text());
    // Shown in the help only: the extra arguments are cut off at "--" before
    // the parser sees them, so anything landing here stood before the "--".
    mcp_extra = mcp->add_option("extra", m.mcp.extra, "Extra arguments passed to @playwright/mcp")
                    ->type_name("EXTRA");

    peers = app.add_subcommand("peers", "List paired hosts");

    unpair = app.add_subcommand("unpair", "Forget a paired host");
    text(unpair, "name", m.unpair.name, "NAME")->required();

    gateway = app.add_subcommand(
        "gateway", "Serve hosted MCP endpoints (/mcp/<session token>) for extension sessions");
    gateway->add_option("--listen", m.listen)
        ->type_name("LISTEN")
        ->default_val(kDefaultListen)
        ->check(socket_address());
    gateway->add_option("--relay", m.gateway_relay)
        ->type_name("RELAY")
        ->default_val(kDefaultRelay)
        ->check(unicode_text());
    mcp_bin = gateway
                  ->add_option("--mcp-bin", m.mcp_bin,
                               "Path to the playwright-mcp executable (default: npx -y "
                               "@playwright/mcp@latest)")
                  ->type_name("MCP_BIN");

    help = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
    help_topic = help->add_option("subcommand", m.help_topic)
                     ->type_name("SUBCOMMAND")
                     ->check(CLI::IsMember({"pair", "cdp", "mcp", "peers", "unpair", "gateway", "help"}));
  }

  // The subcommand (and its name in usage lines) that the arguments reached.
  std::pair<const CLI::App*, std::string> reached() const {
    // Follows the first parsed subcommand at each level, so after "cdp --port x" the name becomes
    // "qor cdp".
    const CLI::App* cmd = &app;
    std::string name = app.get_name();
    while (!cmd->get_subcommands().empty()) {
      cmd = cmd->get_subcommands().front();
      name += " " + cmd->get_name();
    }
    return {cmd, name};
  }

  CliExit usage_error(const std::string& message) const {
    auto [cmd, name] = reached();
    // Trailing newlines are trimmed so that exactly one blank line separates the usage from the
    // hint.
    auto usage = CLI::Formatter().make_usage(cmd, name);
    while (!usage.empty() && usage.back() == '\n') usage.pop_back();
    return CliExit{false,
                   fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", message,
                               usage),
                   2};
  }
};

}  // namespace

std::variant<Cli, CliExit> try_parse_cli(const std::vector<std::string>& args) {
  std::string program = "qor";
  if (!args.empty()) {
    // "/usr/bin/qor" gives "qor". A path whose filename is empty keeps the default name.
    auto file = std::filesystem::path(args[0]).filename().string();
    if (!file.empty()) program = file;
  }
  Matches m;
  Definition def(program, m);

  // A bare invocation gets the top-level help, as an error.
  if (args.size() <= 1) return CliExit{false, def.app.help(), 2};

  // Drops args[0], the program path.
  std::vector<std::string> rest(args.begin() + 1, args.end());
  // "--option=" gives the option an empty value (the parser would otherwise
  // take the next argument as its value).
  for (std::size_t i = 0; i < rest.size() && rest[i] != "--"; ++i) {
    auto& arg = rest[i];
    // The first '=' must be the last character: "--proxy=" becomes "--proxy" followed by "", while
    // "--a=b=" and "--=" are left alone.
    if (arg.size() > 3 && arg.starts_with("--") && arg.find('=') == arg.size() - 1) {
      arg.pop_back();
      rest.insert(rest.begin() + static_cast<std::ptrdiff_t>(i) + 1, std::string());
      // Steps over the inserted empty value.
      ++i;
    }
  }
  // The `mcp` extras are everything after the first "--" that follows the
  // subcommand name (the top level has no options taking values, so the
  // first argument that is not a flag is the subcommand name).
  std::optional<std::vector<std::string>> extra;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    // The first argument that is not a flag (an empty one counts) is taken as the subcommand name;
    // extras are looked for only after "mcp".
    if (rest[i].empty() || rest[i][0] != '-') {
      if (rest[i] == "mcp") {
        for (std::size_t j = i + 1; j < rest.size(); ++j) {
          if (rest[j] == "--") {
            // "mcp --peer a -- --x y" leaves "mcp --peer a" for the parser with extras ["--x",
            // "y"]. A trailing "--" gives an empty but present list.
            extra.emplace(rest.begin() + static_cast<std::ptrdiff_t>(j) + 1, rest.end());
            rest.resize(j);
            break;
          }
        }
      }
      break;
    }
    // A "--" before any subcommand name ends the search and stays in the arguments.
    if (rest[i] == "--") break;
  }

  try {
    // CLI11 takes the arguments in reverse order.
    std::vector<std::string> reversed(rest.rbegin(), rest.rend());
    def.app.parse(reversed);
    // Anything in the positional slot stood before "--", so it is reported as unexpected extra
    // arguments.
    if (def.mcp->parsed() && def.mcp_extra->count() > 0) throw CLI::ExtrasError(m.mcp.extra);
    // The cut-off extras never went through a validator, so their UTF-8 is checked here.
    if (def.mcp->parsed() && extra) {
      for (const auto& arg : *extra)
        if (!valid_utf8(arg)) throw CLI::ValidationError("EXTRA", "invalid UTF-8 was detected");
    }
  } catch (const CLI::CallForHelp&) {
    // Help goes to standard output with exit code 0.
    return CliExit{true, def.app.help(), 0};
  } catch (const CLI::CallForAllHelp&) {
    return CliExit{true, def.app.help("", CLI::AppFormatMode::All), 0};
  } catch (const CLI::CallForVersion& e) {
    // The version flag's exception carries the "qor {version}" text.
    return CliExit{true, std::string(e.what()) + "\n", 0};
  } catch (const CLI::ParseError& e) {
    // Every other parse error becomes a usage message on standard error with code 2.
    return def.usage_error(e.what());
  }

  // "help" alone prints the top-level help; "help cdp" prints that subcommand's help under the
  // usage name "qor cdp".
  if (def.help->parsed()) {
    if (m.help_topic.empty())
      return CliExit{true, def.app.get_formatter()->make_help(&def.app, program, CLI::AppFormatMode::Normal),
                     0};
    auto* sub = def.app.get_subcommand(m.help_topic);
    return CliExit{true, def.app.get_formatter()->make_help(sub, program + " " + m.help_topic,
                                                           CLI::AppFormatMode::Normal),
                   0};
  }

  // Not given yields nullopt. "--name=" counts as given, so it yields an empty string.
  auto optional = [](CLI::Option* opt, std::string& v) -> std::optional<std::string> {
    if (opt->count() == 0) return std::nullopt;
    return std::move(v);
  };
  if (def.pair->parsed()) {
    m.pair.name = optional(def.pair_name, m.pair_name);
    m.pair.proxy = optional(def.pair_proxy, m.pair_proxy);
    return Cli{std::move(m.pair)};
  }
  if (def.cdp->parsed()) {
    m.cdp.proxy = optional(def.cdp_proxy, m.cdp_proxy);
    // m.port holds either the default or text that passed port_number, so parse_port returns a
    // value.
    m.cdp.port = *parse_port(m.port);
    return Cli{std::move(m.cdp)};
  }
  if (def.mcp->parsed()) {
    m.mcp.proxy = optional(def.mcp_proxy, m.mcp_proxy);
    // Empty when no "--" followed the subcommand.
    m.mcp.extra = extra.value_or(std::vector<std::string>{});
    return Cli{std::move(m.mcp)};
  }
  if (def.peers->parsed()) return Cli{Peers{}};
  if (def.unpair->parsed()) return Cli{std::move(m.unpair)};
  // Only `gateway` is left: the parser requires one subcommand.
  GatewayConfig config;
  // m.listen holds the default or text that passed socket_address.
  config.listen = *parse_socket_address(m.listen);
  config.relay = std::move(m.gateway_relay);
  // Set only when given, so "--mcp-bin=" yields an empty path rather than none.
  if (def.mcp_bin->count() > 0) config.mcp_bin = std::filesystem::path(m.mcp_bin);
  return Cli{Gateway{std::move(config)}};
}

Cli parse_cli(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  auto parsed = try_parse_cli(args);
  if (auto* cli = std::get_if<Cli>(&parsed)) return std::move(*cli);
  auto& exit = std::get<CliExit>(parsed);
  // Failures to write are ignored: the exit code stays the same.
  int fd = exit.to_stdout ? STDOUT_FILENO : STDERR_FILENO;
  const char* p = exit.text.data();
  std::size_t left = exit.text.size();
  // Writes directly to the descriptor until everything is out. A partial write continues from
  // where it stopped, EINTR is retried, and any other error or a zero count ends the loop.
  while (left > 0) {
    auto n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // _Exit runs no atexit handlers and flushes no stdio buffers; the text above went out through
  // write, so it does not depend on either.
  std::_Exit(exit.code);
}

}  // namespace qor
