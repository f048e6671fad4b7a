/*
 * Pins down the binary form of a file chunk, byte by byte, for both writer and reader. Expected
 * records are built by hand with ByteWriter, so an error shared by writer and reader cannot hide
 * behind a clean round trip. The reader takes the fields in a fixed order and stops at the first
 * problem: input that ends early, a length over its bound, or text that is not UTF-8. The
 * remaining tests probe those bounds, every shortened record and a range of damaged bytes.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "file_transfer/file_chunk.h"
#include "platform/text/utf8_fault.h"
#include "fixtures.h"
#include "platform/codec/byte_io.h"

namespace velkor::file_transfer {
namespace {

using platform::codec::ByteWriter;
using testing::bytes_of;

// The checksum "cs" is no real digest, and the data is shorter than file_size. The codec carries
// such values without judging them.
FileChunk sample() {
  return FileChunk{.file_id = "f-1",
                   .file_name = "a.txt",
                   .file_size = 5,
                   .total_chunks = 3,
                   .chunk_index = 2,
                   .chunk_data = bytes_of("xy"),
                   .file_checksum = "cs"};
}

// Meant for shortening: a size above the current one would pad with zeros instead.
Bytes cut(Bytes bytes, std::size_t size) {
  bytes.resize(size);
  return bytes;
}

// The sample's fields up to and including file_size, written by hand.
ByteWriter head() {
  ByteWriter w;
  w.u32_le(3).text("f-1").u32_le(5).text("a.txt").u64_le(5);
  return w;
}

TEST(FileChunkBinary, WritesTheDocumentedLayout) {
  const Bytes expected = head().u32_le(3).u32_le(2).u32_le(2).text("xy").u32_le(2).text("cs").take();
  const Bytes written = write_binary_file_chunk(sample());
  EXPECT_EQ(written, expected);
  // The 32 fixed bytes are four 4-byte lengths, the 8-byte file_size, and 4 bytes each for
  // total_chunks and chunk_index. The contents add 3 + 5 + 2 + 2, making 44.
  EXPECT_EQ(written.size(), 32u + 3 + 5 + 2 + 2);
  // Equal capacity and size mean that the writer holds no spare memory beyond the record.
  EXPECT_EQ(written.capacity(), written.size());
  EXPECT_EQ(read_binary_file_chunk(written).value(), sample());
}

TEST(FileChunkBinary, ThirtyTwoZeroBytesDecodeToAnEmptyRecord) {
  // This is the smallest record there is: all four lengths are zero, so nothing but the fixed part
  // remains.
  const Bytes zeros(32, 0);
  auto chunk = read_binary_file_chunk(zeros);
  ASSERT_TRUE(chunk.has_value()) << chunk.error().display();
  EXPECT_EQ(*chunk, FileChunk{});
  EXPECT_EQ(write_binary_file_chunk(FileChunk{}), zeros);
}

TEST(FileChunkBinary, BytesAfterTheChecksumAreIgnored) {
  Bytes record = write_binary_file_chunk(sample());
  // The reader stops after the checksum and does not demand that the input end there, so a caller
  // cannot use it to detect trailing data.
  record.insert(record.end(), {0xFF, 0x00, 0x13});
  EXPECT_EQ(read_binary_file_chunk(record).value(), sample());
}

TEST(FileChunkBinary, TextsAtTheirBoundDecode) {
  const std::string id(4096, 'i');
  // 4096 is the last accepted length for each of the three texts; the failure table uses 4097 for
  // the other side of the bound.
  const std::string checksum(4096, 'c');
  FileChunk c = sample();
  c.file_id = id;
  c.file_name = std::string(4096, 'n');
  c.file_checksum = checksum;
  EXPECT_EQ(read_binary_file_chunk(write_binary_file_chunk(c)).value(), c);
}

// One malformed input with the error kind and the exact message expected; the name only labels a
// failing case in the test output.
struct DecodeCase {
  const char* name;
  Bytes input;
  FileChunkDecodeError::Kind kind;
  std::string text;
};

// The cases follow the reader's field order, and each input is valid up to the step under test, so
// an earlier check cannot fail in its place. For example, the cut inside file_size keeps 4 + 3 + 4
// + 5 + 7 = 23 of the 24 head bytes, one short of the full number. The data bound is 128 MiB, or
// 134217728 bytes, and its case declares one more.
std::vector<DecodeCase> decode_cases() {
  using Kind = FileChunkDecodeError::Kind;
  const std::string id4097(4097, 'i');
  return {
      {"empty", {}, Kind::UnexpectedEnd, "unexpected end of data reading u32"},
      {"three bytes", {1, 0, 0}, Kind::UnexpectedEnd, "unexpected end of data reading u32"},
      // The bound is checked before the 4097 bytes that do follow are looked at.
      {"id too long", ByteWriter().u32_le(4097).text(id4097).take(), Kind::TooLarge,
       "file_id_len 4097 exceeds maximum 4096"},
      {"id cut", ByteWriter().u32_le(5).text("ab").take(), Kind::UnexpectedEnd, "unexpected end of data reading bytes"},
      {"id not utf-8", ByteWriter().u32_le(2).u8('a').u8(0xFF).take(), Kind::InvalidUtf8,
       "invalid file_id UTF-8: invalid utf-8 sequence of 1 bytes from index 1"},
      {"no name length", ByteWriter().u32_le(1).text("f").u16_le(0).take(), Kind::UnexpectedEnd,
       "unexpected end of data reading u32"},
      {"name too long", ByteWriter().u32_le(0).u32_le(4097).take(), Kind::TooLarge,
       "file_name_len 4097 exceeds maximum 4096"},
      {"name cut", ByteWriter().u32_le(0).u32_le(3).text("a").take(), Kind::UnexpectedEnd,
       "unexpected end of data reading bytes"},
      {"name ends inside a character", ByteWriter().u32_le(0).u32_le(4).text("ab").u8(0xE2).u8(0x82).take(),
       Kind::InvalidUtf8, "invalid file_name UTF-8: incomplete utf-8 byte sequence from index 2"},
      {"cut inside file_size", cut(head().take(), 4 + 3 + 4 + 5 + 7),
       Kind::UnexpectedEnd, "unexpected end of data reading u64"},
      {"cut inside total_chunks", head().u16_le(3).take(), Kind::UnexpectedEnd, "unexpected end of data reading u32"},
      {"cut inside chunk_index", head().u32_le(3).u8(2).take(), Kind::UnexpectedEnd,
       "unexpected end of data reading u32"},
      {"cut inside the data length", head().u32_le(3).u32_le(2).u8(2).take(), Kind::UnexpectedEnd,
       "unexpected end of data reading u32"},
      {"data too long", head().u32_le(3).u32_le(2).u32_le(134217729).take(), Kind::TooLarge,
       "chunk_data_len 134217729 exceeds maximum 134217728"},
      {"cut inside data", head().u32_le(3).u32_le(2).u32_le(2).text("x").take(), Kind::UnexpectedEnd,
       "unexpected end of data reading bytes"},
      {"no checksum length", head().u32_le(3).u32_le(2).u32_le(2).text("xy").take(), Kind::UnexpectedEnd,
       "unexpected end of data reading u32"},
      {"checksum too long", head().u32_le(3).u32_le(2).u32_le(0).u32_le(4097).take(), Kind::TooLarge,
       "checksum_len 4097 exceeds maximum 4096"},
      {"checksum cut", head().u32_le(3).u32_le(2).u32_le(0).u32_le(64).text("ab").take(), Kind::UnexpectedEnd,
       "unexpected end of data reading bytes"},
      // A UTF-16 surrogate written as UTF-8: the second byte is already out of range.
      {"checksum not utf-8", head().u32_le(3).u32_le(2).u32_le(0).u32_le(3).u8(0xED).u8(0xA0).u8(0x80).take(),
       Kind::InvalidUtf8, "invalid checksum UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
  };
}

TEST(FileChunkBinary, DecoderFailuresNameTheStepThatFailed) {
  for (const DecodeCase& c : decode_cases()) {
    SCOPED_TRACE(c.name);
    auto result = read_binary_file_chunk(c.input);
    // The assertion must come first, because error() may be read only when the result holds no
    // value.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, c.kind);
    EXPECT_EQ(result.error().display(), c.text);
  }
}

TEST(FileChunkBinary, InvalidUtf8CarriesTheRejectedBytes) {
  // 0xC0 can never begin a valid UTF-8 sequence, so the fault is 1 byte long at index 0. The error
  // still carries both bytes of the name, not just the faulty one.
  const Bytes input = ByteWriter().u32_le(0).u32_le(2).u8(0xC0).u8(0x80).take();
  auto result = read_binary_file_chunk(input);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().subject, "file_name");
  EXPECT_EQ(result.error().rejected, (Bytes{0xC0, 0x80}));
  EXPECT_EQ(result.error().fault, (platform::text::Utf8Fault{0, 1}));
}

// The bound holds even when the declared bytes are really there; the view
// is backed by untouched pages, so the test costs no memory.
TEST(FileChunkBinary, OversizedDataIsRefusedBeforeItIsRead) {
  const std::size_t header = 8 + 24;
  // The buffer is larger than the 28-byte prefix plus the 134217729 declared bytes, so the input
  // does not end early and only the bound can cause the refusal.
  testing::SparseBuffer buffer(header + 134217729 + 4);
  ASSERT_TRUE(buffer.ok());
  const Bytes prefix = ByteWriter().u32_le(0).u32_le(0).u64_le(1).u32_le(1).u32_le(0).u32_le(134217729).take();
  std::memcpy(buffer.data(), prefix.data(), prefix.size());
  auto result = read_binary_file_chunk(buffer.view());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), "chunk_data_len 134217729 exceeds maximum 134217728");
}

TEST(FileChunkBinary, EveryProperPrefixFailsAndEveryMutationReturns) {
  const Bytes record = write_binary_file_chunk(sample());
  // Lengths 0 to 43 of the 44-byte record are tried. Any length field that survives whole is still
  // correct, so the only possible failure is running out of input.
  for (std::size_t n = 0; n < record.size(); ++n) {
    // A view of the first n bytes is passed without copying, so the reader has to respect the
    // view's size even though the rest of the record lies right behind it.
    auto result = read_binary_file_chunk(ByteView(record).first(n));
    ASSERT_FALSE(result.has_value()) << n;
    EXPECT_EQ(result.error().kind, FileChunkDecodeError::Kind::UnexpectedEnd) << n;
  }
  // Any single byte replaced: the reader either decodes or reports, never more.
  for (std::size_t i = 0; i < record.size(); ++i) {
    // Four values at each of 44 positions make 176 damaged records, which hit lengths, numbers and
    // text alike.
    for (std::uint8_t v : {0x00, 0x7F, 0x80, 0xFF}) {
      Bytes mutated = record;
      mutated[i] = v;
      auto result = read_binary_file_chunk(mutated);
      if (result) {
        // Some damage still decodes, so the decoded records are compared and not the bytes. If the
        // checksum length drops from 2 to 0, for example, the last two bytes become ignored
        // trailing data, and writing the result again gives 42 bytes instead of 44.
        EXPECT_EQ(read_binary_file_chunk(write_binary_file_chunk(*result)).value(), *result);
      }
    }
  }
}

}  // namespace
}  // namespace velkor::file_transfer
