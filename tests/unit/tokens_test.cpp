// Session tokens against the known answers in session_tokens.json.
#include "error.hpp"
#include "tokens.hpp"
#include "base64.hpp"
#include "vectors.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace qor;
using nlohmann::json;

namespace {

using test::hex;

// Parses the vector file on the first call only and hands every later caller the same document,
// held in a function-local static.
const json& vectors() {
  static const json doc = test::load_vectors("session_tokens.json");
  return doc;
}

// Checks one derived key set against one vector entry: routing id, its label, private keys as hex
// and public keys through encode_key. SCOPED_TRACE tags any failure with `what`.
void expect_keys(const SessionKeys& k, const json& v, const std::string& what) {
  SCOPED_TRACE(what);
  EXPECT_EQ(k.routing_id, v["routing_id"]);
  EXPECT_EQ(session_label(k.routing_id), v["label"]);
  EXPECT_EQ(hex(k.host_static.private_key), v["host_static_private"]);
  EXPECT_EQ(encode_key(k.host_static.public_key), v["host_static_public"]);
  EXPECT_EQ(hex(k.client_static.private_key), v["client_static_private"]);
  EXPECT_EQ(encode_key(k.client_static.public_key), v["client_static_public"]);
}

TEST(SessionTokens, KnownAnswers) {
  const auto& tokens = vectors()["tokens"];
  // Requires exactly four answers, so a shortened file cannot pass with fewer checks.
  ASSERT_EQ(tokens.size(), 4u);
  for (const auto& v : tokens) {
    expect_keys(derive_session_keys(v["token"].get<std::string>()), v, v["note"]);
    EXPECT_EQ(session_routing_id(v["token"].get<std::string>()), v["routing_id"]) << v["note"];
  }
}

TEST(SessionTokens, WhiteSpaceAroundIsTrimmed) {
  const auto& tokens = vectors()["tokens"];
  ASSERT_FALSE(vectors()["valid_variants"].empty());
  for (const auto& v : vectors()["valid_variants"]) {
    auto keys = derive_session_keys(v["token"].get<std::string>());
    // `same_as` indexes into "tokens"; the variant must reproduce that entry's keys exactly.
    expect_keys(keys, tokens[v["same_as"].get<std::size_t>()], v["reason"]);
  }
}

TEST(SessionTokens, InvalidTokensGiveOneError) {
  const auto& invalid = vectors()["invalid"];
  ASSERT_FALSE(invalid.empty());
  for (const auto& v : invalid) {
    auto token = v["token"].get<std::string>();
    // Confirms the token string has the recorded byte length before blaming the parser for how it
    // reacts.
    ASSERT_EQ(token.size(), v["bytes"].get<std::size_t>());
    // Both entry points must reject each token with the same single message. Unary plus turns the
    // captureless lambdas into function pointers, so both share one type in the list.
    for (auto derive : {+[](const std::string& t) { derive_session_keys(t); },
                        +[](const std::string& t) { session_routing_id(t); }}) {
      try {
        derive(token);
        ADD_FAILURE() << "accepted: " << v["reason"];
      } catch (const Error& e) {
        EXPECT_EQ(e.chain(), "invalid session token") << v["reason"];
      }
    }
  }
}

// Every last character but "a" and "q" leaves trailing bits set.
TEST(SessionTokens, OnlyAOrQEndAToken) {
  // The prefix plus 52 'a' characters; only the last character changes below, run through the
  // whole 32-letter alphabet.
  std::string token = "qor_" + std::string(52, 'a');
  for (char c : std::string("abcdefghijklmnopqrstuvwxyz234567")) {
    token.back() = c;
    bool valid = true;
    try {
      derive_session_keys(token);
    } catch (const Error&) {
      valid = false;
    }
    // Any Error counts as a rejection, whatever its message.
    EXPECT_EQ(valid, c == 'a' || c == 'q') << c;
  }
}

}  // namespace
