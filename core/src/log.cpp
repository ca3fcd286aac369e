#include "log.hpp"

#include "utf8.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace qor::log {
namespace {

struct State {
  Filter filter{{{"", Level::Info}}};
  bool colour = false;
};

State& state() {
  static State s;
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool parse_level(std::string_view text, Level& out) {
  static constexpr std::pair<std::string_view, Level> kWords[] = {
      {"off", Level::Off},     {"error", Level::Error}, {"warn", Level::Warn},
      {"info", Level::Info},   {"debug", Level::Debug}, {"trace", Level::Trace},
      {"0", Level::Off},       {"1", Level::Error},     {"2", Level::Warn},
      {"3", Level::Info},      {"4", Level::Debug},     {"5", Level::Trace}};
  auto l = lower(text);
  for (auto [word, level] : kWords) {
    if (l == word) {
      out = level;
      return true;
    }
  }
  return false;
}

void write_all_stderr(std::string_view text) {
  while (!text.empty()) {
    auto n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

bool Filter::allows(Level level, std::string_view target) const {
  // The directive with the longest matching target decides; among equally
  // long ones the last given wins.
  const Directive* best = nullptr;
  for (const auto& d : directives) {
    if (!target.starts_with(d.target)) continue;
    if (!best || d.target.size() >= best->target.size()) best = &d;
  }
  return best && level != Level::Off && static_cast<int>(level) <= static_cast<int>(best->level);
}

Filter parse_filter(std::string_view text, std::vector<std::string>* complaints) {
  Filter f;
  auto complain = [&](std::string_view piece, std::string_view reason) {
    if (complaints) complaints->push_back(fmt::format("ignoring `{}`: {}", piece, reason));
  };
  std::size_t pos = 0;
  while (pos <= text.size()) {
    auto end = text.find(',', pos);
    if (end == std::string_view::npos) end = text.size();
    auto piece = text.substr(pos, end - pos);
    pos = end + 1;
    if (piece.empty()) continue;
    Level level;
    auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
      // A level alone, else a target with every level.
      if (parse_level(piece, level)) f.directives.push_back({"", level});
      else f.directives.push_back({std::string(piece), Level::Trace});
      continue;
    }
    auto target = piece.substr(0, eq);
    auto level_text = piece.substr(eq + 1);
    if (target.empty() || level_text.find('=') != std::string_view::npos) {
      complain(piece, "invalid filter directive");
      continue;
    }
    if (!parse_level(level_text, level)) {
      complain(piece,
               "error parsing level filter: expected one of \"off\", \"error\", \"warn\", "
               "\"info\", \"debug\", \"trace\", or a number 0-5");
      continue;
    }
    f.directives.push_back({std::string(target), level});
  }
  // Without any valid directive only errors are shown.
  if (f.directives.empty()) f.directives.push_back({"", Level::Error});
  return f;
}

void install(Filter filter, bool colour) {
  state().filter = std::move(filter);
  state().colour = colour;
}

void init_logging(bool colour) {
  const char* v = std::getenv("QOR_LOG");
  std::string text = (v && valid_utf8(v)) ? std::string(v) : std::string("info");
  std::vector<std::string> complaints;
  auto filter = parse_filter(text, &complaints);
  for (auto& c : complaints) write_all_stderr(c + '\n');
  install(std::move(filter), colour);
}

bool enabled(Level level, std::string_view target) { return state().filter.allows(level, target); }

std::string format_line(Level level, std::string_view message, Fields fields, bool colour) {
  return format_line(std::chrono::system_clock::now(), level, message, fields, colour);
}

std::string format_line(std::chrono::system_clock::time_point when, Level level,
                        std::string_view message, Fields fields, bool colour) {
  using namespace std::chrono;
  auto secs = floor<seconds>(when);
  auto micros = duration_cast<microseconds>(when - secs).count();
  auto days = floor<std::chrono::days>(secs);
  year_month_day ymd(days);
  hh_mm_ss<seconds> hms(secs - days);
  int year = static_cast<int>(ymd.year());
  auto stamp = fmt::format("{}{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", year >= 10000 ? "+" : "",
                           year, static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                           hms.hours().count(), hms.minutes().count(), hms.seconds().count(), micros);

  static constexpr std::string_view kNames[] = {"", "ERROR", " WARN", " INFO", "DEBUG", "TRACE"};
  static constexpr std::string_view kColours[] = {"", "\x1b[31m", "\x1b[33m", "\x1b[32m",
                                                  "\x1b[34m", "\x1b[35m"};
  auto idx = static_cast<std::size_t>(level);
  if (idx == 0 || idx >= std::size(kNames)) idx = static_cast<std::size_t>(Level::Error);
  // Messages and field values may carry text from outside (a host's or a
  // browser's name, a relay's reason): its control characters are shown
  // escaped, so a line stays one harmless line.
  std::string line;
  if (colour) {
    line = fmt::format("\x1b[2m{}\x1b[0m {}{}\x1b[0m {}", stamp, kColours[idx], kNames[idx],
                       escape_controls(message));
    for (const auto& f : fields)
      line += fmt::format(" \x1b[3m{}\x1b[0m\x1b[2m=\x1b[0m{}", f.name, escape_controls(f.value));
  } else {
    line = fmt::format("{} {} {}", stamp, kNames[idx], escape_controls(message));
    for (const auto& f : fields) line += fmt::format(" {}={}", f.name, escape_controls(f.value));
  }
  line += '\n';
  return line;
}

void write(Level level, std::string_view, std::string_view message, Fields fields) {
  auto line = format_line(level, message, fields, state().colour);
  // One line, one write, under one lock: lines of different threads never
  // mix. The program logs from its one loop thread, but a process may run
  // more than one loop (a test runs the program's loop beside the relay
  // stand-in's), and this is where their threads meet. A failed write is
  // dropped.
  static std::mutex m;
  std::lock_guard lock(m);
  write_all_stderr(line);
}

}  // namespace qor::log
