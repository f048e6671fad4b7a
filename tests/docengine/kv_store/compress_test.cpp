/*
 * Tests compress_block, which appends a payload to a buffer either raw or as an LZ4 frame, and
 * decompress_block, which turns it back or returns an error. The reader is given the largest size
 * the result may have and must not go beyond it. Written frames are checked down to their header
 * and end bytes, and the reader is fed cut, altered, oversized and differently configured frames.
 */
#include "docengine/kv_store/compress.h"

#include <gtest/gtest.h>
#include <lz4frame.h>

#include <random>

#include "platform/crypto/hash.h"

namespace velkor::docengine {
namespace {

// Runs of seven equal bytes going through 0 to 12, so the data repeats after 7 * 13 = 91 bytes and
// compresses well.
Bytes pattern(std::size_t n) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((i / 7) % 13);
  return out;
}

Bytes lz4(ByteView payload) {
  Bytes out;
  compress_block(out, payload, CompressionType::LZ4);
  return out;
}

TEST(Compress, FrameDescriptorPerBlockSizeClass) {
  // The second number is the header byte that names the block size class. The 1 MiB class is
  // skipped: 262,145 bytes would fit it but go straight to 4 MiB.
  const std::pair<std::size_t, std::uint8_t> cases[] = {
      {1, 0x40},          {65'536, 0x40},  // 64 KiB blocks
      {65'537, 0x50},     {262'144, 0x50},  // 256 KiB blocks
      {262'145, 0x70},    {300'000, 0x70},  // 4 MiB blocks
  };
  for (const auto& [len, bd] : cases) {
    SCOPED_TRACE(len);
    const Bytes frame = lz4(pattern(len));
    // Without content size and dictionary id a header has 7 bytes: four of magic, two of
    // descriptor and its checksum. The guard keeps the indexing below in range.
    ASSERT_GE(frame.size(), 7u);
    EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 4), (Bytes{0x04, 0x22, 0x4D, 0x18}));
    // Version 1, independent blocks, no block checksum, no content size,
    // no content checksum, no dictionary id.
    EXPECT_EQ(frame[4], 0x60);
    EXPECT_EQ(frame[5], bd);
    // In the LZ4 frame format this checksum is the second byte of xxhash32 with seed 0 over the
    // descriptor, here the two bytes at 4 and 5.
    const std::uint8_t hc = static_cast<std::uint8_t>(platform::crypto::xxhash32(ByteView(frame).subspan(4, 2), 0) >> 8);
    EXPECT_EQ(frame[6], hc);
    // Ends with the end mark, no content checksum.
    EXPECT_EQ(Bytes(frame.end() - 4, frame.end()), (Bytes{0, 0, 0, 0}));

    // A limit of exactly the payload length has to be enough.
    const auto back = decompress_block(frame, CompressionType::LZ4, len);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(Bytes(back->bytes().begin(), back->bytes().end()), pattern(len));
  }
}

TEST(Compress, NoneCopies) {
  // The byte already in the buffer tells appending from overwriting.
  Bytes out{9};
  compress_block(out, Bytes{1, 2, 3}, CompressionType::None);
  EXPECT_EQ(out, (Bytes{9, 1, 2, 3}));
  const auto back = decompress_block(Bytes{1, 2, 3}, CompressionType::None, 3);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(Bytes(back->bytes().begin(), back->bytes().end()), (Bytes{1, 2, 3}));
}

// Frames within the measuring scratch and past it (the payload is decoded
// twice then), each in a buffer of exactly its size.
TEST(Compress, RoundTripsIntoABufferOfExactlyThePayload) {
  std::mt19937 rng(7);
  for (std::size_t len : {0u, 1u, 17u, 5000u, 65'536u, 65'537u, 70'000u, 300'000u}) {
    Bytes payload(len);
    // Only four byte values occur, so the data is random and can still be compressed.
    for (auto& b : payload) b = static_cast<std::uint8_t>(rng() % 4);
    const auto out = decompress_block(lz4(payload), CompressionType::LZ4, len);
    ASSERT_TRUE(out.has_value()) << len;
    EXPECT_EQ(Bytes(out->bytes().begin(), out->bytes().end()), payload) << len;
  }
}

