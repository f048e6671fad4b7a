/*
 * Checks the document value type through its four outward forms: equality with hashing, JSON text,
 * debug text and the compact byte form. The compact tests go both ways, using compact() to write
 * and read_all() or read_compact() to read, and compare values after the trip. Hostile input is
 * covered by a table of malformed bytes, by a bound on nesting and by random edits with a fixed
 * seed. The last tests build values 300,000 levels deep, which rules out walks that use one stack
 * frame per level.
 */
#include "docengine/common/sorv_value.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "platform/base/internal_fault.h"

namespace velkor::docengine {
namespace {

using CK = platform::codec::CodecError::Kind;

// The buffer starts empty, so the result is the encoding of v and nothing else.
Bytes compact(const SorvValue& v) {
  Bytes out;
  v.write_compact(out);
  return out;
}

// read_compact moves the view past what it read, so whatever is left in input afterwards was not
// part of the value. Leftover bytes after a good read are reported as a test failure, but the
// value is still returned; after a failed read they are expected and ignored.
std::expected<SorvValue, platform::codec::CodecError> read_all(const Bytes& bytes) {
  ByteView input = bytes;
  auto v = SorvValue::read_compact(input);
  if (v && !input.empty()) ADD_FAILURE() << "bytes left over";
  return v;
}

// Contains each of the nine tags listed in CompactFormExamples at least once, nested as a map in a
// list in a map. The extremes are deliberate test data: INT64_MIN, a string with a two-byte
// character, a negative counter and a container type known just by its number.
SorvValue sample() {
  SorvMap inner{{"n", SorvValue::null()}, {"x", SorvValue::f64(-2.5)}};
  return SorvValue::map({
      {"bin", SorvValue::binary({0, 1, 255})},
      {"bool", SorvValue::boolean(false)},
      {"cid", SorvValue(ContainerID::root("a fairly long root", ContainerType::kText))},
      {"list", SorvValue::list({SorvValue::i64(INT64_MIN), SorvValue::string("caf\xC3\xA9"), SorvValue::map(inner)})},
      {"normal", SorvValue(ContainerID::normal(77, -3, ContainerType::unknown(9)))},
  });
}

TEST(SorvValue, EqualityRules) {
  const double nan_a = std::numeric_limits<double>::quiet_NaN();
  // An exponent of all ones with a non-zero fraction is a NaN too, but with other bits than
  // quiet_NaN(). A comparison with the built-in == would call the two unequal, and hashing the raw
  // bits would separate them.
  const double nan_b = std::bit_cast<double>(0x7FF0'0000'0000'1234ull);
  EXPECT_EQ(SorvValue::f64(nan_a), SorvValue::f64(nan_b));
  EXPECT_EQ(SorvValue::f64(nan_a).hash(), SorvValue::f64(nan_b).hash());
  EXPECT_EQ(SorvValue::f64(0.0), SorvValue::f64(-0.0));
  // Zero and minus zero compare equal but differ in the sign bit, so the hash can't be taken from
  // the raw bits without breaking the rule that equal values hash alike.
  EXPECT_EQ(SorvValue::f64(0.0).hash(), SorvValue::f64(-0.0).hash());
  // The kind of number counts: 1 and 1.0 are different values, with no conversion between them.
  EXPECT_NE(SorvValue::i64(1), SorvValue::f64(1.0));
  EXPECT_NE(SorvValue::null(), SorvValue::boolean(false));
  EXPECT_NE(SorvValue::string("a"), SorvValue::binary({'a'}));
  EXPECT_EQ(SorvValue::binary({1, 2}), SorvValue::binary({1, 2}));
  // The NaN rule also has to hold inside containers, where a plain element comparison would lose
  // it.
  EXPECT_EQ(SorvValue::list({SorvValue::f64(nan_a)}), SorvValue::list({SorvValue::f64(nan_b)}));
  EXPECT_NE(SorvValue::list({SorvValue::i64(1)}), SorvValue::list({SorvValue::i64(1), SorvValue::null()}));
  EXPECT_EQ(sample(), sample());
  EXPECT_EQ(sample().hash(), sample().hash());
}

// The two maps get the same entries in opposite order. Their hashes must agree as well, so the
// hash can't depend on the order in which a map hands out its entries.
TEST(SorvValue, MapsIgnoreInsertionOrder) {
  SorvMap first;
  first.emplace("b", SorvValue::i64(2));
  first.emplace("a", SorvValue::i64(1));
  SorvMap second;
  second.emplace("a", SorvValue::i64(1));
  second.emplace("b", SorvValue::i64(2));
  EXPECT_EQ(SorvValue::map(first), SorvValue::map(second));
  EXPECT_EQ(SorvValue::map(first).hash(), SorvValue::map(second).hash());
  second["b"] = SorvValue::i64(3);
  EXPECT_NE(SorvValue::map(first), SorvValue::map(second));
}

// Copying a value shares its string instead of duplicating it: both values give the same data
// pointer, so the 1000 characters exist once.
TEST(SorvValue, CopiesSharePayloads) {
  SorvValue a = SorvValue::string(std::string(1000, 'x'));
  SorvValue b = a;
  EXPECT_TRUE(a.get<SorvStringValue>()->same_payload(*b.get<SorvStringValue>()));
  EXPECT_EQ(a.get<SorvStringValue>()->str().data(), b.get<SorvStringValue>()->str().data());
  EXPECT_EQ(a, b);
}

TEST(SorvValue, JsonForm) {
  // JSON has no infinity or NaN, so these become null. A whole double keeps its ".0", which sets
  // 2.0 apart from the integer 2, and binary data turns into an array of numbers. A container id
  // becomes a string with a fixed prefix before "cid:".
  const std::pair<SorvValue, std::string> cases[] = {
      {SorvValue::null(), "null"},
      {SorvValue::boolean(true), "true"},
      {SorvValue::f64(1.5), "1.5"},
      {SorvValue::f64(2.0), "2.0"},
      {SorvValue::f64(std::numeric_limits<double>::infinity()), "null"},
      {SorvValue::f64(-std::numeric_limits<double>::infinity()), "null"},
      {SorvValue::f64(std::numeric_limits<double>::quiet_NaN()), "null"},
      {SorvValue::i64(-42), "-42"},
      {SorvValue::binary({}), "[]"},
      {SorvValue::binary({1, 2, 255}), "[1,2,255]"},
      {SorvValue::string("a\"b\n"), "\"a\\\"b\\n\""},
      {SorvValue::list({SorvValue::i64(1), SorvValue::null()}), "[1,null]"},
      {SorvValue::map({}), "{}"},
      {SorvValue::map({{"k", SorvValue::list({})}}), "{\"k\":[]}"},
      {SorvValue(ContainerID::normal(5, 0, ContainerType::kText)), "\"\xF0\x9F\x93\xA6:cid:0@5:Text\""},
      {SorvValue(ContainerID::root("data", ContainerType::kMap)), "\"\xF0\x9F\x93\xA6:cid:root-data:Map\""},
  };
  for (const auto& [value, json] : cases) EXPECT_EQ(value.to_json(), json) << value.debug_string();
}

TEST(SorvValue, CompactFormExamples) {
  // The first byte is the tag of the kind. Integers are zigzag coded and then written in groups of
  // seven bits: -1 becomes 1, and 64 becomes 128, which needs the two bytes 0x80 0x01. Doubles are
  // eight bytes with the lowest first, so 1.0 ends in 0xF0 0x3F. Strings, binary data, lists and
  // maps put their length or count before the content.
  const std::pair<SorvValue, Bytes> cases[] = {
      {SorvValue::null(), {0x00}},
      {SorvValue::boolean(true), {0x01, 0x01}},
      {SorvValue::boolean(false), {0x01, 0x00}},
      {SorvValue::i64(-1), {0x03, 0x01}},
      {SorvValue::i64(64), {0x03, 0x80, 0x01}},
      {SorvValue::f64(1.0), {0x02, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F}},
      {SorvValue::string("ab"), {0x04, 0x02, 0x61, 0x62}},
      {SorvValue::binary({0xFF}), {0x08, 0x01, 0xFF}},
      {SorvValue::list({}), {0x05, 0x00}},
      {SorvValue::map({{"a", SorvValue::null()}}), {0x06, 0x01, 0x01, 0x61, 0x00}},
      {SorvValue(ContainerID::root("a", ContainerType::kMap)), {0x07, 0x00, 0x01, 0x61, 0x01}},
  };
  for (const auto& [value, bytes] : cases) {
    EXPECT_EQ(compact(value), bytes) << value.debug_string();
    auto back = read_all(bytes);
    ASSERT_TRUE(back.has_value()) << value.debug_string();
    EXPECT_EQ(*back, value);
  }
  auto round = read_all(compact(sample()));
  ASSERT_TRUE(round.has_value());
  EXPECT_EQ(*round, sample());
}

TEST(SorvValue, CompactFormFailures) {
  // The counts are chosen to exceed the input by far. 0xC0 0x84 0x3D is 64 + 4 * 128 + 61 * 16384
  // = 1,000,000 elements with two bytes left, and the binary length is 2^64 - 1, which would wrap
  // if it were added to an offset. These must end in UnexpectedEnd. In the tag row, the fifth byte
  // 0x10 sets bit 32, one past what 32 bits hold.
  const std::pair<Bytes, CK> cases[] = {
      {{}, CK::UnexpectedEnd},
      {{0x01, 0x02}, CK::InvalidFormat},               // bool byte 2
      {{0x09}, CK::InvalidFormat},                     // tag 9
      {{0x80, 0x80, 0x80, 0x80, 0x10}, CK::Overflow},  // tag past 32 bits
      {{0x04, 0x03, 0x61, 0x62}, CK::UnexpectedEnd},   // length 3, 2 bytes left
      {{0x04, 0x01, 0xFF}, CK::InvalidCharacter},
      {{0x06, 0x01, 0x01, 0xC0, 0x00}, CK::InvalidCharacter},  // bad map key
      {{0x02, 0, 0, 0}, CK::UnexpectedEnd},
      {{0x03}, CK::UnexpectedEnd},
      {{0x05, 0xC0, 0x84, 0x3D, 0x00, 0x00}, CK::UnexpectedEnd},  // 1,000,000 elements
      {{0x06, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, CK::UnexpectedEnd},
      {{0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, CK::UnexpectedEnd},
      {{0x07, 0x03}, CK::InvalidFormat},
  };
  for (const auto& [bytes, kind] : cases) {
    ByteView input = bytes;
    auto v = SorvValue::read_compact(input);
    // Stops the test here if the bytes decode, since error() may not be read on a successful
    // result.
    ASSERT_FALSE(v.has_value()) << bytes.size();
    EXPECT_EQ(v.error().kind, kind) << v.error().message;
  }
}

TEST(SorvValue, RepeatedMapKeyReplacesEarlierValue) {
  // Two entries with the key k: 0x03 0x02 is the integer 1 and 0x03 0x04 is the integer 2. The
  // count says 2, yet the map ends up with one entry, holding the later value.
  auto v = read_all({0x06, 0x02, 0x01, 'k', 0x03, 0x02, 0x01, 'k', 0x03, 0x04});
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, SorvValue::map({{"k", SorvValue::i64(2)}}));
}

TEST(SorvValue, NestingDepthIsBounded) {
  // Each pair 0x05 0x01 opens a list of one element, and the last byte is the null inside the
  // innermost list. A depth of 2 gives 05 01 05 01 00.
  auto nested = [](std::size_t depth) {
    Bytes bytes;
    for (std::size_t i = 0; i < depth; ++i) bytes.insert(bytes.end(), {0x05, 0x01});
    bytes.push_back(0x00);
    return bytes;
  };
  EXPECT_TRUE(read_all(nested(SorvValue::kMaxCompactDepth)).has_value());
  auto deep = read_all(nested(SorvValue::kMaxCompactDepth + 1));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().kind, CK::InvalidFormat);
  // Two bytes per level are enough to ask for any depth, so a short input of 200,001 bytes has to
  // be refused by the limit and not by a stack running out.
  EXPECT_FALSE(read_all(nested(100000)).has_value());
}

TEST(SorvValue, TruncatedAndMutatedInputsFailCleanly) {
  const Bytes good = compact(sample());
  // Each shorter prefix must fail, because the outer map states its entry count up front and a cut
  // leaves some entry incomplete.
  for (std::size_t cut = 0; cut < good.size(); ++cut) {
    ByteView input(good.data(), cut);
    EXPECT_FALSE(SorvValue::read_compact(input).has_value()) << cut;
  }
  // The fixed seed makes a failing round come back on the next run.
  std::mt19937 rng(1234);
  for (int round = 0; round < 3000; ++round) {
    Bytes mutated = good;
    const int edits = 1 + static_cast<int>(rng() % 3);
    // Two edits may hit the same byte, and an edit may write the value already there, so a round
    // can leave the bytes as they were.
    for (int e = 0; e < edits; ++e) mutated[rng() % mutated.size()] = static_cast<std::uint8_t>(rng());
    ByteView input = mutated;
    // Uses read_compact and not read_all, because an edit that shrinks a count can give a good
    // value with bytes left over, which is no failure here.
    auto v = SorvValue::read_compact(input);
    if (v) {
      // Whatever decodes must encode to a value that decodes the same.
      auto again = read_all(compact(*v));
      ASSERT_TRUE(again.has_value());
      EXPECT_EQ(*again, *v);
    }
  }
}

// Both list kinds and the tree start as an empty list, and a counter starts as the double 0.0, not
// as an integer. A container type known just by its number has no default and raises an
// InternalFault.
TEST(SorvValue, DefaultValuesOfContainers) {
  EXPECT_EQ(container_default_value(ContainerType::kText), SorvValue::string(""));
  EXPECT_EQ(container_default_value(ContainerType::kMap), SorvValue::map({}));
  EXPECT_EQ(container_default_value(ContainerType::kList), SorvValue::list({}));
  EXPECT_EQ(container_default_value(ContainerType::kMovableList), SorvValue::list({}));
  EXPECT_EQ(container_default_value(ContainerType::kTree), SorvValue::list({}));
  EXPECT_EQ(container_default_value(ContainerType::kCounter), SorvValue::f64(0.0));
  try {
    (void)container_default_value(ContainerType::unknown(7));
    FAIL();
  } catch (const InternalFault& fault) {
    EXPECT_STREQ(fault.what(), "internal error: entered unreachable code");
  }
}

TEST(SorvValue, DebugForm) {
  EXPECT_EQ(SorvValue::null().debug_string(), "Null");
  EXPECT_EQ(SorvValue::boolean(true).debug_string(), "Bool(true)");
  EXPECT_EQ(SorvValue::i64(3).debug_string(), "I64(3)");
  EXPECT_EQ(SorvValue::f64(1.0).debug_string(), "Double(1.0)");
  EXPECT_EQ(SorvValue::binary({1, 2}).debug_string(), "Binary(SorvBinaryValue([1, 2]))");
  EXPECT_EQ(SorvValue::list({SorvValue::string("a")}).debug_string(),
            "List(SorvListValue([String(SorvStringValue(\"a\"))]))");
  EXPECT_EQ(SorvValue::map({{"k", SorvValue::null()}}).debug_string(), "Map(SorvMapValue({\"k\": Null}))");
  // The first argument of normal is printed after the @, so (1, 2) reads 2@1.
  EXPECT_EQ(SorvValue(ContainerID::normal(1, 2, ContainerType::kMap)).debug_string(), "Container(Normal(Map 2@1))");
}

}  // namespace
}  // namespace velkor::docengine

namespace velkor::docengine {
namespace {

// Nesting far deeper than any stack allows a recursive walk: deep values of
// documents nest as deep as peers make them.
SorvValue deeply_nested(int depth, bool maps) {
  // The innermost value prints as one character, which the size formula in the next test counts as
  // its + 1.
  SorvValue value = SorvValue::i64(7);
  for (int i = 0; i < depth; ++i) {
    // Each turn wraps the value built so far, so the loop works from the inside out. The null
    // behind the nested value gives lists a second element, and a walk has to return to each level
    // to reach it.
    value = maps ? SorvValue::map({{"k", std::move(value)}}) : SorvValue::list({std::move(value), SorvValue::null()});
  }
  return value;
}

TEST(SorvValue, DeepNestingIsWalkedWithoutRecursion) {
  constexpr int kDepth = 300000;
  for (const bool maps : {false, true}) {
    const SorvValue a = deeply_nested(kDepth, maps);
    const SorvValue b = deeply_nested(kDepth, maps);  // equal content, other payloads
    EXPECT_TRUE(a == b);
    EXPECT_EQ(a.hash(), b.hash());
    // The two differ just at the very bottom, where one has the number 7 and the other still has a
    // container, so the comparison must go all the way down to find it.
    EXPECT_FALSE(a == deeply_nested(kDepth - 1, maps));
    const std::string json = a.to_json();
    // A map level adds {"k":} with 6 characters and a list level adds [,null] with 7, plus one for
    // the digit 7. Two list levels give [[7,null],null], which is 2 * 7 + 1 = 15 characters.
    EXPECT_EQ(json.size(), static_cast<std::size_t>(maps ? kDepth * 6 + 1 : kDepth * 7 + 1));
    EXPECT_EQ(a.debug_string().substr(0, 13), maps ? "Map(SorvMapVa" : "List(SorvList");
  }
}

// Small values with siblings at several levels check that commas, colons and closing brackets land
// in the right place, which the size check on deep values can't show.
TEST(SorvValue, IterativeWalksKeepTheRecursiveForms) {
  const SorvValue value = SorvValue::map(
      {{"a", SorvValue::list({SorvValue::i64(1), SorvValue::string("x")})}, {"b", SorvValue::map({{"c", SorvValue::null()}})}});
  EXPECT_EQ(value.to_json(), R"({"a":[1,"x"],"b":{"c":null}})");
  EXPECT_EQ(value.debug_string(),
            "Map(SorvMapValue({\"a\": List(SorvListValue([I64(1), String(SorvStringValue(\"x\"))])), \"b\": "
            "Map(SorvMapValue({\"c\": Null}))}))");
  const SorvValue reordered = SorvValue::map(
      {{"b", SorvValue::map({{"c", SorvValue::null()}})}, {"a", SorvValue::list({SorvValue::i64(1), SorvValue::string("x")})}});
  // The maps are given in the opposite order, so the hash must ignore entry order while a nested
  // list still sits beside a nested map.
  EXPECT_EQ(value.hash(), reordered.hash());
  EXPECT_NE(value.hash(), SorvValue::map({{"a", SorvValue::i64(1)}}).hash());
}

}  // namespace
}  // namespace velkor::docengine
