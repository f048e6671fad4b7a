/*
 * Checks the stored bytes of map and counter states by encoding a state, splitting off the value
 * part and decoding the rest against it. The value part always comes first, and the decoders take
 * it already parsed together with the remaining bytes, which they must use up completely. Maps add
 * the deleted keys, a peer table and one write stamp per key. Counters add something only when the
 * total alone does not give the exact sum. Hand-built damaged inputs pin the error texts.
 */
#include "docengine/state/map_state_codec.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <limits>

#include "docengine/columnar/primitives.h"
#include "docengine/encoding/state_ids.h"
#include "platform/codec/hex.h"

namespace velkor::docengine {
namespace {

ContainerIdx map_idx() { return ContainerIdx::from_parts(ContainerType::kMap, 3); }

// The value part decoded, and the state part after it.
std::pair<SorvValue, Bytes> split_map(const Bytes& bytes) {
  // Each read advances this view, so what is left after the last entry is the state part. The
  // reads are dereferenced unchecked, so the input must be well formed.
  ByteView in(bytes);
  SorvMap entries;
  const std::uint64_t n = *read_u64(in);
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::string key(*read_text(in));
    entries.emplace(key, *SorvValue::read_compact(in));
  }
  return {SorvValue::map(std::move(entries)), Bytes(in.begin(), in.end())};
}

// Success becomes "ok", which matches none of the expected error texts, so an input accepted by
// mistake fails the comparison.
std::string map_error(const SorvValue& value, const Bytes& state) {
  auto r = decode_map_state(map_idx(), value, ByteView(state));
  return r ? "ok" : r.error().display();
}

TEST(MapStateBytes, DeletedKeysComeFirstThenEveryKeyInByteOrder) {
  MapState empty(map_idx());
  Bytes none;
  encode_map_state(empty, none);
  // An empty map still writes three zero counts: entries, deleted keys and peers.
  EXPECT_EQ(none, (Bytes{0x00, 0x00, 0x00}));

  MapState s(map_idx());
  // Inserted in the order b, a, so the a-before-b order in the bytes cannot come from insertion
  // order.
  s.insert(InternalString("b"), MapValue{SorvValue::i64(1), 5, 0x22});
  s.insert(InternalString("a"), MapValue{std::nullopt, 7, 0x11});
  Bytes bytes;
  encode_map_state(s, bytes);
  auto [value, state] = split_map(bytes);
  Bytes expected{0x01, 0x01, 'a'};
  write_peer_table(expected, {0x11, 0x22});
  // Peer index and Lamport for each key in turn: a has index 0 (0x11) and Lamport 7, b has index 1
  // (0x22) and Lamport 5. The deleted key takes its place among the others here.
  expected.insert(expected.end(), {0x00, 0x07, 0x01, 0x05});
  EXPECT_EQ(state, expected);
  auto back = decode_map_state(map_idx(), value, ByteView(state));
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back->get(InternalString("a")), (MapValue{std::nullopt, 7, 0x11}));
  EXPECT_EQ(*back->get(InternalString("b")), (MapValue{SorvValue::i64(1), 5, 0x22}));
  Bytes again;
  encode_map_state(*back, again);
  // The comparison covers the value part as well, so the tombstone must survive without turning
  // into an entry.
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
  // A Lamport has 32 bits, so the largest is 4294967295 and this is one more.
  write_u64(lamport_2_32, 1ULL << 32);
  EXPECT_EQ(map_error(one, lamport_2_32), "Decode error: (Decode map state failed: lamport overflow)");

  Bytes peer_past{0x00};
  write_peer_table(peer_past, {9});
  // The table holds one peer, so index 0 is the only valid one.
  peer_past.insert(peer_past.end(), {0x01, 0x01});
  EXPECT_EQ(map_error(one, peer_past), "Decode error: (Decode map state failed: peer index out of range)");

  Bytes huge;
  // The count promises a billion deleted keys but a single one follows, so reading them runs out
  // of input.
  write_u64(huge, 1'000'000'000);
  huge.insert(huge.end(), {0x01, 'x'});
  EXPECT_EQ(map_error(one, huge), "Decode error: (Decode map keys_with_none_value failed)");

  Bytes cut{0x00};
  write_peer_table(cut, {9});
  // The peer index is there, but the input ends where the Lamport should begin.
  cut.push_back(0x00);
  EXPECT_EQ(map_error(one, cut), "Decode error: (Decode map state failed: invalid integer)");
}

TEST(CounterStateBytes, EmptyStatePartOnly) {
  Bytes bytes;
  encode_counter_state(CounterState{2.5, ContainerIdx::from_parts(ContainerType::kCounter, 1)}, bytes);
  // A single increment of 2.5 is held exactly by the total, so nothing follows its eight bytes.
  EXPECT_EQ(bytes.size(), 8U);
  ByteView in(bytes);
  const double total = *read_f64(in);
  auto back = decode_counter_state(ContainerIdx::from_parts(ContainerType::kCounter, 1), SorvValue::f64(total), in);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->value, 2.5);
  // Even one zero byte is refused when the total needs no state part.
  const Bytes extra{0x00};
  auto refused = decode_counter_state(ContainerIdx::from_parts(ContainerType::kCounter, 1), SorvValue::f64(1),
                                      ByteView(extra));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "Decode error: (Decode counter state failed)");
}

