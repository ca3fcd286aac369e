// Leveled log events with a target, filtered by the QOR_LOG directives and
// written one line each to standard error.
//
//     log::info(kTarget, "vm connected ({})", browser);
//     log::event(log::Level::Warn, kTarget, {{"peer", name}}, "{}", e.message());
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace qor::log {

enum class Level { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

struct Field {
  std::string_view name;
  std::string value;
};
using Fields = std::initializer_list<Field>;

// Log targets of the program's modules.
inline constexpr std::string_view kQor = "qor";
inline constexpr std::string_view kProxy = "qor::proxy";
inline constexpr std::string_view kGateway = "qor::gateway";
inline constexpr std::string_view kSession = "qor::session";
inline constexpr std::string_view kTunnel = "qor_core::tunnel";
inline constexpr std::string_view kWs = "qor_core::ws";

// One parsed filter: directives (target prefix, level); the longest matching
// target wins. An empty target applies to every target.
struct Directive {
  std::string target;
  Level level;
};
struct Filter {
  std::vector<Directive> directives;
  bool allows(Level level, std::string_view target) const;
};
// Parses a filter text: comma-separated directives, each a level alone
// ("debug", "WARN", "0".."5"), "target=level", or a target alone (every
// level); a target covers every target that begins with it. Every piece that
// does not parse yields one complaint "ignoring `{piece}`: {reason}" in
// `complaints`; without any valid directive only ERROR events pass.
Filter parse_filter(std::string_view text, std::vector<std::string>* complaints = nullptr);

// Reads QOR_LOG ("info" when unset or not valid UTF-8), reports the pieces
// that do not parse on standard error and installs the process-wide filter;
// `colour` is whether standard error is a terminal.
void init_logging(bool colour);

// Installs a filter and colour decision directly (tests).
void install(Filter filter, bool colour);

bool enabled(Level level, std::string_view target);

// Formats one line (with the line break) as it would be written now, or at
// `when`.
std::string format_line(Level level, std::string_view message, Fields fields, bool colour);
std::string format_line(std::chrono::system_clock::time_point when, Level level,
                        std::string_view message, Fields fields, bool colour);

// Writes one event that passed the filter.
void write(Level level, std::string_view target, std::string_view message, Fields fields);

template <class... A>
void event(Level level, std::string_view target, Fields fields, fmt::format_string<A...> f,
           A&&... a) {
  if (!enabled(level, target)) return;
  write(level, target, fmt::format(f, std::forward<A>(a)...), fields);
}

template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  event(Level::Error, target, {}, f, std::forward<A>(a)...);
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  event(Level::Warn, target, {}, f, std::forward<A>(a)...);
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  event(Level::Info, target, {}, f, std::forward<A>(a)...);
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  event(Level::Debug, target, {}, f, std::forward<A>(a)...);
}

}  // namespace qor::log
