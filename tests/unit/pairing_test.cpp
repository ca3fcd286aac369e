/*
 * Tests the pairing code's text handling and its password exchange against fixed vectors from
 * spake2_pairing.json, and with fresh randomness. Each side runs parse_code, then start_pairing,
 * which returns a first message and a state. finish_pairing then takes that state by move,
 * together with the peer's first message, and returns PairKeys holding a routing id, a receive key
 * and this side's sealed record. open_peer_record consumes those keys to unseal the peer's record.
 * Every failure after parsing is expected as ErrorKind::WrongCode with one fixed message,
 * whichever step failed.
 */
#include "error.hpp"
#include "pairing.hpp"
#include "base64.hpp"
#include "vectors.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

using namespace qor;
using nlohmann::json;

namespace {

using test::hex;
using test::unhex;

// Parsed once, on the first call, through a function-local static; every test then reads the same
// document.
const json& vectors() {
  static const json doc = test::load_vectors("spake2_pairing.json");
  return doc;
}

// Fills from the front; bytes past the decoded length stay zero.
std::array<std::uint8_t, 64> random64(const json& side) {
  auto raw = unhex(side["random64_le"].get<std::string>());
  std::array<std::uint8_t, 64> out{};
  std::copy(raw.begin(), raw.end(), out.begin());
  return out;
}

// The records of the vectors: the client "lab-pc", the host "build-vm".
Record client_record(const json& c) {
  // Version 1 and the role are fixed here; only name and static_pub come from the vector's record
  // text.
  auto r = json::parse(c["client_record"].get<std::string>());
  return Record{1, Role::Client, r["name"], r["static_pub"]};
}
Record host_record(const json& c) {
  auto r = json::parse(c["host_record"].get<std::string>());
  return Record{1, Role::Host, r["name"], r["static_pub"]};
}

// The code text may differ from the case's own code, as in the negative vector. Taking the side's
// recorded randomness makes the first message match the vector byte for byte.
PairingStart start_side(const json& c, const std::string& code_text, Role role) {
  auto code = parse_code(code_text);
  const auto& side = c[role == Role::Client ? "client" : "host"];
  auto random = random64(side);
  return start_pairing(code, role, role == Role::Client ? client_record(c) : host_record(c), random);
}

// Passes only when f throws a qor Error of kind WrongCode with exactly this text. Returning
// normally is a failure, and other exception types escape to gtest.
void expect_wrong_code(const std::function<void()>& f) {
  try {
    f();
    ADD_FAILURE() << "expected WrongCode";
  } catch (const Error& e) {
    EXPECT_TRUE(e.is(ErrorKind::WrongCode)) << e.what();
    EXPECT_STREQ(e.what(), "pairing failed: wrong code or tampered exchange");
  }
}

// Seals `plaintext` as the host of vector case 0 would, with its host->client key.
std::vector<std::uint8_t> seal_as_host(std::string_view plaintext) {
  // The buffer has room for the plaintext plus the 16-byte Poly1305 tag. The seal uses a zero
  // nonce and no associated data, and the PeerRecord tests need open_peer_record to accept exactly
  // this form.
  auto key = unhex(vectors()["cases"][0]["host_to_client"].get<std::string>());
  std::vector<std::uint8_t> out(plaintext.size() + 16);
  unsigned long long len = 0;
  std::uint8_t nonce[12] = {};
  crypto_aead_chacha20poly1305_ietf_encrypt(
      out.data(), &len, reinterpret_cast<const std::uint8_t*>(plaintext.data()), plaintext.size(),
      nullptr, 0, nullptr, nonce, key.data());
  return out;
}

// The client of vector case 0 after the host's first message.
PairKeys client_keys_case0() {
  // Built anew on each call, because open_peer_record takes the keys by move.
  const auto& c = vectors()["cases"][0];
  auto client = start_side(c, c["code"], Role::Client);
  return finish_pairing(std::move(client.state), unhex(c["host"]["first_message"].get<std::string>()));
}

}  // namespace

