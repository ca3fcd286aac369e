#include "log.hpp"
#include "utf8.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace qor::log;
using namespace std::chrono;

namespace {

sys_time<microseconds> at(int y, unsigned mo, unsigned d, int h, int mi, int s, int us) {
  return sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s) + microseconds(us);
}

}  // namespace

TEST(LogLine, PlainFormat) {
  auto t = at(2024, 3, 5, 7, 8, 9, 12345);
  EXPECT_EQ(format_line(t, Level::Info, "vm connected", {}, false),
            "2024-03-05T07:08:09.012345Z  INFO vm connected\n");
  EXPECT_EQ(format_line(t, Level::Warn, "stream dropped", {{"peer", "vm 1"}, {"stream", "3"}}, false),
            "2024-03-05T07:08:09.012345Z  WARN stream dropped peer=vm 1 stream=3\n");
  EXPECT_EQ(format_line(t, Level::Error, "x", {}, false), "2024-03-05T07:08:09.012345Z ERROR x\n");
  EXPECT_EQ(format_line(t, Level::Debug, "x", {}, false), "2024-03-05T07:08:09.012345Z DEBUG x\n");
  EXPECT_EQ(format_line(t, Level::Trace, "x", {}, false), "2024-03-05T07:08:09.012345Z TRACE x\n");
  // Sub-microsecond parts are cut, not rounded.
  EXPECT_EQ(format_line(at(1999, 12, 31, 23, 59, 59, 999999) + nanoseconds(999), Level::Info, "m", {}, false),
            "1999-12-31T23:59:59.999999Z  INFO m\n");
}

TEST(LogLine, ColourFormat) {
  auto t = at(2024, 3, 5, 7, 8, 9, 12345);
  EXPECT_EQ(format_line(t, Level::Info, "up", {{"session", "abcdef"}}, true),
            "\x1b[2m2024-03-05T07:08:09.012345Z\x1b[0m \x1b[32m INFO\x1b[0m up "
            "\x1b[3msession\x1b[0m\x1b[2m=\x1b[0mabcdef\n");
  EXPECT_NE(format_line(t, Level::Error, "e", {}, true).find("\x1b[31mERROR\x1b[0m"), std::string::npos);
  EXPECT_NE(format_line(t, Level::Warn, "e", {}, true).find("\x1b[33m WARN\x1b[0m"), std::string::npos);
  EXPECT_NE(format_line(t, Level::Debug, "e", {}, true).find("\x1b[34mDEBUG\x1b[0m"), std::string::npos);
  EXPECT_NE(format_line(t, Level::Trace, "e", {}, true).find("\x1b[35mTRACE\x1b[0m"), std::string::npos);
}

TEST(LogLine, ControlCharactersInMessagesAndFieldsAreShownEscaped) {
  // Text from the host (a browser name, a peer name, a relay's close reason)
  // must not reach the terminal as control sequences or extra lines.
  auto t = at(2024, 3, 5, 7, 8, 9, 12345);
  for (bool colour : {false, true}) {
    auto line = format_line(t, Level::Info, "vm connected (x\x1b]0;TITLE\a\x1b[2J\nfake)",
                            {{"peer", "p\r\x9b\xc2\x9b"}}, colour);
    EXPECT_NE(line.find("vm connected (x\\x1b]0;TITLE\\x07\\x1b[2J\\nfake)"), std::string::npos) << line;
    EXPECT_NE(line.find("p\\r\\x9b\\xc2\\x9b\n"), std::string::npos) << line;
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    EXPECT_EQ(line.find('\a'), std::string::npos) << line;
  }
}

TEST(EscapeControls, OnlyControlCharactersChange) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"", ""},
      {"build-vm \\ \"quoted\" caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xc2\xa0",
       "build-vm \\ \"quoted\" caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xc2\xa0"},
      {"a\tb\nc\rd", "a\\tb\\nc\\rd"},
      {std::string_view("\0\x01\x1b\x1f\x7f", 5), "\\x00\\x01\\x1b\\x1f\\x7f"},
      // C1 controls (U+0080..U+009F) and bytes that are not UTF-8.
      {"\xc2\x80\xc2\x9b\xc2\x9f", "\\xc2\\x80\\xc2\\x9b\\xc2\\x9f"},
      {"\x9b" "31m \xff \xc3", "\\x9b" "31m \\xff \\xc3"},
      {"x\x1b]0;TITLE\a\x1b[2J\x1b[31mred\tws://spoofed\nfake-peer",
       "x\\x1b]0;TITLE\\x07\\x1b[2J\\x1b[31mred\\tws://spoofed\\nfake-peer"},
  };
  for (const auto& c : cases) EXPECT_EQ(qor::escape_controls(c.in), c.out) << c.in;
}

