/*
 * Tests the peer and identity store: base64 key text, the JSON writer and reader for the peer list
 * and identity, and the files that hold them. Pure conversions are called directly, while file
 * tests run in a fresh scratch tree whose cfg directory does not exist yet. Errors are compared
 * through error_of, which yields a thrown error's message, or "no error" when the call returns.
 * File tests cover creation modes, file-type and size checks before reading, concurrent first use
 * of the identity, and write_atomic's temporary file and rename.
 */
#include "error.hpp"
#include "base64.hpp"
#include "store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "error_of.hpp"
#include "scratch_dir.hpp"

#include <sys/stat.h>

#include <latch>
#include <optional>
#include <thread>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using namespace qor;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// A fresh empty directory per test; `dir` itself does not exist yet, so the
// store has to create it.
class StoreTest : public ::testing::Test {
 protected:
  // Binary read of the whole file for byte-for-byte comparisons.
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Writes raw text, creating parent directories first, to plant a file the store did not write
  // itself.
  static void put(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  // Keeps the permission, setuid, setgid and sticky bits and drops the file-type bits, so a result
  // compares directly with a value such as 0600.
  static unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }

  test::ScratchDir scratch;
  const fs::path root = scratch.path;
  const fs::path dir = root / "cfg";
};

using qor::test::error_of;

// Test peers differ only in name and relay, and the relay has a default.
Peer peer(std::string name, std::string relay = "https://relay.example") {
  return Peer{std::move(name), std::move(relay), "abcdefghijklmnopqrstuvwxyz",
              "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="};
}

// decode_key accepts this text (see OnlyTheCanonicalFormIsAccepted), so it serves wherever a
// well-formed key text is needed.
constexpr const char* kPub = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

// ---------------------------------------------------------------------------
// Key text

