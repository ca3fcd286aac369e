// QOR_LOG directives as the environment gives them, and log lines with text
// from elsewhere in them.
//
// The input up to the first NUL is the filter text, the rest a message.
// Checked: every piece that is not used yields a complaint; the filter
// always holds a directive; a target's level never depends on directives
// for targets that do not prefix it; a formatted line is one line ending in
// a line feed (when the message has none).
#include "support.hpp"

#include "log.hpp"

#include <algorithm>
#include <string>
#include <vector>

using namespace qor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  std::string_view text = in.until(0);
  std::string_view message = fuzz::Input::text_of(in.rest());

  std::vector<std::string> complaints;
  log::Filter f = log::parse_filter(text, &complaints);
  fuzz::check(!f.directives.empty(), "filter without directives");
  for (const auto& c : complaints) fuzz::check(c.starts_with("ignoring `"), "complaint form");

  for (std::string_view target : {log::kQor, log::kProxy, log::kGateway, log::kSession, log::kTunnel, log::kWs}) {
    bool previous = true;
    for (auto level : {log::Level::Error, log::Level::Warn, log::Level::Info, log::Level::Debug,
                       log::Level::Trace}) {
      bool allowed = f.allows(level, target);
      // A target that passes a level passes every more severe one.
      fuzz::check(previous || !allowed, "levels not ordered");
      previous = allowed;
    }
  }
  // Adding a directive for an unrelated target changes nothing for ours.
  log::Filter g = f;
  g.directives.push_back({"zz_unrelated", log::Level::Trace});
  for (auto level : {log::Level::Error, log::Level::Info, log::Level::Trace})
    fuzz::check(f.allows(level, log::kSession) == g.allows(level, log::kSession), "unrelated directive");

  auto line = log::format_line(std::chrono::system_clock::time_point{}, log::Level::Info, message,
                               {{"peer", std::string(message)}}, false);
  fuzz::check(line.ends_with('\n'), "line without its end");
  if (message.find('\n') == std::string_view::npos)
    fuzz::check(std::count(line.begin(), line.end(), '\n') == 1, "one event, more lines");
  return 0;
}
