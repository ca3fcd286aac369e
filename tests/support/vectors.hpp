// Known-answer vectors: hex helpers and the JSON files of tests/vectors
// (QOR_VECTORS_DIR in the environment overrides where they are read from).
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace qor::test {

inline std::vector<std::uint8_t> unhex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

template <class C>
std::string hex(const C& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// The parsed vector file `name`.
inline nlohmann::json load_vectors(const std::string& name) {
  const char* env = std::getenv("QOR_VECTORS_DIR");
  std::string dir = env && *env ? env : QOR_VECTORS_DIR;
  std::ifstream in(dir + "/" + name);
  EXPECT_TRUE(in) << "cannot read " << name << " in " << dir;
  std::stringstream text;
  text << in.rdbuf();
  return nlohmann::json::parse(text.str());
}

}  // namespace qor::test
