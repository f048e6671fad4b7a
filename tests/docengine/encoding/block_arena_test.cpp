/*
 * Checks the byte layouts that a block's shared tables use: registers that hand out indexes, and
 * the position, key and container arenas whose rows refer to one another by index or by shared
 * prefix. Encoded values are compared with exact bytes or decoded again, and hand-built tables
 * feed the decoders rows that break a rule. Container entries depend on the peer and key lists
 * passed beside them, so those lists must exist before the entries can be resolved.
 */
#include "docengine/encoding/block_arena.h"

#include <gtest/gtest.h>

#include "docengine/columnar/rle.h"
#include "docengine/columnar/table.h"
#include "docengine/encoding/corruption_text.h"
#include "docengine/encoding/registers.h"

namespace velkor::docengine {
namespace {

// Builds the two columns directly, so a test can pair prefixes and rests that break the rules or
// differ in number. The rests are views, so the buffers behind them must live until this returns.
Bytes position_table(const std::vector<std::uint64_t>& prefixes, const std::vector<ByteView>& rests) {
  return encode_table({encode_rle(prefixes), encode_byte_string_column(rests)});
}

TEST(Registers, DenseIndexesInFirstUseOrder) {
  KeyRegister keys;
  EXPECT_EQ(keys.register_key(InternalString("a")), 0u);
  EXPECT_EQ(keys.register_key(InternalString("b")), 1u);
  // A repeated key returns its first index and uses up no new one, which is why "c" gets 2 and not
  // 3 on the next line.
  EXPECT_EQ(keys.register_key(InternalString("a")), 0u);
  EXPECT_EQ(keys.register_key(InternalString("c")), 2u);
  // The empty string is a key like others and takes an index of its own.
  EXPECT_EQ(keys.register_key(InternalString("")), 3u);
  EXPECT_EQ(keys.items(), (std::vector<InternalString>{InternalString("a"), InternalString("b"), InternalString("c"),
                                                       InternalString("")}));
  PeerRegister peers;
  EXPECT_EQ(peers.register_peer(9), 0u);
  EXPECT_EQ(peers.register_peer(9), 0u);
  EXPECT_EQ(peers.size(), 1u);

  StringRegister strings;
  EXPECT_EQ(strings.register_string(FractionalIndex(Bytes{1, 2})), 0u);
  EXPECT_EQ(strings.register_string(FractionalIndex(Bytes{1, 2})), 0u);  // another buffer, same bytes
  EXPECT_EQ(strings.register_string(FractionalIndex()), 1u);
  EXPECT_EQ(strings.find(FractionalIndex(Bytes{3})), std::nullopt);
}

TEST(PositionArena, Bytes) {
  const Bytes a = {0x80};
  const Bytes b = {0x80, 0x01};
  // The second position starts with the whole of the first, so only its last byte is stored as
  // rest. In the expected bytes, 0x03 0x00 0x01 is the prefix column, preceded by its length 0x03.
  const Bytes arena = encode_position_arena({a, b});
  // Prefixes 0, 1 (literal run of two), rests [80] and [01].
  EXPECT_EQ(arena, (Bytes{0x01, 0x02, 0x03, 0x03, 0x00, 0x01, 0x05, 0x02, 0x01, 0x80, 0x01, 0x01}));
  EXPECT_EQ(decode_position_arena(arena).value(), (std::vector<Bytes>{a, b}));
  const Bytes one = encode_position_arena({as_bytes("abc")});
  EXPECT_EQ(decode_position_arena(one).value(), (std::vector<Bytes>{Bytes{'a', 'b', 'c'}}));
}

TEST(PositionArena, PrefixChecks) {
  const Bytes ab = {'a', 'b'};
  // Equal consecutive positions: the whole previous one as prefix, empty rest.
  EXPECT_EQ(decode_position_arena(position_table({0, 2}, {ab, {}})).value(), (std::vector<Bytes>{ab, ab}));
  // A prefix may be at most as long as the position before it. That one has two bytes, so 2 passes
  // above and 3 fails here.
  EXPECT_EQ(decode_position_arena(position_table({0, 3}, {ab, {}})).error().display(),
            "Decode error: (Decode position arena failed: common prefix out of range)");
  // The first row has no earlier position to borrow bytes from, so its prefix must be 0.
  EXPECT_EQ(decode_position_arena(position_table({1}, {ab})).error().display(),
            "Decode error: (Decode position arena failed: first common prefix is nonzero)");
  // Rows are those of the shorter column.
  EXPECT_EQ(decode_position_arena(position_table({0}, {ab, ab})).value().size(), 1u);
  // The surplus may be in either column: here two prefixes without rests are dropped.
  EXPECT_EQ(decode_position_arena(position_table({0, 0, 0}, {ab})).value().size(), 1u);
  // A table of one column is a codec error.
  EXPECT_EQ(decode_position_arena(encode_table({Bytes{}})).error().kind(), SorvError::Kind::Unknown);
  // A bad prefix column fails the table.
  EXPECT_EQ(decode_position_arena(encode_table({Bytes{0x00}, encode_byte_string_column({ab})})).error().kind(),
            SorvError::Kind::Unknown);
}

TEST(KeyArena, Forms) {
  // Empty input is a valid arena without keys, not an error.
  EXPECT_TRUE(decode_key_arena({}).value().empty());
  const std::vector<InternalString> keys = {InternalString(""), InternalString("a long key name")};
  const Bytes bytes = encode_key_arena(keys);
  // Keys follow each other as length and text with no count in front, so the first byte is the
  // length 0 of the empty key.
  EXPECT_EQ(bytes[0], 0x00);
  EXPECT_EQ(decode_key_arena(bytes).value(), keys);
  // In turn: a length of 2 with one byte left, a byte that is not valid UTF-8, and a length varint
  // that does not end within 64 bits.
  for (const Bytes& bad : {Bytes{0x02, 'a'}, Bytes{0x01, 0xFF}, Bytes(11, 0xFF)}) {
    EXPECT_EQ(decode_key_arena(bad).error().display(), corruption_text());
  }
}

TEST(ContainerArena, EntriesAndIndexChecks) {
  const std::vector<PeerID> peers = {1, 2};
  const std::vector<InternalString> keys = {InternalString("root")};
  // The last field depends on the first. For a root it is an index into `keys`, otherwise it is
  // the counter and the third field indexes `peers`: {false, 1, 1, -5} becomes peer 2, counter -5,
  // a list.
  const std::vector<ContainerEntry> entries = {{true, 0, 0, 0}, {false, 1, 1, -5}, {false, 42, 0, 7}};
  const Bytes bytes = encode_container_arena(entries);
  // Three entries, then the field count 4 that precedes each entry, then the root entry's four
  // fields.
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 6), (Bytes{0x03, 0x04, 0x01, 0x00, 0x00, 0x00}));
  EXPECT_EQ(decode_container_arena(bytes, peers, keys).value(),
            (std::vector<ContainerID>{ContainerID::root("root", ContainerType::kMap),
                                      ContainerID::normal(2, -5, ContainerType::kList),
                                      ContainerID::normal(1, 7, ContainerType::unknown(42))}));

