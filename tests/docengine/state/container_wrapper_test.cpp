// The stored bytes of one container: header cases, value parts by type, and
// re-encoding.
#include "docengine/state/container_wrapper.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "docengine/arena/shared_arena.h"
#include "docengine/container/richtext/richtext_state_codec.h"

namespace velkor::docengine {
namespace {

// Contexts made by ctx() hold a pointer to this fixture's config, so the fixture must outlive
// every context it hands out.
struct WrapperFixture {
  Configure config = Configure::make_default();
  WrapperDecodeContext ctx(ContainerType type) const {
    return WrapperDecodeContext{ContainerIdx::from_parts(type, 0), &config, 7};
  }
};

std::expected<ContainerWrapper, SorvError> parse(const Bytes& bytes) {
  return ContainerWrapper::from_bytes(BytesSlice::copy_from(bytes));
}

TEST(ContainerWrapperTest, HeaderCases) {
  const std::string failed = "Decode error: (Decode container state failed)";
  struct Case {
    const char* name;
    Bytes bytes;
    bool ok;
  };
  // After the kind byte come nine 0x80 bytes and a tenth. Each varint byte carries seven bits, so
  // the first nine cover 63 and the tenth has room for bit 63 alone: 0x01 still fits 64 bits,
  // while 0x02 would need a 65th. The closing 0x00 is the parent flag.
  Bytes ten_ending_1{0x00, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01, 0x00};
  Bytes ten_ending_2 = ten_ending_1;
  ten_ending_2[10] = 0x02;
  const std::vector<Case> cases = {
      {"empty", {}, false},
      {"type byte only", {0x00}, false},
      {"depth of ten bytes ending 1", ten_ending_1, true},
      {"depth of ten bytes ending 2", ten_ending_2, false},
      {"parent flag 2", {0x00, 0x01, 0x02}, false},
      {"parent flag 1 with truncated parent", {0x00, 0x01, 0x01, 0x00, 0x05, 'a'}, false},
      {"no parent", {0x05, 0x01, 0x00}, true},
  };
  for (const Case& c : cases) {
    auto parsed = parse(c.bytes);
    EXPECT_EQ(parsed.has_value(), c.ok) << c.name;
    // Asking for the error of a parse that succeeded is not allowed, so a wrongly accepted case is
    // reported by the check above and skipped here.
    if (!c.ok && !parsed) {
      EXPECT_EQ(parsed.error().display(), failed) << c.name;
    }
  }
}

// The header is kind 9, depth 2 and no parent; 0xAA 0xBB is a body that cannot be interpreted, so
// the value reads as null.
TEST(ContainerWrapperTest, UnknownTypeKeepsItsKindByteAndEncodesAsHeaderOnly) {
  WrapperFixture f;
  auto wrapper = parse({0x09, 0x02, 0x00, 0xAA, 0xBB});
  ASSERT_TRUE(wrapper);
  EXPECT_TRUE(wrapper->container_type().is_unknown());
  EXPECT_EQ(wrapper->container_type().unknown_code(), 9);
  const WrapperDecodeContext ctx{ContainerIdx::from_raw((25u << 27) | 3), &f.config, 7};
  EXPECT_EQ(wrapper->get_value(ctx).value(), SorvValue::null());
  ASSERT_TRUE(wrapper->decode_state(ctx));
  // Clearing the flag makes encode() rebuild the bytes from the decoded state instead of returning
  // the kept ones. That is why decode_state must come first, and why the two body bytes are gone
  // from the result.
  wrapper->set_flushed(false);
  EXPECT_EQ(wrapper->encode(), (Bytes{0x09, 0x02, 0x00}));
}

TEST(ContainerWrapperTest, MapUnderRootMapWritesParentInInternalNumbering) {
  auto arena = std::make_shared<SharedArena>();
  const ContainerIdx root = arena->register_container(ContainerID::root("m", ContainerType::kMap)).value();
  const ContainerIdx child =
      arena->register_child_container(ContainerID::normal(ID{1, 0}, ContainerType::kMap), root).value();
  ContainerWrapper wrapper(ContainerState(MapState(child)), *arena);
  const Bytes bytes = wrapper.encode();
  // Stops the test before begin() + 8 could run past the end of a shorter encoding.
  ASSERT_GE(bytes.size(), 8U);
  // Own kind 0, depth 2, parent flag 1, then the parent as a root with a one-byte name 'm' and
  // type 1, and last the empty map's entry count. A map is thus 0 as the container's own kind but
  // 1 inside the parent's ID.
  EXPECT_EQ((Bytes(bytes.begin(), bytes.begin() + 8)), (Bytes{0x00, 0x02, 0x01, 0x00, 0x01, 0x6D, 0x01, 0x00}));
  auto reparsed = parse(bytes);
  ASSERT_TRUE(reparsed);
  EXPECT_EQ(reparsed->parent(), ContainerID::root("m", ContainerType::kMap));
  EXPECT_EQ(reparsed->depth(), 2U);
}

TEST(ContainerWrapperTest, CounterValuePartLengths) {
  WrapperFixture f;
  struct Case {
    std::size_t value_bytes;
    bool ok;
  };
  // The total's 8 bytes are the value part; what follows is the state part
  // (the rest of an inexact sum), which a ninth byte alone does not form.
  for (const Case c : {Case{0, true}, Case{7, false}, Case{8, true}, Case{9, true}}) {
    Bytes bytes{0x05, 0x01, 0x00};
    Bytes value(c.value_bytes, 0);
    // The temporary Bytes lives until the end of the full expression, so its iterator stays valid
    // for the copy. In the nine-byte case the last byte stays zero.
    if (c.value_bytes >= 8) std::copy_n(Bytes{0, 0, 0, 0, 0, 0, 0x14, 0x40}.begin(), 8, value.begin());  // 5.0
    bytes.insert(bytes.end(), value.begin(), value.end());
    auto wrapper = parse(bytes);
    ASSERT_TRUE(wrapper);
    auto read = wrapper->get_value(f.ctx(ContainerType::kCounter));
    ASSERT_EQ(read.has_value(), c.ok) << c.value_bytes;
    if (!c.ok) {
      EXPECT_EQ(read.error().display(), "Decode error: (Decode counter value failed)");
    } else {
      // A counter with no value bytes at all reads as 0.0 rather than failing.
      EXPECT_EQ(*read, SorvValue::f64(c.value_bytes >= 8 ? 5.0 : 0.0));
    }
    // The value was read without touching the ninth byte, so the fault shows up only once the
    // state is decoded.
    if (c.value_bytes == 9) {
      const auto state = wrapper->decode_state(f.ctx(ContainerType::kCounter));
      ASSERT_FALSE(state.has_value());
      EXPECT_EQ(state.error().display(), "Decode error: (Decode counter state failed)");
    }
  }
}

TEST(ContainerWrapperTest, TextLengthsComeFromTheValuePart) {
  WrapperFixture f;
  // The literal is split before the b because a hex escape takes in every hex digit that follows,
  // and b is one.
  const std::string text = "a\xF0\x9F\x98\x80" "b";  // a, an emoji of four UTF-8 bytes, b
  Bytes bytes{0x02, 0x01, 0x00, static_cast<std::uint8_t>(text.size())};
  bytes.insert(bytes.end(), text.begin(), text.end());
  auto wrapper = parse(bytes);
  ASSERT_TRUE(wrapper);
  const auto ctx = f.ctx(ContainerType::kText);
  // The emoji is one code point, two UTF-16 units and four UTF-8 bytes; with a and b that gives 3,
  // 4 and 6.
  EXPECT_EQ(wrapper->text_len_unicode(ctx), 3U);
  EXPECT_EQ(wrapper->text_len_utf16(ctx), 4U);
  EXPECT_EQ(wrapper->text_len_utf8(ctx), 6U);
  // Asking for lengths must not cause the state to be decoded.
  EXPECT_FALSE(wrapper->state().has_value());
}

TEST(ContainerWrapperTest, RepeatedMapKeyKeepsTheLaterValue) {
  WrapperFixture f;
  // Two entries "k": I64(1) then "k": I64(2).
  auto wrapper = parse({0x00, 0x01, 0x00, 0x02, 0x01, 'k', 0x03, 0x02, 0x01, 'k', 0x03, 0x04});
  ASSERT_TRUE(wrapper);
  // Integers are stored zigzag, so the payload 0x02 is 1 and 0x04 is 2; the second entry wins.
  EXPECT_EQ(wrapper->map_get(f.ctx(ContainerType::kMap), "k"), SorvValue::i64(2));
  EXPECT_EQ(wrapper->map_get(f.ctx(ContainerType::kMap), "x"), std::nullopt);
}

TEST(ContainerWrapperTest, UndecodedWrapperReencodesByteForByte) {
  const Bytes bytes{0x02, 0x01, 0x00, 0x02, 'h', 'i', 0xDE, 0xAD};
  auto wrapper = parse(bytes);
  ASSERT_TRUE(wrapper);
  EXPECT_EQ(wrapper->encode(), bytes);
  // With the kept bytes disowned and no state decoded there is nothing to encode from, which is a
  // fault and not an empty result.
  wrapper->set_flushed(false);
  EXPECT_THROW((void)wrapper->encode(), InternalFault);
}

TEST(ContainerWrapperTest, EmptyRichTextStateBytes) {
  WrapperFixture f;
  const ContainerIdx idx = ContainerIdx::from_parts(ContainerType::kText, 0);
  Bytes out;
  encode_richtext_state(RichtextState(idx, f.config.text_styles), out);
  EXPECT_EQ(out, (Bytes{0x00, 0x00, 0x03, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
}

TEST(ContainerWrapperTest, StatesSurviveEncodeAndLazyDecode) {
  WrapperFixture f;
  auto arena = std::make_shared<SharedArena>();
  const ContainerIdx idx = arena->register_container(ContainerID::root("list", ContainerType::kList)).value();
  ListState list(idx);
  ContainerWrapper original(ContainerState(std::move(list)), *arena);
  const Bytes bytes = original.encode();
  auto parsed = parse(bytes);
  ASSERT_TRUE(parsed);
  const WrapperDecodeContext ctx{idx, &f.config, 7};
  EXPECT_EQ(parsed->list_len(ctx), 0U);
  ASSERT_TRUE(parsed->decode_state(ctx));
  // Without this the comparison below would merely echo the parsed bytes; now it shows that the
  // decoded state writes the same ones.
  parsed->set_flushed(false);
  EXPECT_EQ(parsed->encode(), bytes);
}

}  // namespace
}  // namespace velkor::docengine
