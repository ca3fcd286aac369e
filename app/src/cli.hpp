// The command line: what the user asked the program to do.
//
// `parse_cli` answers help and version requests and usage errors itself and
// ends the process; otherwise it returns the one subcommand to run.
#pragma once

#include "gateway/config.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qor {

struct Pair {
  std::string code;
  std::string relay;
  std::optional<std::string> name;
  std::optional<std::string> proxy;
};

struct Cdp {
  std::string peer;
  std::uint16_t port = 9222;
  std::optional<std::string> proxy;
};

struct Mcp {
  std::string peer;
  std::optional<std::string> proxy;
  std::vector<std::string> extra;  // everything after "--", unchanged
};

struct Peers {};

struct Unpair {
  std::string name;
};

struct Gateway {
  GatewayConfig config;
};

using CliCommand = std::variant<Pair, Cdp, Mcp, Peers, Unpair, Gateway>;

struct Cli {
  CliCommand command;
};

// What the parser answers instead of a command: the text, the stream it
// belongs on and the exit code.
struct CliExit {
  bool to_stdout = false;
  std::string text;
  int code = 0;
};

// Parses `args` (args[0] is the program path) without ending the process.
std::variant<Cli, CliExit> try_parse_cli(const std::vector<std::string>& args);

// Parses the process's arguments; on help, version or a usage error writes
// the parser's answer and exits the process (0 for help and version, 2 for
// everything else).
Cli parse_cli(int argc, char** argv);

}  // namespace qor
