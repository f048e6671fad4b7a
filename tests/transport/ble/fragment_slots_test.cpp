// The payloads of one message's fragments in one buffer, against a map of
// index to bytes: whatever is stored, replaced or dropped in whatever
// order, each index reads back what was put last, the joined bytes are the
// payloads in index order, and the buffer never grows past what the
// payloads may take.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>

#include "transport/ble/fragment_frame.h"
#include "transport/ble/fragment_slots.h"

namespace velkor::transport::ble {
namespace {

Bytes joined_of(const std::map<std::uint16_t, Bytes>& model) {
  Bytes joined;
  for (const auto& [index, payload] : model) joined.insert(joined.end(), payload.begin(), payload.end());
  return joined;
}

void expect_same(const FragmentSlots& slots, const std::map<std::uint16_t, Bytes>& model) {
  std::uint64_t bytes = 0;
  for (std::uint16_t index = 0; index < slots.count(); ++index) {
    const auto it = model.find(index);
    ASSERT_EQ(slots.has(index), it != model.end()) << index;
    if (it == model.end()) continue;
    const ByteView held = *slots.at(index);
    ASSERT_TRUE(std::ranges::equal(held, it->second)) << index;
    ASSERT_TRUE(slots.holds(index, it->second)) << index;
    bytes += it->second.size();
  }
  EXPECT_EQ(slots.stored(), model.size());
  EXPECT_EQ(slots.payload_bytes(), bytes);
}

// Seeded runs of puts (new payloads, rewrites shorter and longer than the
// one held, rewrites of the same bytes) and erases; payloads up to 4 KiB
// and whole sets near the size limit.
TEST(FragmentSlots, HoldsWhatWasPutLastAtEveryIndex) {
  for (const std::uint32_t seed : {1U, 2U, 3U, 4U, 5U, 6U}) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    const auto count = static_cast<std::uint16_t>(std::uniform_int_distribution<int>(2, 512)(random));
    const std::size_t largest = seed % 2 == 0 ? 4096 : MAX_ASSEMBLY_BYTES / count;
    FragmentSlots slots(count, std::uniform_int_distribution<std::size_t>(0, largest)(random));
    std::map<std::uint16_t, Bytes> model;
    for (int step = 0; step < 3000; ++step) {
      const auto index = static_cast<std::uint16_t>(std::uniform_int_distribution<int>(0, count - 1)(random));
      if (std::uniform_int_distribution<int>(0, 9)(random) == 0) {
        slots.erase(index);
        model.erase(index);
      } else {
        Bytes payload(std::uniform_int_distribution<std::size_t>(0, largest)(random));
        for (std::uint8_t& byte : payload) byte = static_cast<std::uint8_t>(random());
        slots.put(index, payload);
        model[index] = payload;
      }
      ASSERT_LE(slots.heap_bytes(), MAX_ASSEMBLY_BYTES + count * FragmentSlots::kBytesPerSlot) << step;
      if (step % 97 == 0) expect_same(slots, model);
    }
    expect_same(slots, model);
    for (std::uint16_t index = 0; index < count; ++index) {
      if (!model.contains(index)) {
        model[index] = Bytes(index % 7, static_cast<std::uint8_t>(index));
        slots.put(index, model[index]);
      }
    }
    ASSERT_TRUE(slots.complete());
    EXPECT_TRUE(std::ranges::equal(slots.joined(), joined_of(model)));
    slots.shrink();
    EXPECT_EQ(slots.heap_bytes(), slots.payload_bytes() + count * FragmentSlots::kBytesPerSlot);
    EXPECT_TRUE(std::ranges::equal(slots.laid_out(), joined_of(model)));
    expect_same(slots, model);
  }
}

// Frames in index order, as a sender cuts them, lie in the buffer as the
// joined bytes already: joining them moves nothing.
TEST(FragmentSlots, FramesInOrderAreJoinedWhereTheyLie) {
  FragmentSlots slots(4, 100);
  for (std::uint16_t index = 0; index < 4; ++index) slots.put(index, Bytes(index == 3 ? 10 : 100, 'a' + index));
  const std::uint8_t* before = slots.laid_out().data();
  EXPECT_EQ(slots.joined().data(), before);
  EXPECT_EQ(slots.joined().size(), 310U);
}

}  // namespace
}  // namespace velkor::transport::ble