  // A root name past the key arena fails even when no op uses it.
  EXPECT_EQ(decode_container_arena(encode_container_arena({{true, 2, 0, 1}}), peers, keys).error().display(),
            corruption_text());
  // The field is signed because it also holds counters, so a root's name index has to be checked
  // below zero as well as past the end.
  EXPECT_EQ(decode_container_arena(encode_container_arena({{true, 2, 0, -1}}), peers, keys).error().display(),
            corruption_text());
  // With two peers the valid indexes are 0 and 1.
  EXPECT_EQ(decode_container_arena(encode_container_arena({{false, 2, 2, 0}}), peers, keys).error().display(),
            corruption_text());
  // Malformed entries are serializer errors.
  const Bytes bad_bool = {0x01, 0x04, 0x02, 0x00, 0x00, 0x00};
  const Bytes few_fields = {0x01, 0x03, 0x00, 0x00, 0x00, 0x00};
  const Bytes short_entry = {0x02, 0x04, 0x00, 0x00, 0x00, 0x00};
  // One flaw each: a bool of 2, an entry that claims three fields instead of four, and a count of
  // two entries with only one present.
  for (const Bytes& bad : {bad_bool, few_fields, short_entry}) {
    auto e = decode_container_arena(bad, peers, keys);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().kind(), SorvError::Kind::Unknown) << e.error().display();
  }
  // A forged count fails when the entries run out.
  Bytes forged = {0xFF, 0xFF, 0xFF, 0xFF, 0x0F};
  EXPECT_FALSE(decode_container_arena(forged, peers, keys).has_value());
}

}  // namespace
}  // namespace velkor::docengine

namespace velkor::docengine {
namespace {

TEST(PositionArena, BlockBudgetBoundsCountAndDecodedBytes) {
  // Many long positions sharing a prefix: a few bytes each on the wire,
  // the whole prefix again each once decoded.
  const Bytes long_position(1 << 16, 'p');
  // The first row carries the full 65,536 bytes and each of the 80 others only a prefix length, so
  // 81 rows decode to 5,308,416 bytes.
  std::vector<std::uint64_t> prefixes{0};
  std::vector<ByteView> rests{long_position};
  for (int i = 0; i < 80; ++i) {
    prefixes.push_back(long_position.size());
    rests.push_back(ByteView{});
  }
  const Bytes shared = position_table(prefixes, rests);
  EXPECT_EQ(decode_position_arena(shared).value().size(), 81u);
  // The same table passes without the budget argument, so the refusal comes from the budget and
  // not from the format.
  EXPECT_EQ(decode_position_arena(shared, kBlockPositionBudget).error().kind(), SorvError::Kind::DecodeDataCorruptionError);

  std::vector<ByteView> many;
  const Bytes one = {0x01};
  // The `<=` adds one position more than the limit.
  for (std::size_t i = 0; i <= kMaxPositionsPerBlock; ++i) many.push_back(one);
  const Bytes too_many = encode_position_arena(many);
  EXPECT_EQ(decode_position_arena(too_many, kBlockPositionBudget).error().kind(),
            SorvError::Kind::DecodeDataCorruptionError);
  // Removing one leaves exactly the limit, which is still accepted.
  many.pop_back();
  EXPECT_EQ(decode_position_arena(encode_position_arena(many), kBlockPositionBudget).value().size(),
            kMaxPositionsPerBlock);
}

}  // namespace
}  // namespace velkor::docengine
