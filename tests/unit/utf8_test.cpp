#include "utf8.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Utf8, AcceptsExactlyValidSequences) {
  auto ok = [](std::string_view s) {
    return qor::valid_utf8(s);
  };
  EXPECT_TRUE(ok(""));
  EXPECT_TRUE(ok("plain ascii that is longer than eight bytes"));
  EXPECT_TRUE(ok("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\xEF\xBF\xBF"));
  for (std::string_view bad : {"\x80", "\xC0\xAF", "\xC1\xBF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF0\x80\x80\xAF",
                               "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\xFF", "\xC3", "abcdefgh\xE2\x82",
                               "\xE2\x28\xA1"})
    EXPECT_FALSE(ok(bad)) << bad;
}

TEST(LossyUtf8, ReplacesEachMaximalInvalidSequence) {
  EXPECT_EQ(qor::lossy_utf8(std::string_view("a\xF0\x9F\x98z")), "a\xEF\xBF\xBDz");
  EXPECT_EQ(qor::lossy_utf8(std::string_view("\xC0\xAF")), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(qor::lossy_utf8(std::string_view("\xED\xA0\x80")), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(qor::lossy_utf8(std::string_view("ok \xE2\x82\xAC")), "ok \xE2\x82\xAC");
}

TEST(WhiteSpace, TrimAndSplitUseUnicodeWhiteSpace) {
  // U+3000 and U+00A0 are white space; U+200B (zero width space) is not.
  EXPECT_EQ(qor::trim_white_space("\xE3\x80\x80 a b\xC2\xA0\t"), "a b");
  EXPECT_EQ(qor::trim_white_space("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");
  EXPECT_EQ(qor::trim_white_space(" \n "), "");
  auto pieces = qor::split_white_space("  HTTP/1.1\xE2\x80\x83" "200  OK ");
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[1], "200");
}

}  // namespace