ContainerIdx counter_idx() { return ContainerIdx::from_parts(ContainerType::kCounter, 1); }

CounterState counter_of(const std::vector<double>& increments) {
  CounterState state{0.0, counter_idx()};
  // Increments go in one at a time, as local ops would, so the state gathers the exact sum and not
  // just a rounded total.
  for (double amount : increments) state.apply_local_op(CounterIncrement{amount});
  return state;
}

// Stored bytes as the container keeps them: the total, then the state part.
std::expected<CounterState, SorvError> decode_counter(const Bytes& bytes) {
  ByteView in(bytes);
  const auto total = read_f64(in);
  // This text differs from the codec's own message, so an input too short for a total cannot pass
  // for a refusal by the state decoder.
  if (!total) return std::unexpected(SorvError::decode_error("no total"));
  return decode_counter_state(counter_idx(), SorvValue::f64(*total), in);
}

// What earlier versions stored reads as the exact sum it was; today's bytes
// are the same while the total is finite, and the accumulator's words,
// bounded, past the largest double where the parts were a largest double
// each.
TEST(CounterStateBytes, EarlierRestsReadExactlyAndSumsPastTheLargestDoubleStayBounded) {
  struct Case {
    std::vector<double> increments;
    std::string earlier_bytes;
    // True where encoding today gives other bytes than the earlier ones for the same sum.
    bool rewritten;
  };
  const Case cases[] = {
      {{0.1, 0.2}, "343333333333d33f0100000000000080bc", false},
      {{DBL_MAX, DBL_MAX, DBL_MAX}, "000000000000f07f02ffffffffffffef7fffffffffffffef7f", true},
      {{-DBL_MAX, -DBL_MAX, 0.5}, "000000000000f0ff02ffffffffffffefff000000000000e03f", true},
      {{2.5}, "0000000000000440", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.earlier_bytes);
    const CounterState built = counter_of(c.increments);
    const auto earlier = decode_counter(platform::codec::hex_decode(c.earlier_bytes).value());
    ASSERT_TRUE(earlier);
    EXPECT_EQ(earlier->value, built.value);
    // Comparing totals is not enough: past the largest double both are infinite whatever the sum
    // was, so the exact sums are compared too.
    EXPECT_EQ(earlier->exact(), built.exact());
    Bytes today;
    encode_counter_state(built, today);
    EXPECT_EQ(platform::codec::hex_encode(today) != c.earlier_bytes, c.rewritten);
    // Eight bytes of total, one leading byte and 34 varints of at most ten bytes each: 349 at
    // most, however many increments went in.
    EXPECT_LE(today.size(), 8U + 1U + 34U * 10U);
    const auto back = decode_counter(today);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->exact(), built.exact());
  }

  // An infinity or NaN among the increments: the total alone.
  for (double special : {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
    Bytes bytes;
    encode_counter_state(counter_of({DBL_MAX, DBL_MAX, 0.1, special}), bytes);
    EXPECT_EQ(bytes.size(), 8U);
  }
}

TEST(CounterStateBytes, MalformedWordsAreRefused) {
  Bytes words;
  encode_counter_state(counter_of({DBL_MAX, DBL_MAX}), words);
  // The untouched bytes must decode, so that each refusal below is due to its own change.
  ASSERT_TRUE(decode_counter(words));
  // Replaces the eight-byte total and keeps the words. These add up to a positive sum past the
  // largest double, so positive infinity is the only total that agrees with them.
  const auto with_total = [&](double total) {
    Bytes out;
    write_f64(out, total);
    out.insert(out.end(), words.begin() + 8, words.end());
    return out;
  };
  Bytes trailing = words;
  trailing.push_back(0);
  // Has the full number of words, so its length is not at fault: words are accepted only for a sum
  // too large for a double.
  Bytes in_range;
  write_f64(in_range, 1.0);
  write_u64(in_range, 0);
  for (std::size_t i = 0; i < ExactSum::kWords; ++i) write_u64(in_range, i == 0 ? 1 : 0);
  const std::vector<std::pair<const char*, Bytes>> cases{
      {"cut short", Bytes(words.begin(), words.end() - 1)},
      {"trailing byte", trailing},
      {"the other infinity", with_total(-std::numeric_limits<double>::infinity())},
      {"a finite total", with_total(DBL_MAX)},
      {"a NaN total", with_total(std::numeric_limits<double>::quiet_NaN())},
      {"a sum within the doubles", in_range},
  };
  for (const auto& [name, bytes] : cases) {
    const auto r = decode_counter(bytes);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().display(), "Decode error: (Decode counter state failed)") << name;
  }
}

}  // namespace
}  // namespace velkor::docengine