// Surrounding whitespace is trimmed, Unicode spaces included, and only ASCII is lower-cased. The
// digits are the text before the first hyphen. Empty words and inner spaces are kept, as "99--"
// and "01-x y" show.
TEST(ParseCode, NormalisesAndSplits) {
  struct Case {
    std::string text, digits, code;
  };
  for (const auto& c : std::vector<Case>{
           {"4821-apple-river-stone", "4821", "4821-apple-river-stone"},
           {"  4821-Apple-RIVER-stone\t\n", "4821", "4821-apple-river-stone"},
           {"\u3000\u00a07-a\u2029", "7", "7-a"},
           {"12-a-b-c-d-e", "12", "12-a-b-c-d-e"},
           {"6150-CRÈME-brûlée", "6150", "6150-crÈme-brûlée"},  // only ASCII is lower-cased
           {"99--", "99", "99--"},
           {"01-x y", "01", "01-x y"},
       }) {
    auto got = parse_code(c.text);
    EXPECT_EQ(got.digits, c.digits) << c.text;
    EXPECT_EQ(got.code, c.code) << c.text;
  }
}

// A missing word, empty or non-ASCII digits, a sign or a leading hyphen is refused. The error is
// not WrongCode, so a mistyped code stays distinct from a mismatched one.
TEST(ParseCode, RefusesMalformedCodes) {
  for (std::string text : {"", "   ", "4821", "4821-", " 4821- ", "-apple", "48a1-apple", "４８-apple",
                           "apple-river", "+1-a", "4821 apple"}) {
    try {
      parse_code(text);
      ADD_FAILURE() << "accepted: " << text;
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "invalid pairing code (expected NNNN-word-word-word)") << text;
      EXPECT_FALSE(e.is(ErrorKind::WrongCode));
    }
  }
}

// Every case must reproduce the password scalar, x, both first messages, the records, the routing
// id, both direction keys and both sealed records, and then open each record on the other side.
TEST(PairingVectors, ReproduceEveryCaseByteForByte) {
  for (const auto& c : vectors()["cases"]) {
    SCOPED_TRACE(c["note"].get<std::string>());
    const std::string code = c["code"];
    EXPECT_EQ(parse_code(code).digits, c["digits"]);
    EXPECT_EQ(hex(pairing_detail::password_scalar(code)), c["p"]);

    auto client = start_side(c, code, Role::Client);
    auto host = start_side(c, code, Role::Host);
    EXPECT_EQ(hex(client.state.x), c["client"]["x"]);
    EXPECT_EQ(hex(client.message), c["client"]["first_message"]);
    EXPECT_EQ(hex(host.message), c["host"]["first_message"]);
    EXPECT_EQ(client.state.record, c["client_record"]);
    EXPECT_EQ(host.state.record, c["host_record"]);

    auto client_msg = client.message;
    auto host_msg = host.message;
    auto client_keys = finish_pairing(std::move(client.state), host_msg);
    auto host_keys = finish_pairing(std::move(host.state), client_msg);
    EXPECT_EQ(client_keys.routing_id, c["routing_id"]);
    EXPECT_EQ(host_keys.routing_id, c["routing_id"]);
    // Each side receives on the other's sending key, so the client's recv_key is the
    // host-to-client key.
    EXPECT_EQ(hex(client_keys.recv_key), c["host_to_client"]);
    EXPECT_EQ(hex(host_keys.recv_key), c["client_to_host"]);
    EXPECT_EQ(hex(client_keys.sealed), c["client_record_sealed"]);
    EXPECT_EQ(hex(host_keys.sealed), c["host_record_sealed"]);

    // The sealed bytes are copied out before the keys are moved into open_peer_record, so nothing
    // is read from moved-from keys.
    auto client_sealed = client_keys.sealed;
    auto host_sealed = host_keys.sealed;
    auto from_host = open_peer_record(std::move(client_keys), host_sealed);
    EXPECT_EQ(from_host.name, "build-vm");
    EXPECT_EQ(from_host.routing_id, c["routing_id"]);
    // Compared in encoded form against the record's static_pub text.
    EXPECT_EQ(encode_key(from_host.static_pub), host_record(c).static_pub);
    auto from_client = open_peer_record(std::move(host_keys), client_sealed);
    EXPECT_EQ(from_client.name, "lab-pc");
    EXPECT_EQ(encode_key(from_client.static_pub), client_record(c).static_pub);
  }
}

