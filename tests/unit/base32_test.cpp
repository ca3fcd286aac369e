#include "base32.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace qor;

namespace {

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// RFC 4648's test vectors, lower case and without the "=" padding.
TEST(Base32, RfcVectorsBothWays) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},           {"f", "my"},           {"fo", "mzxq"},         {"foo", "mzxw6"},
      {"foob", "mzxw6yq"}, {"fooba", "mzxw6ytb"}, {"foobar", "mzxw6ytboi"},
  };
  for (const auto& [plain, text] : cases) {
    EXPECT_EQ(base32_lower(bytes_of(plain)), text);
    std::vector<std::uint8_t> out(plain.size(), 0xAA);
    EXPECT_TRUE(base32_lower_decode(text, out)) << text;
    EXPECT_EQ(out, bytes_of(plain)) << text;
  }
}

TEST(Base32, DecodeRefusesAllButTheOneText) {
  std::vector<std::uint8_t> four(4), five(5);
  EXPECT_TRUE(base32_lower_decode("mzxw6yq", four));
  const std::string_view bad[] = {
      "mzxw6yr",   // fill bits set
      "MZXW6YQ",   // upper case
      "mzxw6yq=",  // padding
      "mzxw6y",    // one character short
      "mzxw6yqa",  // one character more
      "mzxw1yq",   // outside the alphabet
  };
  for (auto text : bad) EXPECT_FALSE(base32_lower_decode(text, four)) << text;
  // The length must be that of the byte count asked for.
  EXPECT_FALSE(base32_lower_decode("mzxw6yq", five));
}

}  // namespace
