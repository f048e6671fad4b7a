/*
 * Checks containers whose identity is derived from a parent map and a key. mergeable_child_id
 * writes both into the name of a root container, and mergeable_parent_and_key reads them back,
 * which works only because separators inside names and keys are escaped and numbers have a single
 * spelling. The name validator enforces those rules. A separate eight-byte marker value records
 * the child's type, with a checksum that ties it to its parent and key.
 */
#include "docengine/common/mergeable.h"

#include <gtest/gtest.h>

#include "platform/base/internal_fault.h"
#include "platform/codec/leb128.h"
#include "platform/crypto/hash.h"

namespace velkor::docengine {
namespace {

using CT = ContainerType;

// Expects a name that starts with the prefix; the prefix itself is not compared, only cut off by
// length.
std::string after_prefix(const ContainerID& id) {
  return std::string(id.name().as_str().substr(kMergeablePrefix.size()));
}

TEST(Mergeable, Base36) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0"}, {35, "z"}, {36, "10"}, {1ull << 31, "zik0zk"}, {UINT64_MAX, "3w5e11264sgsf"}};
  for (const auto& [value, text] : cases) {
    // The leading x shows that the digits are appended to what the string already holds.
    std::string out = "x";
    push_base36(out, value);
    EXPECT_EQ(out, std::string("x") + text);
  }
}

TEST(Mergeable, NamesOfChildren) {
  const ContainerID doc = ContainerID::root("doc", CT::kMap);
  const ContainerID k = mergeable_child_id(doc, "k", CT::kMap);
  EXPECT_TRUE(k.is_root());
  EXPECT_EQ(k.container_type(), CT::kMap);
  EXPECT_EQ(k.name().as_str(), "\xF0\x9F\xA4\x9D:$doc>k");
  // A parent that is itself a mergeable child is extended in place: its name gains >t, with no
  // second prefix and no escaping of the > already there.
  const ContainerID t = mergeable_child_id(k, "t", CT::kText);
  EXPECT_EQ(after_prefix(t), "$doc>k>t");
  EXPECT_EQ(t.container_type(), CT::kText);

  // A normal parent is written as @peer:counter in base 36, so peer 36 becomes 10 and counter 35
  // becomes z. In the key, > turns into \> and / into \s, which leaves the bare > as the
  // separator.
  EXPECT_EQ(after_prefix(mergeable_child_id(ContainerID::normal(36, 35, CT::kMap), "a>b/c", CT::kList)),
            "@10:z>a\\>b\\sc");
  EXPECT_EQ(after_prefix(mergeable_child_id(ContainerID::normal(36, -36, CT::kMap), "k", CT::kList)), "@10:-10>k");
  // The magnitude of INT32_MIN is 2^31, one more than a positive int32 can hold, so it cannot be
  // found by negating within 32 bits.
  const ContainerID zero = mergeable_child_id(ContainerID::normal(0, INT32_MIN, CT::kMap), "k", CT::kList);
  EXPECT_EQ(after_prefix(zero), "@0:-zik0zk>k");
  EXPECT_TRUE(zero.is_mergeable_child());
  EXPECT_EQ(after_prefix(mergeable_child_id(ContainerID::root("a\\b>c", CT::kMap), "", CT::kList)), "$a\\\\b\\>c>");
  EXPECT_EQ(after_prefix(mergeable_child_id(ContainerID::root("r", CT::kMap), std::string_view("\0", 1), CT::kList)),
            "$r>\\0");
}

TEST(Mergeable, ParentMustBeAMap) {
  try {
    (void)mergeable_child_id(ContainerID::root("doc", CT::kList), "k", CT::kMap);
    FAIL();
  } catch (const InternalFault& fault) {
    EXPECT_NE(std::string(fault.what()).find("mergeable child parent must be a map"), std::string::npos);
  }
}

TEST(Mergeable, NameValidation) {
  // Names are given here without the prefix. An empty key is accepted but an empty root name is
  // not. Numbers must be in their one canonical spelling, so leading zeros, -0 and capitals are
  // refused; otherwise two names could stand for the same parent. The limits are exact: zik0zj is
  // 2^31 - 1, and 3w5e11264sgsg is 2^64, one past the largest peer. The escape \s is valid in a
  // key but not in a root name.
  const std::pair<const char*, bool> cases[] = {
      {"$doc>k", true},
      {"$doc>k>t", true},
      {"$doc>", true},
      {"@10:z>a\\>b\\sc", true},
      {"@0:5>k", true},
      {"@0:0>k", true},
      {"@1:-zik0zk>k", true},
      {"@1:zik0zj>k", true},
      {"$a\\>b>k", true},
      {"$a\\\\b>k", true},
      {"@3w5e11264sgsf:1>k", true},
      {">k", false},
      {"@01:1>k", false},
      {"@1:-0>k", false},
      {"@1:01>k", false},
      {"@A:1>k", false},
      {"%x>k", false},
      {"$doc", false},
      {"$>k", false},
      {"@1:zik0zk>k", false},  // 2^31 is out of range for a positive counter
      {"@1:-zik0zl>k", false},
      {"@3w5e11264sgsg:1>k", false},
      {"@1>k", false},
      {"@:1>k", false},
      {"@1:>k", false},
      {"$a/b>k", false},
      {"$a\\sb>k", false},
      {"$doc>a/b", false},
      {"$doc>a\\x", false},
      {"$doc>a\\", false},
      {"$doc\\", false},
  };
  for (const auto& [name, valid] : cases) EXPECT_EQ(mergeable_name_is_valid(name), valid) << name;
  // The length is given explicitly because a C string would end at the NUL and pass as the valid
  // $doc>a.
  EXPECT_FALSE(mergeable_name_is_valid(std::string_view("$doc>a\0", 7)));
  // A mergeable child's own name cannot serve as a "$" parent.
  EXPECT_FALSE(mergeable_name_is_valid("$\xF0\x9F\xA4\x9D:$doc>k>t"));

  // Three ways to fail: a normal ID, a root name without the prefix, and a prefix followed by an
  // invalid rest.
  EXPECT_FALSE(ContainerID::normal(1, 1, CT::kMap).is_mergeable_child());
  EXPECT_FALSE(ContainerID::root("$doc>k", CT::kMap).is_mergeable_child());
  EXPECT_FALSE(ContainerID::root("\xF0\x9F\xA4\x9D:>k", CT::kMap).is_mergeable_child());
}

TEST(Mergeable, Unescape) {
  EXPECT_EQ(unescape_mergeable_key(""), "");
  EXPECT_EQ(unescape_mergeable_key("a\\>b\\sc\\\\\\0"), std::string("a>b/c\\\0", 7));
  // A lone backslash at the end, an unknown escape, and a raw / or NUL each give nullopt rather
  // than a partly decoded key.
  EXPECT_EQ(unescape_mergeable_key("trail\\"), std::nullopt);
  EXPECT_EQ(unescape_mergeable_key("a\\x"), std::nullopt);
  EXPECT_EQ(unescape_mergeable_key("a/b"), std::nullopt);
  EXPECT_EQ(unescape_mergeable_key(std::string_view("a\0", 2)), std::nullopt);
}

TEST(Mergeable, SplitsBackIntoParentAndKey) {
  const ContainerID parents[] = {ContainerID::root("doc", CT::kMap), ContainerID::root("a\\b>c", CT::kMap),
                                 ContainerID::normal(36, -36, CT::kMap), ContainerID::normal(0, INT32_MIN, CT::kMap),
                                 ContainerID::normal(UINT64_MAX, INT32_MAX, CT::kMap)};
  const std::string keys[] = {"k", "a>b/c", "", std::string("x\0\\y", 4), "\xC3\xA9"};
  for (const auto& parent : parents) {
    for (const auto& key : keys) {
      // The child's type is not part of its name. The parent comes back as a map because only maps
      // can be parents.
      const ContainerID child = mergeable_child_id(parent, key, CT::kCounter);
      ASSERT_TRUE(child.is_mergeable_child()) << child.to_string();
      auto split = mergeable_parent_and_key(child);
      ASSERT_TRUE(split.has_value()) << child.to_string();
      EXPECT_EQ(split->first, parent);
      EXPECT_EQ(split->second, key);
      EXPECT_EQ(child.mergeable_parent(), parent);
      // A grandchild splits to its mergeable parent.
      const ContainerID grandchild = mergeable_child_id(ContainerID::root(child.name(), CT::kMap), "g", CT::kText);
      EXPECT_EQ(grandchild.mergeable_parent(), ContainerID::root(child.name(), CT::kMap));
    }
  }
  EXPECT_EQ(ContainerID::root("doc", CT::kMap).mergeable_parent(), std::nullopt);
  EXPECT_EQ(ContainerID::normal(1, 2, CT::kMap).mergeable_parent(), std::nullopt);
}

Bytes marker(const ContainerID& parent, std::string_view key, ContainerType type) {
  const auto sum = mergeable_marker_bytes(parent, key, type);
  // Four fixed bytes, the type code, then the three checksum bytes: eight in all.
  return {0x00, 0x53, 0x4D, 0x01, type.to_wire_code(), sum[0], sum[1], sum[2]};
}

TEST(Mergeable, MarkerChecksumIsTheLow24BitsOfTheCrc) {
  const ContainerID parent = ContainerID::root("doc", CT::kMap);
  Bytes input;
  // The checksum input opens with this tag text and also holds the parent's name and the key.
  for (char c : std::string_view("sorv.mergeable.marker.v1")) input.push_back(static_cast<std::uint8_t>(c));
  input.insert(input.end(), {0x05, 0x80, 0x03, 'd', 'o', 'c', 0x01, 'k', 0x01});
  const std::uint32_t crc = platform::crypto::crc32(input);
  // The top byte of the CRC is dropped and the rest is stored highest byte first: a CRC of
  // 0x12345678 would give 34 56 78.
  const std::array<std::uint8_t, 3> want = {static_cast<std::uint8_t>(crc >> 16), static_cast<std::uint8_t>(crc >> 8),
                                            static_cast<std::uint8_t>(crc)};
  EXPECT_EQ(mergeable_marker_bytes(parent, "k", CT::kList), want);
}

TEST(Mergeable, MarkerRecognition) {
  const ContainerID parent = ContainerID::normal(9, 4, CT::kMap);
  for (ContainerType type : {CT::kText, CT::kMap, CT::kList, CT::kMovableList, CT::kTree, CT::kCounter}) {
    EXPECT_EQ(mergeable_marker_container_type(parent, "k", SorvValue::binary(marker(parent, "k", type))), type);
  }
  const Bytes good = marker(parent, "k", CT::kText);
  auto recognised = [&](const SorvValue& v) { return mergeable_marker_container_type(parent, "k", v).has_value(); };
  // A marker is valid only where it was made: the next two checks change the key, then the
  // parent's counter from 4 to 5.
  EXPECT_FALSE(recognised(SorvValue::binary(marker(parent, "other", CT::kText))));
  EXPECT_FALSE(mergeable_marker_container_type(ContainerID::normal(9, 5, CT::kMap), "k", SorvValue::binary(good)));
  // The same eight bytes held as a string are not a marker; the value has to be binary.
  EXPECT_FALSE(recognised(SorvValue::string(std::string(good.begin(), good.end()))));
  Bytes short_marker(good.begin(), good.end() - 1);
  EXPECT_FALSE(recognised(SorvValue::binary(short_marker)));
  Bytes long_marker = good;
  long_marker.push_back(0);
  EXPECT_FALSE(recognised(SorvValue::binary(long_marker)));
  Bytes bad_magic = good;
  bad_magic[0] = 0x01;
  EXPECT_FALSE(recognised(SorvValue::binary(bad_magic)));
  // Type 6 with a checksum computed for it is still refused.
  const auto sum6 = mergeable_marker_bytes(parent, "k", CT::unknown(6));
  EXPECT_FALSE(recognised(SorvValue::binary({0x00, 0x53, 0x4D, 0x01, 6, sum6[0], sum6[1], sum6[2]})));
  Bytes other_type = good;
  // The type byte now says map while the checksum is still the one computed for text, so the two
  // disagree.
  other_type[4] = CT::kMap.to_wire_code();
  EXPECT_FALSE(recognised(SorvValue::binary(other_type)));
}

}  // namespace
}  // namespace velkor::docengine
