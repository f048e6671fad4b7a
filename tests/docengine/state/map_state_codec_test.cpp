#include "docengine/state/map_state_codec.h"

#include <gtest/gtest.h>

#include "docengine/columnar/primitives.h"
#include "docengine/encoding/state_ids.h"

namespace velkor::docengine {
namespace {

ContainerIdx map_idx() { return ContainerIdx::from_parts(ContainerType::kMap, 3); }

// The value part decoded, and the state part after it.
std::pair<SorvValue, Bytes> split_map(const Bytes& bytes) {
  ByteView in(bytes);
  SorvMap entries;
  const std::uint64_t n = *read_u64(in);
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::string key(*read_text(in));
    entries.emplace(key, *SorvValue::read_compact(in));
  }
  return {SorvValue::map(std::move(entries)), Bytes(in.begin(), in.end())};
}

std::string map_error(const SorvValue& value, const Bytes& state) {
  auto r = decode_map_state(map_idx(), value, ByteView(state));
  return r ? "ok" : r.error().display();
}

TEST(MapStateBytes, DeletedKeysComeFirstThenEveryKeyInByteOrder) {
  MapState empty(map_idx());
  Bytes none;
  encode_map_state(empty, none);
  EXPECT_EQ(none, (Bytes{0x00, 0x00, 0x00}));

  MapState s(map_idx());
  s.insert(InternalString("b"), MapValue{SorvValue::i64(1), 5, 0x22});
  s.insert(InternalString("a"), MapValue{std::nullopt, 7, 0x11});
  Bytes bytes;
  encode_map_state(s, bytes);
  auto [value, state] = split_map(bytes);
  Bytes expected{0x01, 0x01, 'a'};
  write_peer_table(expected, {0x11, 0x22});
  expected.insert(expected.end(), {0x00, 0x07, 0x01, 0x05});
  EXPECT_EQ(state, expected);
  auto back = decode_map_state(map_idx(), value, ByteView(state));
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back->get(InternalString("a")), (MapValue{std::nullopt, 7, 0x11}));
  EXPECT_EQ(*back->get(InternalString("b")), (MapValue{SorvValue::i64(1), 5, 0x22}));
  Bytes again;
  encode_map_state(*back, again);
  EXPECT_EQ(again, bytes);

  Bytes trailing = state;
  trailing.push_back(0);
  EXPECT_EQ(map_error(value, trailing), "Decode error: (Decode map state failed)");
}

TEST(MapStateBytes, RefusedStateParts) {
  const SorvValue one = SorvValue::map({{"k", SorvValue::i64(1)}});
  Bytes lamport_2_32{0x00};
  write_peer_table(lamport_2_32, {9});
  lamport_2_32.push_back(0x00);
  write_u64(lamport_2_32, 1ULL << 32);
  EXPECT_EQ(map_error(one, lamport_2_32), "Decode error: (Decode map state failed: lamport overflow)");

  Bytes peer_past{0x00};
  write_peer_table(peer_past, {9});
  peer_past.insert(peer_past.end(), {0x01, 0x01});
  EXPECT_EQ(map_error(one, peer_past), "Decode error: (Decode map state failed: peer index out of range)");

  Bytes huge;
  write_u64(huge, 1'000'000'000);
  huge.insert(huge.end(), {0x01, 'x'});
  EXPECT_EQ(map_error(one, huge), "Decode error: (Decode map keys_with_none_value failed)");

  Bytes cut{0x00};
  write_peer_table(cut, {9});
  cut.push_back(0x00);
  EXPECT_EQ(map_error(one, cut), "Decode error: (Decode map state failed: invalid integer)");
}

TEST(CounterStateBytes, EmptyStatePartOnly) {
  Bytes bytes;
  encode_counter_state(CounterState{2.5, ContainerIdx::from_parts(ContainerType::kCounter, 1)}, bytes);
  EXPECT_EQ(bytes.size(), 8U);
  ByteView in(bytes);
  const double total = *read_f64(in);
  auto back = decode_counter_state(ContainerIdx::from_parts(ContainerType::kCounter, 1), SorvValue::f64(total), in);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->value, 2.5);
  const Bytes extra{0x00};
  auto refused = decode_counter_state(ContainerIdx::from_parts(ContainerType::kCounter, 1), SorvValue::f64(1),
                                      ByteView(extra));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "Decode error: (Decode counter state failed)");
}

}  // namespace
}  // namespace velkor::docengine
