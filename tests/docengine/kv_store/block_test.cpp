/*
 * Pins the byte form of a Block on its way from BlockBuilder through encode_table_block to
 * decode_table_block. Entries are added in key order, the builder is moved into a Block, and
 * encoding writes the payload, raw or as an LZ4 frame, followed by a 4-byte checksum. The decoder
 * has to be given the first key, the large flag and the compression type, because the stored bytes
 * do not name them. Many expected bytes are put together by hand, so a changed layout fails even
 * when encoder and decoder still agree with each other.
 */
#include "docengine/kv_store/block.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "docengine/kv_store/shared_bytes.h"
#include "platform/crypto/hash.h"

namespace velkor::docengine {
namespace {

Bytes b(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The hash is taken before the first push_back, so it covers the payload and not its own bytes. It
// is stored low byte first.
Bytes with_checksum(Bytes payload) {
  const std::uint32_t h = platform::crypto::xxhash32(payload, kTableChecksumSeed);
  for (int i = 0; i < 4; ++i) payload.push_back(static_cast<std::uint8_t>(h >> (8 * i)));
  return payload;
}

// The type really used can differ from the one asked for, since LZ4 may fall back to None. Callers
// that decode the result or check the fallback read it through `used`.
Bytes encode(const Block& block, CompressionType type, CompressionType* used = nullptr) {
  Bytes out;
  CompressionType u = encode_table_block(block, out, type);
  if (used != nullptr) *used = u;
  return out;
}

std::string text_of(const BytesSlice& s) { return std::string(s.as_text()); }

TEST(BlockBuilder, OneEntryNormalBlockPayload) {
  BlockBuilder builder(4096);
  ASSERT_TRUE(builder.add(as_bytes("key"), as_bytes("val")));
  // Three value bytes, one 2-byte offset and a fixed 6. The first key is not counted, as it is not
  // part of the payload.
  EXPECT_EQ(builder.estimated_size(), 3u + 2 + 6);
  Block block = std::move(builder).build();
  EXPECT_FALSE(block.is_large());
  EXPECT_EQ(block.len(), 1u);
  EXPECT_EQ(text_of(block.last_key()), "key");
  CompressionType used{};
  // Value, one offset 0, count 1, then the checksum of those bytes.
  EXPECT_EQ(encode(block, CompressionType::None, &used), with_checksum(Bytes{'v', 'a', 'l', 0, 0, 1, 0}));
  EXPECT_EQ(used, CompressionType::None);
}

// An entry after the first is stored as a one-byte prefix length p, a 2-byte suffix length with
// the low byte first, the suffix and the value. Here p counts the leading bytes taken from the
// block's first key.
TEST(BlockBuilder, PrefixAgainstFirstKey) {
  struct Case {
    std::string first;
    std::string next;
    std::uint8_t p;
    std::string suffix;
  };
  const std::string k300(300, 'x');
  // When the whole first key is a prefix of the next one, p is 0 and the key is written in full,
  // as in the first and last rows. As p is a single byte it stops at 255: the two 301-byte keys
  // share 300 bytes, so 45 of them stay in the suffix in front of the "b".
  const Case cases[] = {
      {"abc", "abcd", 0, "abcd"},  // the first key is a prefix of the next
      {"abc", "abd", 2, "d"},
      {"abc", "b", 0, "b"},
      {k300 + "a", k300 + "b", 255, std::string(45, 'x') + "b"},
      {std::string(255, 'x'), std::string(255, 'x') + "y", 0, std::string(255, 'x') + "y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.next);
    BlockBuilder builder(1 << 20);
    ASSERT_TRUE(builder.add(as_bytes(c.first), as_bytes("1")));
    ASSERT_TRUE(builder.add(as_bytes(c.next), as_bytes("2")));
    Block block = std::move(builder).build();
    Bytes area = b("1");
    area.push_back(c.p);
    // The suffix of 256 bytes in the last row gives 0 and then 1 here, which a one-byte length
    // could not express.
    area.push_back(static_cast<std::uint8_t>(c.suffix.size()));
    area.push_back(static_cast<std::uint8_t>(c.suffix.size() >> 8));
    area.insert(area.end(), c.suffix.begin(), c.suffix.end());
    area.push_back('2');
    // For a normal block data() is the entry area alone, without the offsets and the count that
    // encoding adds.
    EXPECT_EQ(Bytes(block.data().bytes().begin(), block.data().bytes().end()), area);
    EXPECT_EQ(text_of(block.last_key()), c.next);
    // key_at has to put the key together again from p bytes of the first key and the suffix.
    EXPECT_EQ(text_of(block.key_at(1)), c.next);
  }
}

TEST(BlockBuilder, LargeBlocksAndSizeLimits) {
  struct Case {
    std::size_t block_size;
    std::size_t value_len;
    bool large;
  };
  // The value length alone is compared with block_size: 4096 bytes stay normal even though the
  // estimate is then 4096 + 2 + 6 = 4104.
  const Case cases[] = {
      {4096, 4097, true},       // above block_size
      {4096, 4096, false},      // exactly block_size still fits a normal block
      {1 << 20, 65'536, true},  // above what an entry area holds
      {1 << 20, 65'535, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value_len);
    BlockBuilder builder(c.block_size);
    const Bytes value(c.value_len, 7);
    // The first entry is accepted whatever the length of its value; being too long changes the
    // kind of block instead of failing the add.
    ASSERT_TRUE(builder.add(as_bytes("k"), value));
    EXPECT_FALSE(builder.is_empty());
    // Nothing joins a large block; a full normal one refuses too.
    EXPECT_FALSE(builder.add(as_bytes("l"), as_bytes("v")));
    Block block = std::move(builder).build();
    EXPECT_EQ(block.is_large(), c.large);
    if (c.large) {
      EXPECT_EQ(encode(block, CompressionType::None), with_checksum(value));  // the value alone
      EXPECT_EQ(text_of(block.last_key()), "k");
    }
  }

  // The estimate counts the entries already there: 6 + 2 per offset + data.
  BlockBuilder builder(30);
  EXPECT_TRUE(builder.is_empty());
  EXPECT_FALSE(builder.add({}, as_bytes("v")));  // empty key refused
  ASSERT_TRUE(builder.add(as_bytes("a"), Bytes(10, 1)));  // estimate 18
  EXPECT_FALSE(builder.add(as_bytes("b"), Bytes(10, 1)));  // 18 + 3 + 1 + 10 > 30
  // A refused add leaves the builder as it was, so the same key can be tried again with a shorter
  // value. The check leaves out the new entry's own 2-byte offset, which is why 30 is accepted and
  // the estimate then reads 32.
  ASSERT_TRUE(builder.add(as_bytes("b"), Bytes(8, 1)));   // 18 + 3 + 1 + 8 = 30
  EXPECT_EQ(builder.estimated_size(), 32u);
  // At 32 the estimate is already above the block size of 30, so even an empty value does not fit.
  EXPECT_FALSE(builder.add(as_bytes("c"), {}));
}

TEST(BlockEncoding, Lz4FallsBackToRawWhenItDoesNotHelp) {
  BlockBuilder builder(4096);
  // The payload is 7 bytes long, while the header and end mark of an LZ4 frame alone take 11, so
  // compression cannot win.
  ASSERT_TRUE(builder.add(as_bytes("k"), Bytes{0x13, 0x57, 0x9b}));
  const Block block = std::move(builder).build();
  CompressionType used{};
  const Bytes stored = encode(block, CompressionType::LZ4, &used);
  EXPECT_EQ(used, CompressionType::None);
  EXPECT_EQ(stored, with_checksum(Bytes{0x13, 0x57, 0x9b, 0, 0, 1, 0}));

  BlockBuilder big(4096);
  // Starting at 1000 keeps the numbers at four digits, so that text order equals number order and
  // the keys arrive ascending.
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(big.add(as_bytes("key" + std::to_string(1000 + i)), Bytes(20, 'z')));
  }
  const Block compressible = std::move(big).build();
  const Bytes lz = encode(compressible, CompressionType::LZ4, &used);
  EXPECT_EQ(used, CompressionType::LZ4);
  // The stored form includes the checksum and is still smaller than the entry area alone.
  EXPECT_LT(lz.size(), compressible.data().len());
  EXPECT_EQ(Bytes(lz.begin(), lz.begin() + 4), (Bytes{0x04, 0x22, 0x4D, 0x18}));
}

TEST(BlockEncoding, RoundTripKeepsStoredBytes) {
  std::mt19937 rng(11);
  for (CompressionType type : {CompressionType::None, CompressionType::LZ4}) {
    for (bool large : {false, true}) {
      // Type and large flag are joined into one number, so a failure shows which of the four
      // rounds it came from.
      SCOPED_TRACE(static_cast<int>(type) * 2 + large);
      BlockBuilder builder(4096);
      std::vector<std::pair<std::string, Bytes>> entries;
      if (large) {
        entries.push_back({"big", Bytes(10'000, 'q')});
      } else {
        for (int i = 0; i < 50; ++i) {
          // The length can be 0, so empty values take part in the round trip too.
          Bytes v(rng() % 30, static_cast<std::uint8_t>(i));
          // The numbers run from 100 to 247, all three digits long, which keeps the keys ascending
          // as text.
          entries.push_back({"key/" + std::to_string(100 + i * 3), v});
        }
      }
      for (const auto& [k, v] : entries) ASSERT_TRUE(builder.add(as_bytes(k), v));
      const Block built = std::move(builder).build();
      CompressionType used{};
      const Bytes stored = encode(built, type, &used);
      // The decoder gets the type that was used, not the one asked for; after a fallback to None
      // it would otherwise look for an LZ4 frame in raw bytes.
      auto decoded = decode_table_block(concat_slice(stored), concat_slice(as_bytes(entries[0].first)), large, used);
      ASSERT_TRUE(decoded.has_value()) << decoded.error().display();
      ASSERT_EQ(decoded->len(), entries.size());
      for (std::size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(text_of(decoded->key_at(i)), entries[i].first);
        // value_start and value_end are positions within data(), so the value is read in place.
        const EntryLayout e = decoded->entry(i);
        const ByteView value = decoded->data().bytes().subspan(e.value_start, e.value_end - e.value_start);
        EXPECT_EQ(Bytes(value.begin(), value.end()), entries[i].second);
      }
      EXPECT_EQ(text_of(decoded->last_key()), entries.back().first);
      // Written again with the same compression: the stored bytes as they were.
      EXPECT_EQ(encode(*decoded, used), stored);
      // With the other one: re-encoded, with a fresh checksum.
      const CompressionType other = used == CompressionType::None ? CompressionType::LZ4 : CompressionType::None;
      const Bytes again = encode(*decoded, other);
      // The block built in memory gives the same bytes, so the result must not depend on whether a
      // block was built or decoded.
      EXPECT_EQ(encode(built, other), again);
      // The checksum covers everything but the last four bytes. Its low byte comes first, and that
      // is the one compared here.
      const std::uint32_t h = platform::crypto::xxhash32(ByteView(again).first(again.size() - 4), kTableChecksumSeed);
      EXPECT_EQ(again[again.size() - 4], static_cast<std::uint8_t>(h));
    }
  }
}

// A normal payload: area, offsets, count.
Bytes payload(Bytes area, std::vector<std::uint16_t> offsets, std::optional<std::uint16_t> count = std::nullopt) {
  for (auto o : offsets) {
    area.push_back(static_cast<std::uint8_t>(o));
    area.push_back(static_cast<std::uint8_t>(o >> 8));
  }
  // The count follows the offsets unless a caller passes its own, which is how a case makes the
  // two disagree.
  const std::uint16_t n = count.value_or(static_cast<std::uint16_t>(offsets.size()));
  area.push_back(static_cast<std::uint8_t>(n));
  area.push_back(static_cast<std::uint8_t>(n >> 8));
  return area;
}

TEST(BlockDecoding, InvalidPayloads) {
  // Entry 1: p = 1, s = 1, suffix "b", value "2" against first key "a".
  const Bytes entry1{1, 1, 0, 'b', '2'};
  // The area is 6 bytes long: value "1" at offset 0, then entry 1 from offset 1, whose key is "a"
  // + "b".
  Bytes two = b("1");
  two.insert(two.end(), entry1.begin(), entry1.end());
  Bytes descending = b("1");
  descending.insert(descending.end(), {0, 1, 0, '0', '2'});  // key "0" < "a"
  Bytes equal = b("1");
  equal.insert(equal.end(), {1, 0, 0, '2'});  // key "a" again
  Bytes long_prefix = b("1");
  long_prefix.insert(long_prefix.end(), {2, 1, 0, 'b', '2'});  // p above the first key length
  Bytes long_suffix = b("1");
  // Announces a suffix of 9 bytes, but only one follows.
  long_suffix.insert(long_suffix.end(), {0, 9, 0, 'b'});
  Bytes empty_key = b("1");
  empty_key.insert(empty_key.end(), {0, 0, 0, '2'});

  struct Case {
    const char* name;
    Bytes payload;
    std::string first_key = "a";
  };
  // A count of 9 would need 18 bytes of offsets in a payload of 5 bytes. In "header cut" entry 1
  // has two bytes, one short of its 3-byte header. With offsets 0, 5, 1 entry 1 would end at 1,
  // before its start at 5.
  const Case cases[] = {
      {"too short", Bytes{1}},
      {"count 0", payload(b("1"), {0}, 0)},
      {"offsets not at 0", payload(two, {1, 1})},
      {"count above the payload", payload(b("1"), {0}, 9)},
      {"area above 65535", payload(Bytes(65'536, 0), {0})},
      {"second offset past the area", payload(b("1"), {0, 7})},
      {"header cut", payload(Bytes{'1', 1, 1}, {0, 1})},
      {"offsets descending", payload(two, {0, 5, 1})},
      {"not ascending", payload(descending, {0, 1})},
      {"duplicate key", payload(equal, {0, 1})},
      {"prefix past first key", payload(long_prefix, {0, 1})},
      {"suffix past entry", payload(long_suffix, {0, 1})},
      {"empty rebuilt key", payload(empty_key, {0, 1})},
      {"empty first key", payload(b("1"), {0}), ""},
  };
  // The payloads carry a matching checksum, so the refusal has to come from the layout or the
  // first key.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode_table_block(concat_slice(with_checksum(c.payload)), concat_slice(as_bytes(c.first_key)), false,
                                CompressionType::None);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "Decode error: (Invalid bytes)");
  }
  // The good one decodes.
  auto ok = decode_table_block(concat_slice(with_checksum(payload(two, {0, 1}))), concat_slice(as_bytes("a")), false,
                               CompressionType::None);
  // Without this a decoder that refuses everything would pass the cases above.
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(text_of(ok->last_key()), "ab");

  // Fewer than 4 stored bytes, an LZ4 block that is not a frame.
  EXPECT_FALSE(decode_table_block(concat_slice(Bytes{1, 2, 3}), concat_slice(as_bytes("a")), true,
                                  CompressionType::None));
  // The checksum matches, so the error comes from reading the frame header and carries the LZ4
  // library's own error name.
  auto lz = decode_table_block(concat_slice(with_checksum(b("not a frame at all"))), concat_slice(as_bytes("a")), true,
                               CompressionType::LZ4);
  ASSERT_FALSE(lz.has_value());
  EXPECT_EQ(lz.error().display(), "Decode error: (ERROR_frameType_unknown)");
}

TEST(BlockDecoding, CompressedNormalPayloadIsCapped) {
  // A frame that expands past what a normal block can hold is refused while
  // decompressing; as a large block it is fine.
  Bytes frame;
  // One byte more than the limit, so the refusal is tested right at its edge. compress_block adds
  // no checksum, which is why the calls below wrap the frame.
  compress_block(frame, Bytes(kMaxNormalPayload + 1, 0), CompressionType::LZ4);
  auto r = decode_table_block(concat_slice(with_checksum(frame)), concat_slice(as_bytes("a")), false,
                              CompressionType::LZ4);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "Decode error: (Decompressed size exceeds limit)");
  // The same stored bytes pass with the large flag set: the cap belongs to the normal form and not
  // to the frame.
  auto large = decode_table_block(concat_slice(with_checksum(frame)), concat_slice(as_bytes("a")), true,
                                  CompressionType::LZ4);
  ASSERT_TRUE(large.has_value());
  EXPECT_EQ(large->data().len(), kMaxNormalPayload + 1);
}

}  // namespace
}  // namespace velkor::docengine