TEST(Compress, MalformedFramesFailCleanlyAndAppendNothing) {
  const Bytes good = lz4(pattern(3000));
  std::vector<std::pair<Bytes, std::string>> cases;
  cases.push_back({{}, "Incomplete LZ4 frame"});
  cases.push_back({Bytes(good.begin(), good.end() - 1), "Incomplete LZ4 frame"});
  // Only the header is left. It is complete and valid, so the missing data has to be reported as
  // incomplete and not as a bad header.
  cases.push_back({Bytes(good.begin(), good.begin() + 7), "Incomplete LZ4 frame"});
  Bytes trailing = good;
  trailing.push_back(0);
  cases.push_back({trailing, "Unexpected bytes after LZ4 frame"});
  Bytes bad_magic = good;
  bad_magic[0] ^= 1;
  cases.push_back({bad_magic, "ERROR_frameType_unknown"});
  Bytes bad_hc = good;
  // Byte 6 is the header checksum. The magic stays intact, so the reader gets past the frame type
  // before it fails.
  bad_hc[6] ^= 1;
  cases.push_back({bad_hc, "ERROR_headerChecksum_invalid"});
  for (const auto& [input, text] : cases) {
    SCOPED_TRACE(text);
    // The limit is far above the 3000 bytes of the payload, so it cannot be the cause of an error
    // here.
    auto r = decompress_block(input, CompressionType::LZ4, 1'000'000);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "Decode error: (" + text + ")");
  }
}

TEST(Compress, ExpansionIsCapped) {
  // 1 MiB of zeros squeezes into a few KiB; the limit stops the decoder at
  // the cap instead of allocating what the frame would expand to.
  const Bytes zeros(1 << 20, 0);
  const Bytes frame = lz4(zeros);
  ASSERT_LT(frame.size(), 10'000u);
  auto r = decompress_block(frame, CompressionType::LZ4, 100'000);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "Decode error: (Decompressed size exceeds limit)");
  // The same frame passes with its full size as the limit, so it was the cap that stopped it
  // before.
  EXPECT_TRUE(decompress_block(frame, CompressionType::LZ4, zeros.size()).has_value());
  // The bound is worked out from the compressed length alone and must not be lower than what a
  // real frame yields.
  EXPECT_GE(lz4_expansion_bound(frame.size()), zeros.size());
  // The cap holds for raw data too: 5 bytes against a limit of 4.
  EXPECT_FALSE(decompress_block(Bytes(5, 0), CompressionType::None, 4).has_value());
}

TEST(Compress, DecoderFollowsTheFrameDescriptor) {
  // Frames with other options than ours (linked blocks, content size and
  // checksums) are read by their own descriptor.
  const Bytes payload = pattern(100'000);
  LZ4F_preferences_t prefs{};
  prefs.frameInfo.blockSizeID = LZ4F_max64KB;
  prefs.frameInfo.blockMode = LZ4F_blockLinked;
  prefs.frameInfo.contentChecksumFlag = LZ4F_contentChecksumEnabled;
  prefs.frameInfo.blockChecksumFlag = LZ4F_blockChecksumEnabled;
  prefs.frameInfo.contentSize = payload.size();
  // LZ4F_compressFrame needs room for the worst case under the same preferences. The frame is then
  // cut to the length it reports, since leftover bytes would count as trailing data.
  Bytes frame(LZ4F_compressFrameBound(payload.size(), &prefs));
  const std::size_t n = LZ4F_compressFrame(frame.data(), frame.size(), payload.data(), payload.size(), &prefs);
  ASSERT_FALSE(LZ4F_isError(n));
  frame.resize(n);
  const auto out = decompress_block(frame, CompressionType::LZ4, payload.size());
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(Bytes(out->bytes().begin(), out->bytes().end()), payload);

  // These bytes are read after all the data has been decoded, so the error still has to win over a
  // finished payload.
  frame[frame.size() - 1] ^= 1;  // the content checksum
  auto r = decompress_block(frame, CompressionType::LZ4, payload.size());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "Decode error: (ERROR_contentChecksum_invalid)");
}

TEST(Compress, TypeBytes) {
  EXPECT_EQ(compression_type_from_byte(0), CompressionType::None);
  EXPECT_EQ(compression_type_from_byte(1), CompressionType::LZ4);
  EXPECT_EQ(compression_type_from_byte(2), std::nullopt);
  EXPECT_STREQ(compression_type_name(CompressionType::LZ4), "LZ4");
  EXPECT_STREQ(compression_type_name(CompressionType::None), "None");
}

}  // namespace
}  // namespace velkor::docengine
