#include "log.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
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

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    char32_t cp;
    if (c < 0x80) { ++i; continue; }
    if ((c & 0xE0) == 0xC0) { n = 1; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { n = 2; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { n = 3; cp = c & 0x07; }
    else return false;
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

}  // namespace

bool Filter::allows(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives) {
    if (target.substr(0, d.target.size()) != d.target) continue;
    if (!best || d.target.size() > best->target.size()) best = &d;
  }
  return best && level != Level::Off && static_cast<int>(level) <= static_cast<int>(best->level);
}

Filter parse_filter(std::string_view text, std::vector<std::string>* complaints) {
  Filter f;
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
      if (parse_level(piece, level)) f.directives.push_back({"", level});
      else f.directives.push_back({std::string(piece), Level::Trace});
      continue;
    }
    auto target = piece.substr(0, eq);
    auto lv = piece.substr(eq + 1);
    if (!parse_level(lv, level)) {
      if (complaints) complaints->push_back(fmt::format("ignoring `{}`: invalid level `{}`", piece, lv));
      continue;
    }
    f.directives.push_back({std::string(target), level});
  }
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
  for (auto& c : complaints) {
    c += '\n';
    (void)!::write(STDERR_FILENO, c.data(), c.size());
  }
  install(std::move(filter), colour);
}

bool enabled(Level level, std::string_view target) { return state().filter.allows(level, target); }

std::string format_line(Level level, std::string_view message, Fields fields, bool colour) {
  using namespace std::chrono;
  auto now = system_clock::now();
  auto secs = floor<seconds>(now);
  auto micros = duration_cast<microseconds>(now - secs).count();
  std::time_t t = system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  int year = tm.tm_year + 1900;
  std::string stamp = fmt::format("{}{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z",
                                  year >= 10000 ? "+" : "", year, tm.tm_mon + 1, tm.tm_mday,
                                  tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
  static constexpr std::string_view kNames[] = {"", "ERROR", " WARN", " INFO", "DEBUG", "TRACE"};
  static constexpr std::string_view kColours[] = {"", "\x1b[31m", "\x1b[33m", "\x1b[32m",
                                                  "\x1b[34m", "\x1b[35m"};
  auto idx = static_cast<int>(level);
  std::string line;
  if (colour) {
    line = fmt::format("\x1b[2m{}\x1b[0m {}{}\x1b[0m {}", stamp, kColours[idx], kNames[idx], message);
    for (const auto& f : fields)
      line += fmt::format(" \x1b[3m{}\x1b[0m\x1b[2m=\x1b[0m{}", f.name, f.value);
  } else {
    line = fmt::format("{} {} {}", stamp, kNames[idx], message);
    for (const auto& f : fields) line += fmt::format(" {}={}", f.name, f.value);
  }
  line += '\n';
  return line;
}

void write(Level level, std::string_view, std::string_view message, Fields fields) {
  auto line = format_line(level, message, fields, state().colour);
  // One write per line, so lines of different threads never interleave.
  static std::mutex m;
  std::lock_guard lock(m);
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace qor::log
