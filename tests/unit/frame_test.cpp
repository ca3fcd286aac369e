/*
 * Checks the frame wire format: a kind byte, a big-endian 32-bit stream id and a flags byte, then
 * the payload. decode_frame is expected to return a payload that views and shares the input
 * buffer, and to reject malformed input. data_frames is expected to split a message lazily into
 * Data frames of at most MAX_CHUNK bytes, with LAST_CHUNK set only on the final one.
 */
#include "frame.hpp"

#include "error.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

namespace qor {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(const SharedBytes& b) { return Bytes(b.begin(), b.end()); }

Bytes pattern(std::size_t n) {
  Bytes b(n);
  // The i / 251 term shifts values so that bytes 256 apart differ. For example, i = 0 gives 0 and
  // i = 256 gives (1792 + 1) mod 256 = 1, so a misplaced chunk shows up.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return b;
}

// Returns the error chain, or "no error" when decoding succeeds.
std::string decode_error(const Bytes& plaintext) {
  try {
    decode_frame(SharedBytes::copy_of(plaintext));
  } catch (const Error& e) {
    return e.chain();
  }
  return "no error";
}

TEST(Frame, EncodesHeaderBigEndianAndRoundTrips) {
  const Bytes payload{'a', 'b', 'c'};
  EncodedFrame f = encode_frame(FrameKind::Data, 0x01020304, LAST_CHUNK, payload);
  // Kind Data encodes as 2, the id as bytes 1, 2, 3, 4, and LAST_CHUNK as flags 1, followed by the
  // payload.
  EXPECT_EQ(bytes_of(f.joined()), (Bytes{2, 1, 2, 3, 4, 1, 'a', 'b', 'c'}));

  Frame d = decode_frame(f);
  EXPECT_EQ(d.kind, FrameKind::Data);
  EXPECT_EQ(d.stream_id, 0x01020304u);
  EXPECT_EQ(d.flags, LAST_CHUNK);
  EXPECT_EQ(bytes_of(d.payload), payload);
}

TEST(Frame, DecodedPayloadViewsTheBufferAndKeepsItAlive) {
  Bytes wire{4, 0, 0, 0, 0, 0, '{', '}'};
  Frame d = [&] {
    SharedBytes buf = SharedBytes::copy_of(wire);
    Frame f = decode_frame(buf);
    // The payload starts right after the 6-byte header.
    EXPECT_EQ(f.payload.data(), buf.data() + 6);  // no copy
    return f;
  }();
  EXPECT_EQ(d.kind, FrameKind::Hello);
  // Once buf is gone, the payload holds the only reference to the buffer.
  EXPECT_EQ(d.payload.use_count(), 1);
  EXPECT_EQ(std::string(d.payload.begin(), d.payload.end()), "{}");
}

TEST(Frame, SixBytePlaintextIsAnEmptyFrame) {
  // Six bytes is exactly a header, with kind 3 (Close).
  Frame d = decode_frame(SharedBytes::copy_of(Bytes{3, 0xff, 0xff, 0xff, 0xfe, 0}));
  EXPECT_EQ(d.kind, FrameKind::Close);
  EXPECT_EQ(d.stream_id, 0xfffffffeu);
  EXPECT_TRUE(d.payload.empty());
}

TEST(Frame, OtherFlagBitsDoNotMarkLastChunk) {
  Frame d = decode_frame(encode_frame(FrameKind::Data, 7, 0xfe));
  EXPECT_EQ(d.flags, 0xfe);
  // last_chunk reads only the LAST_CHUNK bit: 0xfe has it clear and 0xff has it set.
  EXPECT_FALSE(d.last_chunk());
  EXPECT_TRUE(decode_frame(encode_frame(FrameKind::Data, 7, 0xff)).last_chunk());
}

TEST(Frame, DecoderErrors) {
  // Both inputs here are shorter than the 6-byte header.
  EXPECT_EQ(decode_error({}), "frame too short");
  EXPECT_EQ(decode_error({2, 0, 0, 0, 1}), "frame too short");
  // The loop visits 0, then 5 through 255, skipping the valid kinds 1 to 4.
  for (int kind = 0; kind < 256; kind = kind == 0 ? 5 : kind + 1) {
    EXPECT_EQ(decode_error({static_cast<std::uint8_t>(kind), 0, 0, 0, 1, 0}),
              "unknown frame kind " + std::to_string(kind));
  }
  // Kind is checked before anything else once the header is complete.
  for (int kind : {1, 2, 3, 4}) EXPECT_EQ(decode_error({static_cast<std::uint8_t>(kind), 0, 0, 0, 1, 0}), "no error");
}

struct ChunkCase {
  std::size_t message_len;
  std::vector<std::size_t> chunk_lens;
};

class DataFramesTest : public ::testing::TestWithParam<ChunkCase> {};

TEST_P(DataFramesTest, ChunksAtMaxChunkAndFlagsOnlyTheLast) {
  const ChunkCase& c = GetParam();
  const Bytes message = pattern(c.message_len);
  Bytes joined;
  std::vector<std::size_t> lens;
  auto frames = data_frames(0x01020304, message);
  EXPECT_EQ(frames.count(), c.chunk_lens.size());
  for (const EncodedFrame& f : frames) {
    Frame d = decode_frame(f);
    EXPECT_EQ(d.kind, FrameKind::Data);
    EXPECT_EQ(d.stream_id, 0x01020304u);
    // lens.size() counts the frames already seen, so only the final frame should carry LAST_CHUNK.
    EXPECT_EQ(d.flags, lens.size() + 1 == c.chunk_lens.size() ? LAST_CHUNK : 0);
    lens.push_back(d.payload.size());
    joined.insert(joined.end(), d.payload.begin(), d.payload.end());
  }
  EXPECT_EQ(lens, c.chunk_lens);
  EXPECT_EQ(joined, message);
}

// An empty message still yields one empty frame. One byte past MAX_CHUNK spills into a second,
// one-byte frame.
INSTANTIATE_TEST_SUITE_P(Boundaries, DataFramesTest,
                         ::testing::Values(ChunkCase{0, {0}}, ChunkCase{1, {1}},
                                           ChunkCase{MAX_CHUNK, {MAX_CHUNK}},
                                           ChunkCase{MAX_CHUNK + 1, {MAX_CHUNK, 1}},
                                           ChunkCase{2 * MAX_CHUNK, {MAX_CHUNK, MAX_CHUNK}},
                                           ChunkCase{2 * MAX_CHUNK + 5, {MAX_CHUNK, MAX_CHUNK, 5}}));

TEST(DataFrames, EmptyMessageIsOneSixByteFrame) {
  auto frames = data_frames(0x01020304, Bytes{});
  auto f = frames.next();
  ASSERT_TRUE(f);
  EXPECT_EQ(bytes_of(f->joined()), (Bytes{2, 1, 2, 3, 4, 1}));
  EXPECT_FALSE(frames.next());
}

TEST(DataFrames, FramesAreMadeOnDemand) {
  Bytes message = pattern(3 * MAX_CHUNK);
  auto frames = data_frames(9, message);
  auto first = frames.next();
  // A later chunk is read from the borrowed message only when asked for.
  message[2 * MAX_CHUNK] = 0xAA;
  frames.next();
  auto third = frames.next();
  ASSERT_TRUE(first && third);
  EXPECT_EQ(third->joined()[6], 0xAA);
  // A 3 * MAX_CHUNK message yields exactly three frames.
  EXPECT_FALSE(frames.next());
}

}  // namespace
}  // namespace qor