// With a different code on the client, finish_pairing still returns keys and a routing id. Only
// opening the host's record reports WrongCode.
TEST(PairingVectors, HostWithAnotherCodeFailsAtTheRecord) {
  const auto& c0 = vectors()["cases"][0];
  const auto& neg = vectors()["negative"];
  auto client = start_side(c0, neg["client_code"], Role::Client);
  auto keys = finish_pairing(std::move(client.state),
                             unhex(neg["host"]["first_message"].get<std::string>()));
  EXPECT_EQ(keys.routing_id, neg["routing_id_client"]);
  auto sealed = unhex(neg["host_record_sealed"].get<std::string>());
  expect_wrong_code([&] { open_peer_record(std::move(keys), sealed); });
}

// start_pairing without randomness draws its own. Agreement must survive whitespace and ASCII case
// changes, while changing any word must give different routing ids and fail both record openings.
TEST(Pairing, FreshExchangeAgreesAndWordsMatter) {
  auto own = Record{1, Role::Client, "me", encode_key(Key32{1})};
  auto theirs = Record{1, Role::Host, "", encode_key(Key32{2})};
  auto run = [&](std::string client_code, std::string host_code, bool expect_ok) {
    auto client = start_pairing(parse_code(client_code), Role::Client, own);
    auto host = start_pairing(parse_code(host_code), Role::Host, theirs);
    // These checks hold for a client's first message: 33 bytes, with that first byte.
    ASSERT_EQ(client.message.size(), 33u);
    ASSERT_EQ(client.message[0], 0x53);
    auto cm = client.message, hm = host.message;
    auto ck = finish_pairing(std::move(client.state), hm);
    auto hk = finish_pairing(std::move(host.state), cm);
    EXPECT_EQ(ck.routing_id.size(), 26u);
    // Checks 26 characters drawn only from lower-case letters and the digits 2 to 7.
    EXPECT_THAT(ck.routing_id, testing::MatchesRegex("[a-z2-7]{26}"));
    auto cs = ck.sealed, hs = hk.sealed;
    if (expect_ok) {
      EXPECT_EQ(ck.routing_id, hk.routing_id);
      auto peer = open_peer_record(std::move(ck), hs);
      EXPECT_EQ(peer.name, "");
      EXPECT_EQ(peer.static_pub, Key32{2});
      EXPECT_EQ(open_peer_record(std::move(hk), cs).name, "me");
    } else {
      EXPECT_NE(ck.routing_id, hk.routing_id);
      expect_wrong_code([&] { open_peer_record(std::move(ck), hs); });
      expect_wrong_code([&] { open_peer_record(std::move(hk), cs); });
    }
  };
  run("1234-a-b-c", " 1234-A-B-C ", true);
  run("1234-a-b-c", "1234-a-b-d", false);
  run("1234-a-b-c", "1234-a-x-c", false);
  run("1234-crème", "1234-CRÈME", false);  // non-ASCII letters are taken as typed
}

// Malformed first messages fail inside finish_pairing itself, not later at the record. The cases
// are a wrong length, a wrong side byte, the identity element, a low-order point and a
// non-canonical encoding.
TEST(Pairing, RefusesBadFirstMessages) {
  const auto& c = vectors()["cases"][0];
  auto good = unhex(c["host"]["first_message"].get<std::string>());
  auto with_side = [&](std::uint8_t side) {
    auto m = good;
    m[0] = side;
    return m;
  };
  auto point = [](std::uint8_t fill, std::uint8_t first) {
    std::vector<std::uint8_t> m(33, fill);
    m[0] = 0x53;
    m[1] = first;
    return m;
  };
  std::vector<std::vector<std::uint8_t>> bad = {
      {good.begin(), good.end() - 1},                             // 32 bytes
      [&] { auto m = good; m.push_back(0); return m; }(),          // 34 bytes
      with_side(0x41), with_side(0x42), with_side(0x00),
      point(0x00, 0x01),  // the identity element
      point(0x00, 0x00),  // a point of order 4
      point(0xff, 0xff),  // not a canonical encoding
  };
  // A new client is started for each message, since finish_pairing consumes the state.
  for (const auto& m : bad) {
    auto client = start_side(c, c["code"], Role::Client);
    expect_wrong_code([&] { finish_pairing(std::move(client.state), m); });
  }
}