TEST(LogFilter, Directives) {
  struct Case {
    const char* text;
    Level level;
    std::string_view target;
    bool shown;
  };
  const Case cases[] = {
      {"", Level::Error, kProxy, true},
      {"", Level::Warn, kProxy, false},
      {"info", Level::Info, kQor, true},
      {"info", Level::Warn, kTunnel, true},
      {"info", Level::Debug, kQor, false},
      {"debug", Level::Debug, kWs, true},
      {"debug", Level::Trace, kWs, false},
      {"DeBuG", Level::Debug, kWs, true},
      {"4", Level::Debug, kWs, true},
      {"0", Level::Error, kQor, false},
      {"off", Level::Error, kQor, false},
      // A target covers every target that begins with it.
      {"qor_core=debug", Level::Debug, kWs, true},
      {"qor_core=debug", Level::Debug, kProxy, false},
      {"qor_core=debug", Level::Error, kProxy, false},
      {"qor=debug", Level::Debug, kTunnel, true},
      {"info,qor_core::ws=trace", Level::Trace, kWs, true},
      {"info,qor_core::ws=trace", Level::Debug, kTunnel, false},
      // The longest target wins, whatever the order.
      {"qor::proxy=trace,qor=warn", Level::Trace, kProxy, true},
      {"qor::proxy=trace,qor=warn", Level::Info, kSession, false},
      {"qor=warn,qor::proxy=off", Level::Error, kProxy, false},
      {"qor=warn,qor::proxy=off", Level::Warn, kGateway, true},
      // A target alone enables every level for it.
      {"qor::session", Level::Trace, kSession, true},
      {"qor::session", Level::Error, kProxy, false},
      // Empty pieces are skipped; bad pieces are skipped, the rest apply.
      {",,info,,", Level::Info, kQor, true},
      {"info,qor=loud", Level::Info, kQor, true},
      {"info,qor=loud", Level::Debug, kQor, false},
      {"qor=loud", Level::Error, kQor, true},
      {"qor=loud", Level::Warn, kQor, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_filter(c.text).allows(c.level, c.target), c.shown)
        << "filter \"" << c.text << "\", level " << static_cast<int>(c.level) << ", target " << c.target;
  }
}

TEST(LogFilter, ReportsEachBadPiece) {
  std::vector<std::string> complaints;
  parse_filter("info,qor=loud,=debug,qor_core=debug", &complaints);
  ASSERT_EQ(complaints.size(), 2u);
  EXPECT_TRUE(complaints[0].starts_with("ignoring `qor=loud`: ")) << complaints[0];
  EXPECT_TRUE(complaints[1].starts_with("ignoring `=debug`: ")) << complaints[1];

  complaints.clear();
  parse_filter("warn,qor::proxy,3", &complaints);
  EXPECT_TRUE(complaints.empty());
}

TEST(LogFilter, ReadsQorLog) {
  struct Case {
    const char* value;  // nullptr: unset
    bool info, debug, error;
  };
  const Case cases[] = {
      {nullptr, true, false, true},
      {"\xff\xfe debug", true, false, true},  // not UTF-8: "info"
      {"debug", true, true, true},
      {"", false, false, true},
  };
  for (const auto& c : cases) {
    // The environment variable is set or removed before each init_logging call, because
    // init_logging reads QOR_LOG at the time it is called.
    if (c.value) ::setenv("QOR_LOG", c.value, 1);
    else ::unsetenv("QOR_LOG");
    // init_logging(false) is called again for each case, and the process-wide state that enabled
    // consults then reflects the new value.
    init_logging(false);
    EXPECT_EQ(enabled(Level::Info, kQor), c.info) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(enabled(Level::Debug, kQor), c.debug) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(enabled(Level::Error, kQor), c.error) << (c.value ? c.value : "(unset)");
  }
  ::unsetenv("QOR_LOG");
  init_logging(false);
}
