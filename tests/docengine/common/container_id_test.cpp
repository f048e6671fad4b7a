/*
 * Fixes the identity of containers in every form they take: type codes, a byte form, a compact
 * form, texts, hashing and the packed 32-bit index. The byte form takes its whole input as one id,
 * while the compact form reads from a cursor and consumes just its own bytes. The two also number
 * the container types differently, so their type bytes can't be exchanged. Types without a known
 * code have to survive these conversions as unknown types, except that the packed index keeps just
 * part of a large code.
 */
#include "docengine/common/container_id.h"

#include <gtest/gtest.h>

#include <unordered_set>

#include "docengine/common/container_idx.h"
#include "platform/base/internal_fault.h"

namespace velkor::docengine {
namespace {

using CT = ContainerType;

TEST(ContainerType, ThreeNumberings) {
  struct Row {
    CT type;
    std::uint8_t order, wire, idx;
    const char* text;
  };
  const Row rows[] = {
      {CT::kText, 0, 2, 2, "Text"},
      {CT::kMap, 1, 0, 0, "Map"},
      {CT::kList, 2, 1, 1, "List"},
      {CT::kMovableList, 3, 4, 4, "MovableList"},
      {CT::kTree, 4, 3, 3, "Tree"},
      {CT::kCounter, 5, 5, 5, "Counter"},
      {CT::unknown(7), 7, 7, 23, "Unknown(7)"},
      {CT::unknown(6), 6, 6, 22, "Unknown(6)"},
      {CT::unknown(200), 200, 200, 24, "Unknown(200)"},
  };
  // The index code is not read back in this loop, because Unknown(200) could not pass: its code
  // keeps 200 % 16 = 8 and adds 16, giving 24, which reads as Unknown(8).
  for (const auto& r : rows) {
    EXPECT_EQ(r.type.to_order(), r.order) << r.text;
    EXPECT_EQ(r.type.to_wire_code(), r.wire) << r.text;
    EXPECT_EQ(r.type.to_idx_code(), r.idx) << r.text;
    EXPECT_EQ(r.type.to_string(), r.text);
    EXPECT_EQ(CT::from_order(r.order), r.type) << r.text;
    EXPECT_EQ(CT::from_wire_code(r.wire), r.type) << r.text;
  }
  EXPECT_EQ(CT::from_idx_code(23), CT::unknown(7));
  // A code below 16 that matches no known type is taken as it stands.
  EXPECT_EQ(CT::from_idx_code(9), CT::unknown(9));
  // Unknown codes of 16 and more lose their upper bits.
  EXPECT_EQ(CT::from_idx_code(24), CT::unknown(8));
}

TEST(ContainerId, ByteFormExamples) {
  // A normal id is 13 bytes: the wire code of the type, then 1 in eight and 2 in four
  // little-endian bytes.
  const Bytes normal = {0x01, 0x01, 0, 0, 0, 0, 0, 0, 0, 0x02, 0, 0, 0};
  EXPECT_EQ(ContainerID::normal(1, 2, CT::kList).to_bytes(), normal);
  EXPECT_EQ(*container_id_from_bytes(normal), ContainerID::normal(1, 2, CT::kList));

  // The high bit of the first byte marks a root, and the other bits are the wire code, 0 for a
  // map. A varint name length and the name follow.
  const Bytes root_map = {0x80, 0x01, 0x61};
  EXPECT_EQ(ContainerID::root("a", CT::kMap).to_bytes(), root_map);
  EXPECT_EQ(*container_id_from_bytes(root_map), ContainerID::root("a", CT::kMap));

  const Bytes root_counter = {0x85, 0x00};
  EXPECT_EQ(ContainerID::root("", CT::kCounter).to_bytes(), root_counter);
  EXPECT_EQ(*container_id_from_bytes(root_counter), ContainerID::root("", CT::kCounter));

  // An unknown type has to come back byte for byte after decoding.
  const Bytes unknown_root = {0x86, 0x02, 'h', 'i'};
  auto unknown = container_id_from_bytes(unknown_root);
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(unknown->container_type(), CT::unknown(6));
  EXPECT_EQ(unknown->to_bytes(), unknown_root);

  const ContainerID negative = ContainerID::normal(0xFFFF'FFFF'FFFF'FFFEull, -5, CT::kTree);
  EXPECT_EQ(*container_id_from_bytes(negative.to_bytes()), negative);

  const std::string long_name(200, 'n');
  const ContainerID long_root = ContainerID::root(long_name, CT::kText);
  // A length of 200 no longer fits one varint byte, so the prefix takes two.
  EXPECT_EQ(long_root.to_bytes().size(), 1u + 2u + 200u);
  EXPECT_EQ(*container_id_from_bytes(long_root.to_bytes()), long_root);
}

TEST(ContainerId, MalformedByteForms) {
  // A normal id has one valid size, which is why 12 and 14 bytes both fail, and a root's name has
  // to end exactly where the input does. The various causes share one error text.
  const Bytes bad[] = {
      {},
      Bytes(12, 0x01),
      Bytes(14, 0x01),
      {0x80, 0x02, 0x61},                                            // length one more than follows
      {0x80, 0x00, 0x61},                                            // length one less than follows
      {0x80, 0x02, 0xC3, 0x28},                                      // not UTF-8
      {0x80, 0x80},                                                  // length never ends
      {0x80},                                                        // no length
      {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02},  // length past 64 bits
  };
  for (const auto& input : bad) {
    auto id = container_id_from_bytes(input);
    ASSERT_FALSE(id.has_value()) << input.size();
    EXPECT_EQ(id.error().display(), "Decode error: (Decode container id failed)");
  }
  EXPECT_THROW(container_id_from_bytes_or_panic(Bytes{0x80, 0x05}), InternalFault);
}

TEST(ContainerId, InlineAndInternedNamesCompareByText) {
  // Seven bytes is the longest name stored inline here and eight is already interned. Both have to
  // survive the byte form and compare equal afterwards.
  const ContainerID seven = ContainerID::root("abcdefg", CT::kMap);
  const ContainerID eight = ContainerID::root("abcdefgh", CT::kMap);
  EXPECT_TRUE(seven.name().is_inline());
  EXPECT_FALSE(eight.name().is_inline());
  EXPECT_EQ(*container_id_from_bytes(seven.to_bytes()), seven);
  EXPECT_EQ(*container_id_from_bytes(eight.to_bytes()), eight);
  EXPECT_NE(seven, eight);
  EXPECT_NE(ContainerID::root("a", CT::kMap), ContainerID::root("a", CT::kList));
  // A root whose name spells a normal id's text is still a root.
  EXPECT_NE(ContainerID::root("4@7", CT::kList), ContainerID::normal(7, 4, CT::kList));
  // Neither an empty name nor zero numbers make a root equal to a normal id.
  EXPECT_NE(ContainerID::root("", CT::kText), ContainerID::normal(0, 0, CT::kText));
}

TEST(ContainerId, TextForms) {
  EXPECT_EQ(ContainerID::root("doc", CT::kMap).to_string(), "cid:root-doc:Map");
  // The second argument is printed first: normal(7, 4) reads 4@7.
  EXPECT_EQ(ContainerID::normal(7, 4, CT::kList).to_string(), "cid:4@7:List");
  EXPECT_EQ(ContainerID::normal(7, -4, CT::unknown(9)).to_string(), "cid:-4@7:Unknown(9)");
  EXPECT_EQ(ContainerID::root("doc", CT::kMap).debug_string(), "Root(\"doc\" Map)");
  EXPECT_EQ(ContainerID::normal(7, 4, CT::kList).debug_string(), "Normal(List 4@7)");
}

TEST(ContainerId, CompactForm) {
  struct Case {
    ContainerID id;
    Bytes bytes;
  };
  // A tag of 0 is a root and 1 a normal id. The type byte comes last and uses the order numbering,
  // so a map is 1 here but 0 in the byte form. The second number is zigzag coded: -1 becomes 0x01,
  // and INT32_MIN becomes 2^32 - 1, which fills five bytes.
  const Case cases[] = {
      {ContainerID::root("a", CT::kMap), {0x00, 0x01, 0x61, 0x01}},
      {ContainerID::root("", CT::kText), {0x00, 0x00, 0x00}},
      {ContainerID::normal(5, 0, CT::kText), {0x01, 0x05, 0x00, 0x00}},
      {ContainerID::normal(300, -1, CT::kCounter), {0x01, 0xAC, 0x02, 0x01, 0x05}},
      {ContainerID::normal(1, INT32_MIN, CT::unknown(9)), {0x01, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x09}},
  };
  for (const auto& c : cases) {
    Bytes out;
    c.id.write_compact(out);
    EXPECT_EQ(out, c.bytes) << c.id.to_string();
    ByteView input = c.bytes;
    auto back = ContainerID::read_compact(input);
    ASSERT_TRUE(back.has_value()) << c.id.to_string();
    EXPECT_EQ(*back, c.id);
    EXPECT_TRUE(input.empty());
  }
}

TEST(ContainerId, CompactFormFailures) {
  using CK = platform::codec::CodecError::Kind;
  // The overflow case differs from the valid INT32_MIN encoding in its fifth length byte: 0x1F
  // sets bit 32, where 0x0F stops at bit 31.
  const std::pair<Bytes, CK> cases[] = {
      {{}, CK::UnexpectedEnd},
      {{0x02}, CK::InvalidFormat},
      {{0x00, 0x02, 0x61}, CK::UnexpectedEnd},
      {{0x00, 0x01, 0x61}, CK::UnexpectedEnd},  // no type byte
      {{0x00, 0x01, 0xFF, 0x00}, CK::InvalidCharacter},
      {{0x01, 0x05, 0xFF, 0xFF, 0xFF, 0xFF, 0x1F, 0x00}, CK::Overflow},
      {{0x01, 0x05}, CK::UnexpectedEnd},
  };
  for (const auto& [bytes, kind] : cases) {
    ByteView input = bytes;
    auto id = ContainerID::read_compact(input);
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(id.error().kind, kind);
  }
}

TEST(ContainerId, MutatedInputsFailCleanly) {
  const ContainerID ids[] = {ContainerID::root("a rather long name", CT::kMap),
                             ContainerID::normal(123456789, -77, CT::kMovableList)};
  for (const auto& id : ids) {
    Bytes bytes = id.to_bytes();
    Bytes compact;
    id.write_compact(compact);
    for (const Bytes* form : {&bytes, &compact}) {
      for (std::size_t cut = 0; cut < form->size(); ++cut) {
        Bytes truncated(form->begin(), form->begin() + static_cast<std::ptrdiff_t>(cut));
        // Prefixes of the compact form are left out, since one may be a valid byte form: the
        // root's compact form starts with 0x00, so its first 13 bytes read as a normal id.
        if (form == &bytes) {
          EXPECT_FALSE(container_id_from_bytes(truncated).has_value());
        }
        ByteView input = truncated;
        // This holds for prefixes of the byte form too, because these start with 0x80 or 0x04 and
        // neither is a compact tag.
        EXPECT_FALSE(ContainerID::read_compact(input).has_value());
      }
      for (std::size_t i = 0; i < form->size(); ++i) {
        // 0x80 flips the root mark or a varint's continuation bit, 0x01 the lowest bit and 0xFF
        // the whole byte. A changed input may still be a valid id, so the results are dropped and
        // the calls merely have to return.
        for (std::uint8_t flip : {0x01, 0x80, 0xFF}) {
          Bytes mutated = *form;
          mutated[i] ^= flip;
          (void)container_id_from_bytes(mutated);
          ByteView input = mutated;
          (void)ContainerID::read_compact(input);
        }
      }
    }
  }
}

TEST(ContainerId, HashFollowsEquality) {
  std::unordered_set<ContainerID> set;
  set.insert(ContainerID::root("abcdefgh", CT::kMap));
  set.insert(ContainerID::root(std::string("abcdefgh"), CT::kMap));
  set.insert(ContainerID::root("abcdefgh", CT::kList));
  set.insert(ContainerID::normal(1, 2, CT::kMap));
  set.insert(ContainerID::normal(1, 2, CT::kMap));
  set.insert(ContainerID::normal(1, 2, CT::unknown(7)));
  set.insert(ContainerID::normal(1, 2, CT::unknown(8)));
  // Seven inserts with two repeats leave five: a root map, a root list and three normal ids that
  // differ in type alone.
  EXPECT_EQ(set.size(), 5u);
}

TEST(ContainerIdx, Layout) {
  const ContainerIdx text5 = ContainerIdx::from_parts(CT::kText, 5);
  // The index code of the type sits above bit 27 and the position below it: a text has code 2, and
  // 2 << 27 is 0x1000'0000.
  EXPECT_EQ(text5.to_raw(), 0x1000'0005u);
  EXPECT_EQ(text5.debug_string(), "ContainerIdx(Text 5)");
  EXPECT_EQ(text5.get_type(), CT::kText);
  EXPECT_EQ(text5.position(), 5u);
  const ContainerIdx unknown = ContainerIdx::from_parts(CT::unknown(7), 3);
  EXPECT_EQ(unknown.to_raw() >> 27, 23u);
  EXPECT_EQ(unknown.get_type(), CT::unknown(7));
  // kMaxContainers is an exclusive bound. The highest position must not spill into the type bits,
  // and the bound itself is refused.
  const ContainerIdx last = ContainerIdx::from_parts(CT::kCounter, ContainerIdx::kMaxContainers - 1);
  EXPECT_EQ(last.get_type(), CT::kCounter);
  EXPECT_EQ(last.position(), ContainerIdx::kMaxContainers - 1);
  EXPECT_THROW((void)ContainerIdx::from_parts(CT::kMap, ContainerIdx::kMaxContainers), InternalFault);
}

}  // namespace
}  // namespace velkor::docengine