// Feeding the client its own message back still yields keys, but its own sealed record then fails
// to open as the peer's.
TEST(Pairing, ReflectedMessagesEndWithWrongCode) {
  auto client = start_pairing(parse_code("1-a"), Role::Client,
                              Record{1, Role::Client, "me", encode_key(Key32{})});
  auto own = client.message;
  auto keys = finish_pairing(std::move(client.state), own);
  auto sealed = keys.sealed;
  expect_wrong_code([&] { open_peer_record(std::move(keys), sealed); });
}

// Accepted forms: members in any order, surrounding whitespace, unknown members (nested ones too),
// a trailing newline, and a four-element array of version, role, name and key. The routing id
// comes from the keys, not from the record.
TEST(PeerRecord, AcceptsEveryValidForm) {
  const std::string key = host_record(vectors()["cases"][0]).static_pub;
  for (std::string plain : {
           R"({"v":1,"role":"host","name":"vm","static_pub":")" + key + R"("})",
           R"( {"static_pub":")" + key + R"(","name":"vm","note":[1,{"v":2}],"role":"host","v":1} )" "\n",
           R"([1,"host","vm",")" + key + R"("])",
       }) {
    auto peer = open_peer_record(client_keys_case0(), seal_as_host(plain));
    EXPECT_EQ(peer.name, "vm") << plain;
    EXPECT_EQ(encode_key(peer.static_pub), key);
    EXPECT_EQ(peer.routing_id, vectors()["cases"][0]["routing_id"]);
  }
}

// Every refusal must look like a wrong code. The cases include the own role, any version but the
// integer 1, a role in another case, a truncated or non-canonical key, trailing text, a missing or
// repeated member, an array of the wrong length, a null name, empty text, JSON null and a leading
// byte-order mark.
TEST(PeerRecord, RefusesMalformedRecords) {
  const std::string key = "2Uzq52d/3IkjgiKtF7zO3s5mqXCl8/p/RUiM8+Z4t1Y=";
  auto rec = [&](std::string v, std::string role, std::string pub) {
    return "{\"v\":" + v + ",\"role\":\"" + role + "\",\"name\":\"vm\",\"static_pub\":\"" + pub + "\"}";
  };
  std::vector<std::string> bad = {
      rec("1", "client", key),                        // the own role
      rec("2", "host", key),                          // another version
      rec("0", "host", key),
      rec("1", "host", key.substr(0, 43)),            // 43 characters
      rec("1", "host", key.substr(0, 42) + "Z="),     // non-zero trailing bits
      rec("1", "Host", key),
      rec("1.0", "host", key),
      rec("-1", "host", key),
      rec("4294967297", "host", key),
      rec("\"1\"", "host", key),
      rec("1", "host", key) + "x",                    // text after the value
      R"({"v":1,"role":"host","name":"vm"})",         // missing member
      R"({"v":1,"v":1,"role":"host","name":"vm","static_pub":")" + key + "\"}",  // repeated
      R"([1,"host","vm"])",
      R"([1,"host","vm",")" + key + R"(",5])",
      R"({"v":1,"role":"host","name":null,"static_pub":")" + key + "\"}",
      "",
      "null",
      "\xEF\xBB\xBF" + rec("1", "host", key),  // a byte-order mark
  };
  for (const auto& plain : bad) expect_wrong_code([&] { open_peer_record(client_keys_case0(), seal_as_host(plain)); });

  // Too short to hold a tag, and a flipped bit anywhere.
  expect_wrong_code([&] { open_peer_record(client_keys_case0(), std::vector<std::uint8_t>(15)); });
  auto sealed = unhex(vectors()["cases"][0]["host_record_sealed"].get<std::string>());
  // Flipping the lowest bit of the first byte and of the last byte touches both the ciphertext's
  // start and the tag's end.
  for (std::size_t i : {std::size_t{0}, sealed.size() - 1}) {
    auto tampered = sealed;
    tampered[i] ^= 1;
    expect_wrong_code([&] { open_peer_record(client_keys_case0(), tampered); });
  }
}

TEST(PeerRecord, SerialisesCompactWithJsonEscapes) {
  Record r{1, Role::Client, "a\"b\\c/\x01\x7f\n\xc3\xa9", "k"};
  EXPECT_EQ(serialize_record(r),
            "{\"v\":1,\"role\":\"client\",\"name\":\"a\\\"b\\\\c/\\u0001\x7f\\n\xc3\xa9\",\"static_pub\":\"k\"}");
}
