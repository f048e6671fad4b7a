/*
 * Decodes hand-written bytes into values and writes values back, to pin the wire form of each
 * value type. Operation values are read by a type code kept outside the bytes, whereas nested
 * values carry their own tags. Map and style keys are indexes into a key list, and container
 * references take their ids from the peer and counter of the op being decoded. Malformed input has
 * to return the corruption error without throwing.
 */
#include "docengine/encoding/corruption_text.h"
#include "docengine/encoding/value_encoding.h"

#include <gtest/gtest.h>

namespace velkor::docengine {
namespace {

// The order matters, since the test bytes name these keys by index: 0 is the first and 1 the
// second.
const std::vector<InternalString> kKeys = {InternalString("a"), InternalString("key two")};
constexpr PeerID kValuePeer = 7;

// The cursor is local, so tests that check how many bytes were consumed call the decoder directly.
std::expected<BlockValue, SorvError> read(const Bytes& values, std::uint8_t value_type, Counter counter = 0) {
  ByteView cursor = values;
  return decode_operation_value(cursor, value_type, kKeys, kValuePeer, counter);
}

// The high bit is dropped before the code is looked up: 0x83 becomes 3, an integer, and 0x91
// becomes 17. Codes above 16 are not known and come back as opaque.
TEST(ValueEncoding, TypeCodes) {
  EXPECT_EQ(value_type_code_of(0x83), ValueTypeCode::I64);
  EXPECT_EQ(value_type_code_of(0x91), ValueTypeCode::Opaque);
  EXPECT_EQ(value_type_code_of(16), ValueTypeCode::TreeMoveById);
  EXPECT_EQ(value_type_code_of(17), ValueTypeCode::Opaque);
  EXPECT_EQ(value_type_code_of(0x7F), ValueTypeCode::Opaque);

  auto i64 = read({0x7F}, 0x83);  // svarint -1
  ASSERT_TRUE(i64.has_value());
  EXPECT_EQ(std::get<std::int64_t>(i64->payload), -1);
  auto opaque = read({0x02, 0xAA, 0xBB}, 0x91);
  ASSERT_TRUE(opaque.has_value());
  EXPECT_EQ(opaque->kind, ValueTypeCode::Opaque);
  // The code is kept without its high bit, so the value can be written back under the same code.
  EXPECT_EQ(std::get<BlockValue::Opaque>(opaque->payload), (BlockValue::Opaque{17, Bytes{0xAA, 0xBB}}));
  // A length of zero is a valid opaque value, not a sign of missing data.
  auto empty_opaque = read({0x00}, 0x91);
  ASSERT_TRUE(empty_opaque.has_value());
  EXPECT_TRUE(std::get<BlockValue::Opaque>(empty_opaque->payload).bytes.empty());
}

TEST(ValueEncoding, ScalarPayloads) {
  // Doubles are big-endian: 1.0 is 3F F0 00 …
  auto f = read({0x3F, 0xF0, 0, 0, 0, 0, 0, 0}, 4);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(std::get<double>(f->payload), 1.0);
  // Signed LEB128, not zigzag: 0x40 is -64.
  EXPECT_EQ(std::get<std::int64_t>(read({0x40}, 3)->payload), -64);
  // The fifth byte adds 16 shifted left by 28 bits, which is 2^32. The value is cut to its low 32
  // bits instead of being refused.
  EXPECT_EQ(std::get<std::int32_t>(read({0x80, 0x80, 0x80, 0x80, 0x10}, 10)->payload), 0);  // 2^32 mod 2^32
  EXPECT_EQ(std::get<std::string>(read({0x02, 'h', 'i'}, 5)->payload), "hi");
  EXPECT_EQ(std::get<Bytes>(read({0x01, 0xFF}, 6)->payload), Bytes{0xFF});
  EXPECT_EQ(std::get<std::uint64_t>(read({0x05}, 7)->payload), 5u);
  // These codes carry no payload, so decoding must succeed on an empty cursor.
  for (std::uint8_t code : {0, 1, 2, 8, 9}) {
    Bytes none;
    ByteView cursor = none;
    auto v = decode_operation_value(cursor, code, kKeys, kValuePeer, 0);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(static_cast<std::uint8_t>(v->kind), code);
  }
}

// Covers the nested kinds together with edge values: the smallest integer, which needs all ten
// bytes, empty lists and maps, and maps inside maps.
TEST(ValueEncoding, NestedValuesRoundTrip) {
  KeyRegister keys;
  keys.register_key(InternalString("a"));
  keys.register_key(InternalString("key two"));
  const SorvValue value = SorvValue::list({
      SorvValue::null(), SorvValue::boolean(true), SorvValue::boolean(false), SorvValue::i64(INT64_MIN),
      SorvValue::f64(-0.5), SorvValue::string("t\xC3\xA9xt"), SorvValue::binary(Bytes{0, 1}), SorvValue::list({}),
      SorvValue::map({}), SorvValue::map({{"key two", SorvValue::map({{"a", SorvValue::i64(1)}})}}),
  });
  Bytes out;
  write_nested_value(out, value, keys);
  // Both keys were registered before, so writing must reuse their indexes and add none.
  EXPECT_EQ(keys.size(), 2u);
  ByteView cursor = out;
  auto back = decode_nested_value(cursor, keys.items(), kValuePeer, 0);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, value);
  // Leftover bytes would mean that writer and reader disagree about the length of some value.
  EXPECT_TRUE(cursor.empty());
  // A new key is registered while writing.
  Bytes more;
  write_nested_value(more, SorvValue::map({{"new", SorvValue::null()}}), keys);
  EXPECT_EQ(keys.items().back(), InternalString("new"));
  // The bytes are the map tag, one entry, index 2 for the newly added key and the null value.
  EXPECT_EQ(more, (Bytes{0x08, 0x01, 0x02, 0x00}));
}

// A reference stores just a container type, so the id has to be worked out from where the value
// stands within the op.
TEST(ValueEncoding, ContainerReferencesTakeTheirOpsIds) {
  // A list of three Map references inserted at counter 10.
  const Bytes three = {0x07, 0x03, 0x09, 0x00, 0x09, 0x00, 0x09, 0x00};
  ByteView cursor = three;
  auto list = decode_nested_value(cursor, kKeys, kValuePeer, 10);
  ASSERT_TRUE(list.has_value());
  const auto& items = list->get<SorvListValue>()->values();
  for (Counter i = 0; i < 3; ++i) {
    // The items get counters 10, 11 and 12, because each element of an inserted list takes one
    // counter.
    EXPECT_EQ(*items[static_cast<std::size_t>(i)].get<ContainerID>(), ContainerID::normal(kValuePeer, 10 + i, ContainerType::kMap));
  }
  // Deeper references take the counter of their top-level element; map
  // entries of a top-level map take the op's counter.
  const Bytes nested = {0x07, 0x02, 0x00, 0x07, 0x01, 0x09, 0x01};
  // The outer list holds null and an inner list. The reference lies inside element 1, so its
  // counter is 10 + 1 = 11, whatever its place in the inner list.
  cursor = nested;
  auto deep = decode_nested_value(cursor, kKeys, kValuePeer, 10);
  EXPECT_EQ(*deep->get<SorvListValue>()->values()[1].get<SorvListValue>()->values()[0].get<ContainerID>(),
            ContainerID::normal(kValuePeer, 11, ContainerType::kList));
  const Bytes map = {0x08, 0x01, 0x00, 0x09, 0x02};
  cursor = map;
  EXPECT_EQ(*decode_nested_value(cursor, kKeys, kValuePeer, 4)->get<SorvMapValue>()->entries().at("a").get<ContainerID>(),
            ContainerID::normal(kValuePeer, 4, ContainerType::kText));
  // The counter saturates instead of wrapping.
  cursor = three;
  auto top = decode_nested_value(cursor, kKeys, kValuePeer, INT32_MAX - 1);
  // Element 2 would need INT32_MAX + 1, so it stays at INT32_MAX.
  EXPECT_EQ(top->get<SorvListValue>()->values()[2].get<ContainerID>()->counter(), INT32_MAX);
  // An unknown wire code keeps its code.
  const Bytes unknown = {0x09, 0x0C};
  cursor = unknown;
  EXPECT_EQ(decode_nested_value(cursor, kKeys, kValuePeer, 1)->get<ContainerID>()->container_type(), ContainerType::unknown(12));
}

// With two keys, index 1 is the last valid one and index 2 must be refused, which pins the bound
// as strictly less than the size.
TEST(ValueEncoding, MapKeysIndexTheKeyArena) {
  const Bytes below = {0x08, 0x01, 0x01, 0x00};
  ByteView cursor = below;
  EXPECT_TRUE(decode_nested_value(cursor, kKeys, kValuePeer, 0).has_value());
  const Bytes at_size = {0x08, 0x01, 0x02, 0x00};
  cursor = at_size;
  EXPECT_EQ(decode_nested_value(cursor, kKeys, kValuePeer, 0).error().display(), corruption_text());
  // A repeated key keeps the last value.
  const Bytes repeated = {0x08, 0x02, 0x00, 0x03, 0x01, 0x00, 0x03, 0x02};
  cursor = repeated;
  // Both entries use key index 0 with the values 1 and 2, so the second one wins.
  EXPECT_EQ(decode_nested_value(cursor, kKeys, kValuePeer, 0)->get<SorvMapValue>()->entries().at("a"), SorvValue::i64(2));
}

// Each row pairs broken bytes with the type code they are read as. Every one must give the same
// corruption error, so callers cannot tell the causes apart.
TEST(ValueEncoding, MalformedValuesAreCorruption) {
  const struct {
    Bytes bytes;
    std::uint8_t code;
  } cases[] = {
      {{}, 3},                                      // no svarint
      {Bytes(10, 0xFF), 3},                         // svarint longer than 10 bytes
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02}, 3},  // bad tenth byte
      {{1, 2, 3}, 4},                               // short double
      {{0x02, 0xC3, 0x28}, 5},                      // not UTF-8
      {{0x05, 'a'}, 6},                             // shorter than its length
      {{0x05, 0x0A}, 11},                           // nested text of bad UTF-8 length
      {{0x0A}, 11},                                 // unknown nested kind
      {{0x07, 0x80, 0x80, 0x80, 0x80, 0x01}, 11},   // list count above 2^28
      {{0x07, 0x05, 0x00}, 11},                     // list ends early
      {{0x00, 0x01, 0x05, 0x00}, 12},               // style key index past the arena
      {{0x01, 0x00}, 14},                           // move without Lamport
      {{0x00, 0x00, 0x00, 0x00}, 16},               // tree move without parent fields
      {{0x03, 0x01}, 0x91},                         // opaque shorter than its length
  };
  // The ASSERT guards the call to error(), which is not valid on a result that holds a value.
  for (const auto& c : cases) {
    auto v = read(c.bytes, c.code);
    ASSERT_FALSE(v.has_value()) << static_cast<int>(c.code);
    EXPECT_EQ(v.error().display(), corruption_text());
  }
  // Deep nesting is refused before the value walks would exhaust the stack.
  Bytes deep;
  // Each pair of bytes opens a list with one element, so the loop builds 100000 levels from 200000
  // bytes. The recursion has to be limited by depth, as the input's size alone would not stop it.
  for (int i = 0; i < 100000; ++i) {
    deep.push_back(0x07);
    deep.push_back(0x01);
  }
  deep.push_back(0x00);
  EXPECT_FALSE(read(deep, 11).has_value());
  Bytes ok_depth;
  // A hundred levels must still decode, so the depth limit may not be set below that.
  for (std::size_t i = 0; i < 100; ++i) {
    ok_depth.push_back(0x07);
    ok_depth.push_back(0x01);
  }
  ok_depth.push_back(0x00);
  EXPECT_TRUE(read(ok_depth, 11).has_value());
}