TEST(KeyText, RoundTripsEveryByteValue) {
  Key32 k{};
  // Byte i is i*8+7, giving the values 7 to 255 in steps of 8.
  for (int i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(i * 8 + 7);
  const auto text = encode_key(k);
  // 32 bytes are 10 full groups of 3 plus 2 left over, so 11 groups of 4 characters make 44, the
  // last ending in one "=".
  EXPECT_EQ(text.size(), 44u);
  EXPECT_EQ(decode_key(text), k);
  Key32 ones;
  ones.fill(0xff);
  // An all-0xff key pins the exact text, which checks the alphabet and padding rather than only
  // the round trip.
  EXPECT_EQ(encode_key(ones), "//////////////////////////////////////////8=");
  EXPECT_EQ(decode_key("//////////////////////////////////////////8="), ones);
}

TEST(KeyText, OnlyTheCanonicalFormIsAccepted) {
  const std::string good = kPub;
  // In the "B=" entry, 42 characters carry 252 bits, so the 43rd holds the last 4 key bits plus 2
  // unused bits. B has value 1 and so sets one unused bit, which the canonical form forbids.
  const std::string bad[] = {
      good.substr(0, 43),                          // no padding
      good.substr(0, 22) + "\n" + good.substr(22),  // line break inside
      good.substr(0, 42) + "B=",                   // unused trailing bits set
      good.substr(0, 42) + "==",                   // 31 bytes
      good + "A",                                  // too long
      good.substr(0, 40) + "AAAA",                 // no "=" at all
      good.substr(0, 10) + "-" + good.substr(11),  // URL-safe alphabet
      good.substr(0, 10) + "_" + good.substr(11),
      " " + good.substr(1),
      "",
      "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==",  // 64 bytes
  };
  for (const auto& text : bad)
    EXPECT_EQ(error_of([&] { decode_key(text); }), "invalid 32-byte base64 key") << text;
  EXPECT_NO_THROW(decode_key(good));
}

// ---------------------------------------------------------------------------
// The indented form

TEST(PeersJson, IndentedFormByteForByte) {
  // An empty list is written as "[]", with no line break.
  EXPECT_EQ(peers_to_json({}), "[]");
  // Two-space indentation, members in the order name, relay_url, routing_id, peer_pub, and no
  // newline after the closing bracket.
  const std::vector<Peer> two{{"a", "https://r", "id1", "k1"}, {"b", "http://s", "id2", "k2"}};
  EXPECT_EQ(peers_to_json(two),
            "[\n"
            "  {\n"
            "    \"name\": \"a\",\n"
            "    \"relay_url\": \"https://r\",\n"
            "    \"routing_id\": \"id1\",\n"
            "    \"peer_pub\": \"k1\"\n"
            "  },\n"
            "  {\n"
            "    \"name\": \"b\",\n"
            "    \"relay_url\": \"http://s\",\n"
            "    \"routing_id\": \"id2\",\n"
            "    \"peer_pub\": \"k2\"\n"
            "  }\n"
            "]");
  EXPECT_EQ(identity_to_json({"P", "Q"}),
            "{\n"
            "  \"static_priv\": \"P\",\n"
            "  \"static_pub\": \"Q\"\n"
            "}");
}

TEST(PeersJson, EscapesOnlyWhatJsonRequires) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\vm", R"("C:\\vm")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x1b[0m", R"("\u001b[0m")"},
      {"https://r/x", R"("https://r/x")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) {
    // Both files byte for byte, the escaped text in every string position.
    const std::vector<Peer> one{{c.in, c.in, c.in, c.in}};
    EXPECT_EQ(peers_to_json(one), "[\n  {\n    \"name\": " + c.out + ",\n    \"relay_url\": " + c.out +
                                      ",\n    \"routing_id\": " + c.out + ",\n    \"peer_pub\": " + c.out +
                                      "\n  }\n]");
    EXPECT_EQ(identity_to_json({c.in, c.in}),
              "{\n  \"static_priv\": " + c.out + ",\n  \"static_pub\": " + c.out + "\n}");
    // What is written reads back unchanged.
    EXPECT_EQ(peers_from_json(peers_to_json(one)), one) << c.out;
  }
}

// Every text the program stores is UTF-8; were one not, its bad bytes are
// written as U+FFFD, so the file still reads back.
TEST(PeersJson, BytesThatAreNotUtf8StillGiveAReadableFile) {
  // "\xff" is never valid UTF-8 and a lone "\xc3" is a lead byte with no continuation. Each
  // becomes one U+FFFD, the bytes EF BF BD.
  const std::vector<Peer> bad{{"a\xff", "\xc3", "r", "k"}};
  const std::vector<Peer> replaced{{"a\xef\xbf\xbd", "\xef\xbf\xbd", "r", "k"}};
  EXPECT_EQ(peers_from_json(peers_to_json(bad)), replaced);
}

// ---------------------------------------------------------------------------
// Reading

TEST(PeersJson, AcceptsAnyMemberOrderUnknownMembersAndThePositionalForm) {
  // The first element has shuffled members, an unknown member whose nested "name" keys are not
  // taken as duplicates, and tabs and CRLF as whitespace. The second is the positional form: four
  // strings in field order.
  const auto peers = peers_from_json(
      "\t[ {\"peer_pub\":\"k\",\"note\":{\"name\":[1,{\"name\":2}],\"x\":null},\r\n"
      "\"routing_id\":\"r\",\"relay_url\":\"u\",\"name\":\"a\",\"z\":[\"s\",true,1.5e3]},\n"
      "  [\"b\", \"v\", \"s\", \"l\"] ] \n ");
  EXPECT_EQ(peers, (std::vector<Peer>{{"a", "u", "r", "k"}, {"b", "v", "s", "l"}}));
  EXPECT_EQ(peers_from_json(" [] "), std::vector<Peer>{});
  // The identity reader accepts the same two forms: a two-string array ordered private then
  // public, or an object in any member order with unknown members ignored.
  EXPECT_EQ(identity_from_json("[\"p\",\"q\"]"), (IdentityFile{"p", "q"}));
  EXPECT_EQ(identity_from_json("{\"static_pub\":\"q\",\"static_priv\":\"p\",\"v\":1}"),
            (IdentityFile{"p", "q"}));
}

TEST(PeersJson, RefusesWhatIsNotAPeerList) {
  struct Case {
    std::string text, error;
  };
  const Case cases[] = {
      {R"([{"name":"a","relay_url":"b","routing_id":"c"}])", "missing field `peer_pub` at line 1 column 46"},
      {"[\n  {\"name\": \"a\", \"name\": \"b\"}]", "duplicate field `name` at line 2 column 22"},
      {R"([{"relay_url":"b"}])", "missing field `name`"},
      {R"([["a","b","c"]])", "invalid length 3, expected struct Peer with 4 elements"},
      {R"([["a","b","c","d",{"e":1}]])", "invalid length 5, expected struct Peer with 4 elements"},
      {R"([{"name":1,"relay_url":"b","routing_id":"c","peer_pub":"d"}])", "invalid type: integer, expected a string"},
      {R"([["a","b","c",null]])", "invalid type: null, expected a string"},
      {R"([{"name":{},"relay_url":"b","routing_id":"c","peer_pub":"d"}])", "invalid type: map, expected a string"},
      {R"({"name":"a"})", "invalid type: map, expected a sequence"},
      {R"(["a"])", "invalid type: string, expected struct Peer"},
      {R"([] x)", "syntax error"},
      {R"([]])", "syntax error"},
      {"\xEF\xBB\xBF[]", "byte-order mark at line 1 column 1"},
      {"", "line 1"},
      {R"(["a)", "line 1, column 4"},
      {"[\"\xff\"]", "UTF-8"},
  };
  // Only a substring of each message is required, so a position is checked where it matters and
  // left out elsewhere.
  for (const auto& c : cases) EXPECT_THAT(error_of([&] { peers_from_json(c.text); }), HasSubstr(c.error)) << c.text;

  // The identity reader reports lengths, missing fields and types the same way, naming
  // IdentityFile.
  EXPECT_THAT(error_of([&] { identity_from_json(R"(["p"])"); }),
              HasSubstr("invalid length 1, expected struct IdentityFile with 2 elements"));
  EXPECT_THAT(error_of([&] { identity_from_json(R"([])"); }),
              HasSubstr("invalid length 0, expected struct IdentityFile with 2 elements"));
  EXPECT_THAT(error_of([&] { identity_from_json(R"({"static_priv":"p"})"); }),
              HasSubstr("missing field `static_pub`"));
  EXPECT_THAT(error_of([&] { identity_from_json(R"("p")"); }),
              HasSubstr("invalid type: string, expected struct IdentityFile"));
}

// ---------------------------------------------------------------------------
// Peers file

TEST_F(StoreTest, MissingPeersFileIsEmptyAndRemovingCreatesNothing) {
  // A missing file reads as an empty list, and a removal that finds nothing creates no directory.
  EXPECT_TRUE(load_peers(dir).empty());
  EXPECT_FALSE(remove_peer(dir, "a"));
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(StoreTest, UnreadableOrEmptyPeersFileIsAnError) {
  // An empty file is a parse error, unlike a missing file, which reads as an empty list.
  put(dir / "peers.json", "");
  EXPECT_THAT(error_of([&] { load_peers(dir); }), StartsWith("parse " + (dir / "peers.json").string() + ": "));
  // Nothing is written when the list cannot be read.
  EXPECT_THAT(error_of([&] { upsert_peer(dir, peer("a")); }), StartsWith("parse "));
  EXPECT_EQ(slurp(dir / "peers.json"), "");

  fs::remove(dir / "peers.json");
  // A directory at the file's path fails at the read step with the system's message.
  fs::create_directories(dir / "peers.json");
  EXPECT_EQ(error_of([&] { load_peers(dir); }), "read " + (dir / "peers.json").string() + ": Is a directory");
}

TEST_F(StoreTest, UpsertReplacesEveryEntryOfTheNameAndMovesItToTheEnd) {
  // Before: x(1), a, y, x(4). Upserting x(5) drops both x entries and appends x(5), giving a, y,
  // x(5); X(6) is a different name and goes after it.
  put(dir / "peers.json", peers_to_json({peer("x", "1"), peer("a", "2"), peer("y", "3"), peer("x", "4")}));
  upsert_peer(dir, peer("x", "5"));
  upsert_peer(dir, peer("X", "6"));  // names are case-sensitive
  EXPECT_EQ(load_peers(dir), (std::vector<Peer>{peer("a", "2"), peer("y", "3"), peer("x", "5"), peer("X", "6")}));
}

TEST_F(StoreTest, RemovingTheLastPeerWritesAnEmptyList) {
  upsert_peer(dir, peer("a"));
  upsert_peer(dir, peer("b"));
  // A wrong-case name removes nothing and returns false; a hit returns true.
  EXPECT_FALSE(remove_peer(dir, "A"));
  EXPECT_TRUE(remove_peer(dir, "a"));
  EXPECT_EQ(load_peers(dir), std::vector<Peer>{peer("b")});
  EXPECT_TRUE(remove_peer(dir, "b"));
  EXPECT_EQ(slurp(dir / "peers.json"), "[]");
}

TEST_F(StoreTest, UnknownMembersAreDroppedByTheNextWrite) {
  put(dir / "peers.json",
      R"([{"name":"a","note":"keep?","relay_url":"u","routing_id":"r","peer_pub":"k"},["b","v","s","l"]])");
  EXPECT_EQ(load_peers(dir).size(), 2u);
  // Unknown members such as note are lost on the next write. The file then equals the plain
  // indented form of three peers, with b's positional entry rewritten as an object.
  upsert_peer(dir, Peer{"c", "w", "t", "m"});
  EXPECT_EQ(slurp(dir / "peers.json"),
            peers_to_json({{"a", "u", "r", "k"}, {"b", "v", "s", "l"}, {"c", "w", "t", "m"}}));
}

// ---------------------------------------------------------------------------
// Identity file

TEST_F(StoreTest, IdentityIsCreatedOnceAndPrivateToTheUser) {
  // Two levels below dir, none of which exist yet, so the store must create the whole chain.
  const fs::path nested = dir / "qor" / "config";
  const auto created = load_or_create_identity(nested);
  const auto text = slurp(nested / "identity.json");
  // The file holds both keys as base64 text in the indented identity form.
  EXPECT_EQ(text, identity_to_json({encode_key(created.private_key), encode_key(created.public_key)}));
  // Exact modes are checked: 0600 for the file and 0700 for the directories it created.
  EXPECT_EQ(mode_of(nested / "identity.json"), 0600u);
  EXPECT_EQ(mode_of(nested), 0700u);
  EXPECT_EQ(mode_of(dir), 0700u);

  // The second call loads the stored pair instead of generating one and leaves the file byte for
  // byte unchanged.
  const auto loaded = load_or_create_identity(nested);
  EXPECT_EQ(loaded.private_key, created.private_key);
  EXPECT_EQ(loaded.public_key, created.public_key);
  EXPECT_EQ(slurp(nested / "identity.json"), text);

  upsert_peer(nested, peer("a"));
  // The peers file in the same directory gets the same owner-only mode.
  EXPECT_EQ(mode_of(nested / "peers.json"), 0600u);
}

TEST_F(StoreTest, IdentityKeysAreTakenAsStored) {
  Key32 priv{}, pub{};
  priv[0] = 1;
  // pub is not derived from priv, yet both come back unchanged, so the load does not check that
  // they belong together.
  pub[31] = 9;  // not the public key of `priv`
  // The members are in reverse order on one line, with the key text produced by encode_key.
  put(dir / "identity.json",
      "{\"static_pub\": \"" + encode_key(pub) + "\", \"static_priv\": \"" + encode_key(priv) + "\"}");
  const auto kp = load_or_create_identity(dir);
  EXPECT_EQ(kp.private_key, priv);
  EXPECT_EQ(kp.public_key, pub);
}

TEST_F(StoreTest, BadIdentityFileIsAnErrorAndIsNotReplaced) {
  const auto path = dir / "identity.json";
  put(path, "");
  // An empty identity file is an error and is not replaced by a fresh identity, which would throw
  // away the stored key.
  EXPECT_THAT(error_of([&] { load_or_create_identity(dir); }), StartsWith("parse " + path.string() + ": "));
  EXPECT_EQ(slurp(path), "");

  // A key that does not decode names the file and the field.
  put(path, identity_to_json({std::string(kPub).substr(0, 43), kPub}));
  EXPECT_EQ(error_of([&] { load_or_create_identity(dir); }),
            "parse " + path.string() + ": static_priv: invalid 32-byte base64 key");
  put(path, identity_to_json({kPub, "nope"}));
  EXPECT_EQ(error_of([&] { load_or_create_identity(dir); }),
            "parse " + path.string() + ": static_pub: invalid 32-byte base64 key");
}

TEST_F(StoreTest, ConcurrentFirstUsesShareOneIdentity) {
  // Every caller that finds no identity must end up with the one stored.
  constexpr int kCallers = 16;
  std::vector<std::optional<StaticKeypair>> got(kCallers);
  std::vector<std::string> errors(kCallers);
  // The latch releases all 16 threads together, so their first calls race to create the file.
  std::latch start(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i)
    callers.emplace_back([&, i] {
      start.arrive_and_wait();
      // Each slot ends with either a key pair or an error message, and the check below expects "no
      // error" in every one.
      errors[i] = error_of([&] { got[i] = load_or_create_identity(dir); });
    });
  for (auto& t : callers) t.join();
  // The pair on disk is the reference: every caller must have returned it, not a pair it generated
  // that lost the race.
  const auto stored = load_or_create_identity(dir);
  for (int i = 0; i < kCallers; ++i) {
    EXPECT_EQ(errors[i], "no error");
    ASSERT_TRUE(got[i]) << i;
    EXPECT_EQ(got[i]->private_key, stored.private_key) << i;
    EXPECT_EQ(got[i]->public_key, stored.public_key) << i;
  }
}

// ---------------------------------------------------------------------------
// Files that are not what they should be

TEST_F(StoreTest, OnlyRegularFilesOfSaneSizeAreRead) {
  fs::create_directories(dir);
  const auto identity = dir / "identity.json";
  const auto peers_file = dir / "peers.json";

  // A symbolic link to a regular file is fine.
  put(root / "elsewhere.json", peers_to_json({peer("a")}));
  // The peers file is a link to a regular file elsewhere; it is followed and read normally.
  fs::create_symlink(root / "elsewhere.json", peers_file);
  EXPECT_EQ(load_peers(dir), std::vector<Peer>{peer("a")});
  fs::remove(peers_file);

  // A device behind a link, or a FIFO with no writer: refused at once,
  // neither read for ever nor waited on.
  fs::create_symlink("/dev/zero", identity);
  EXPECT_EQ(error_of([&] { load_or_create_identity(dir); }), "read " + identity.string() + ": not a regular file");
  fs::remove(identity);
  // A FIFO with no writer could block an open for reading; the test expects an immediate refusal
  // instead.
  ASSERT_EQ(::mkfifo(peers_file.c_str(), 0600), 0);
  EXPECT_EQ(error_of([&] { load_peers(dir); }), "read " + peers_file.string() + ": not a regular file");
  // upsert fails the same way because it reads the list before writing.
  EXPECT_EQ(error_of([&] { upsert_peer(dir, peer("b")); }), "read " + peers_file.string() + ": not a regular file");
  fs::remove(peers_file);

  // Far larger than any real store: refused without reading it.
  {
    // Seeking to kMaxStoreFileSize and writing one byte makes a file one byte over the limit,
    // without writing the bytes before it.
    std::ofstream big(peers_file, std::ios::binary);
    big.seekp(kMaxStoreFileSize);
    big.put(' ');
  }
  EXPECT_EQ(error_of([&] { load_peers(dir); }), "read " + peers_file.string() + ": larger than 16 MiB");
  // At exactly kMaxStoreFileSize bytes the size check passes, so the limit is inclusive. The
  // content is then all zero bytes, which fails at the parse step instead.
  fs::resize_file(peers_file, kMaxStoreFileSize);
  EXPECT_THAT(error_of([&] { load_peers(dir); }), StartsWith("parse " + peers_file.string() + ": "));
}

// ---------------------------------------------------------------------------
// Atomic writes

TEST_F(StoreTest, StrayTemporaryFileIsTruncatedReusedAndMadePrivate) {
  const auto target = dir / "peers.json";
  // A leftover temporary file with 1000 bytes and mode 0604.
  put(dir / "peers.json.tmp", std::string(1000, 'x'));
  fs::permissions(dir / "peers.json.tmp", fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  // After the write, the target holds only "[]", so the 1000 old bytes were truncated. The mode
  // ends as 0600 and the rename leaves no temporary file.
  write_atomic(target, "[]");
  EXPECT_EQ(slurp(target), "[]");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_FALSE(fs::exists(dir / "peers.json.tmp"));
}

TEST_F(StoreTest, FailedWritesNameWhatFailedAndKeepTheTarget) {
  // Paths with no file-name part are refused with "bad path" before anything is touched.
  EXPECT_EQ(error_of([&] { write_atomic("/", "x"); }), "bad path");
  EXPECT_EQ(error_of([&] { write_atomic("", "x"); }), "bad path");

  // The directory cannot be created: a file stands in its way.
  put(root / "file", "f");
  // The error names the directory it could not create, root/file/sub, with the system's reason.
  EXPECT_EQ(error_of([&] { write_atomic(root / "file" / "sub" / "peers.json", "x"); }),
            "create " + (root / "file" / "sub").string() + ": Not a directory");

  // The temporary file cannot be created.
  fs::create_directories(dir / "peers.json.tmp");
  // Here a directory already holds the temporary file's name.
  EXPECT_EQ(error_of([&] { write_atomic(dir / "peers.json", "x"); }),
            "write " + (dir / "peers.json.tmp").string() + ": Is a directory");

  // The rename fails (the target is a non-empty directory); the temporary
  // file stays. A name without extension gets ".json.tmp".
  put(dir / "state" / "inner", "i");
  // Renaming a file over a non-empty directory fails. The error starts with the target, and the
  // directory keeps its contents.
  EXPECT_THAT(error_of([&] { write_atomic(dir / "state", "new"); }),
              StartsWith("rename to " + (dir / "state").string() + ": "));
  EXPECT_EQ(slurp(dir / "state.json.tmp"), "new");
  EXPECT_EQ(slurp(dir / "state" / "inner"), "i");
}

}  // namespace
