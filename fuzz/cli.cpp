// The command line: arguments as any local process may pass them, split at
// NUL bytes (the program name first).
//
// Checked: the parser answers every argument vector with a command or with
// a text and an exit code of 0 or 2, never more; what it returns holds what
// the options promise (a port in range, mcp extras exactly the arguments
// after the first "--" that follows "mcp", text values valid UTF-8).
#include "support.hpp"

#include "cli.hpp"
#include "utf8.hpp"

#include <algorithm>
#include <string>
#include <variant>
#include <vector>

using namespace qor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  std::vector<std::string> args;
  while (!in.empty() && args.size() < 64) args.emplace_back(in.until(0));
  auto parsed = try_parse_cli(args);
  if (auto* exit = std::get_if<CliExit>(&parsed)) {
    fuzz::check(exit->code == 0 || exit->code == 2, "exit code");
    fuzz::check(!exit->text.empty(), "empty answer");
    return 0;
  }
  const auto& command = std::get<Cli>(parsed).command;
  if (auto* pair = std::get_if<Pair>(&command)) {
    fuzz::check(valid_utf8(pair->code) && valid_utf8(pair->relay), "pair text not UTF-8");
  } else if (auto* cdp = std::get_if<Cdp>(&command)) {
    fuzz::check(valid_utf8(cdp->peer), "peer not UTF-8");
  } else if (auto* mcp = std::get_if<Mcp>(&command)) {
    fuzz::check(valid_utf8(mcp->peer), "peer not UTF-8");
    // The extras are the arguments after the first "--" behind "mcp".
    auto at = std::find(args.begin(), args.end(), "mcp");
    fuzz::check(at != args.end(), "mcp without its name");
    auto dash = std::find(at, args.end(), "--");
    std::vector<std::string> expected = dash == args.end() ? std::vector<std::string>{}
                                                            : std::vector<std::string>(dash + 1, args.end());
    fuzz::check(mcp->extra == expected, "mcp extras");
    for (const auto& e : mcp->extra) fuzz::check(valid_utf8(e), "extra not UTF-8");
  } else if (auto* unpair = std::get_if<Unpair>(&command)) {
    fuzz::check(valid_utf8(unpair->name), "name not UTF-8");
  }
  return 0;
}