// Writes each stored value, reads it back under the code the writer returned and expects an equal
// value. This is what lets values from unknown ops pass through unchanged.
TEST(ValueEncoding, StoredValuesWriteBackUnchanged) {
  KeyRegister keys;
  keys.register_key(InternalString("a"));
  keys.register_key(InternalString("key two"));
  // The check after the loop picks the opaque value by index 19, so a row inserted before it means
  // changing that index too.
  const BlockValue values[] = {
      {ValueTypeCode::Null, std::monostate{}},
      {ValueTypeCode::True, std::monostate{}},
      {ValueTypeCode::False, std::monostate{}},
      {ValueTypeCode::I64, std::int64_t{-300}},
      {ValueTypeCode::F64, 2.5},
      {ValueTypeCode::Str, std::string("x")},
      {ValueTypeCode::Binary, Bytes{9}},
      {ValueTypeCode::ContainerNumber, std::uint64_t{1} << 40},
      {ValueTypeCode::MapDelete, std::monostate{}},
      {ValueTypeCode::SpanDelete, std::monostate{}},
      {ValueTypeCode::SmallInt, std::int32_t{-5}},
      {ValueTypeCode::Nested, SorvValue::map({{"key two", SorvValue::i64(1)}})},
      {ValueTypeCode::StyleBegin, BlockValue::StyleBegin{6, 3, InternalString("a"), SorvValue::boolean(true)}},
      {ValueTypeCode::TreeMoveByIndex, BlockValue::TreeMoveByIndex{1, 0, 2, 3}},
      {ValueTypeCode::TreeMoveByIndex, BlockValue::TreeMoveByIndex{1, 7, 2, 0}},  // any non-zero flag: no parent
      {ValueTypeCode::ElementMove, BlockValue::ElementMove{4, 1, 9}},
      {ValueTypeCode::ElementSet, BlockValue::ElementSet{0, 5, SorvValue::string("s")}},
      {ValueTypeCode::TreeMoveById, BlockValue::TreeMoveById{1, -1, 0, 0, 0, INT32_MAX}},
      {ValueTypeCode::TreeMoveById, BlockValue::TreeMoveById{1, 3, 0, 2, 0, 0}},
      {ValueTypeCode::Opaque, BlockValue::Opaque{100, Bytes{1, 2}}},
  };
  for (const BlockValue& v : values) {
    Bytes out;
    const std::uint8_t code = write_block_value(out, v, keys);
    // The returned code can differ from the enum number, as it does for opaque values, so it is
    // mapped back before comparing.
    EXPECT_EQ(value_type_code_of(code), v.kind);
    ByteView cursor = out;
    auto back = decode_operation_value(cursor, code, keys.items(), kValuePeer, 0);
    ASSERT_TRUE(back.has_value()) << static_cast<int>(code);
    EXPECT_EQ(*back, v) << static_cast<int>(code);
    // The reader must take exactly the bytes the writer produced, or the next value in a block
    // would start at the wrong place.
    EXPECT_TRUE(cursor.empty());
  }
  Bytes opaque;
  // Code 100 is 0x64, and with the high bit set it becomes 0xE4.
  EXPECT_EQ(write_block_value(opaque, values[19], keys), 0xE4);
  // The values use just the two keys registered at the start, so writing them may not add
  // duplicates.
  EXPECT_EQ(keys.size(), 2u);
}

}  // namespace
}  // namespace velkor::docengine
