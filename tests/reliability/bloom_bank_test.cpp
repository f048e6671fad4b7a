/*
 * Checks a bank of Bloom filters that forgets old ids by turning through its slots on a manual
 * clock. An id hashes to bit positions, an insertion sets those bits in the current slot, and a
 * lookup also sees the older slots. insert and test_and_rotate move on when the period is over,
 * and a reused slot starts empty, while test leaves the rotation alone. The later tests compare
 * the fill level and the false-positive estimate with worked numbers and with a measured rate.
 */
#include "reliability/bloom_bank.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "fixtures.h"

namespace velkor::reliability {
namespace {

using platform::codec::Uuid;
using testing::id_n;
using testing::manual_clock;

constexpr const char* kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";

TEST(BloomBank, PositionsOfAFixedIdWorkedByHand) {
  // h1 = FNV-1a from 0xcbf29ce484222325 = 0x44c0fd0eda5f3e61,
  // h2 = FNV-1a from 0x5f356495, OR 1 = 0xc5a6c70278ea71b1;
  // position i = (h1 + i·h2 mod 2^64) mod m.
  EXPECT_EQ(BloomBank::bloom_indices(1'048'576, 7, kId),
            (std::vector<std::uint64_t>{999009, 634898, 270787, 955252, 591141, 227030, 911495}));
  // 1000 does not divide 2^64, so the wrap-around shows in the positions. The step is 753 (h2 mod
  // 1000), but 137 when the sum passes 2^64, since 2^64 mod 1000 is 616: 49 to 186 wraps, 186 to
  // 939 does not. Reducing h1 and h2 mod m first would give other positions.
  EXPECT_EQ(BloomBank::bloom_indices(1000, 7, kId), (std::vector<std::uint64_t>{49, 186, 939, 76, 213, 350, 103}));
  EXPECT_EQ(BloomBank::bloom_indices(1000, 2, kId), (std::vector<std::uint64_t>{49, 186}));
}

TEST(BloomBank, InsertSetsTheBitsOfTheCurrentSlot) {
  auto clock = manual_clock();
  BloomBank bank(1000, 7, 2, 60, clock);
  EXPECT_EQ(bank.slots()[0].bits.size(), 16u);  // ⌈1000 / 64⌉
  bank.insert(kId);
  const BloomSlot& slot = bank.slots()[0];
  EXPECT_EQ(slot.inserted, 1u);
  std::set<std::uint64_t> set_bits;
  for (std::size_t w = 0; w < slot.bits.size(); ++w) {
    for (unsigned b = 0; b < 64; ++b) {
      // Position p lives in word p / 64 at bit p mod 64, so 939 is bit 43 of word 14.
      if ((slot.bits[w] >> b) & 1U) set_bits.insert(w * 64 + b);
    }
  }
  EXPECT_EQ(set_bits, (std::set<std::uint64_t>{49, 186, 939, 76, 213, 350, 103}));
  EXPECT_EQ(bank.slots()[1].inserted, 0u);
  EXPECT_TRUE(bank.test(kId));
  EXPECT_FALSE(bank.test(id_n(1).to_string()));
}

// With two slots and regular checks an id lives between one and two periods, depending on how late
// in its slot's turn it was inserted. This one goes in right after a rotation and gets the full
// two, from 10 s to 30 s.
TEST(BloomBank, AnIdStaysPositiveUntilItsSlotIsReused) {
  auto clock = manual_clock();
  BloomBank bank(4096, 7, 2, 10, clock);
  const std::string id = id_n(1).to_string();
  clock->advance_secs(10);
  EXPECT_FALSE(bank.test_and_rotate(id));  // the rotation at P
  ASSERT_EQ(bank.current(), 1u);
  bank.insert(id);

  struct Step {
    std::uint64_t advance_ms;
    bool positive;
    std::size_t current;
  };
  const Step steps[] = {
      {9'999, true, 1},  // 2P − 1 ms: elapsed truncates to 9 s
      {1, true, 0},      // 2P: first rotation after it, the other slot
      {9'999, true, 0},  // just before the second rotation after it
      {1, false, 1},     // 3P: its slot is cleared
  };
  for (const Step& step : steps) {
    clock->advance_millis(step.advance_ms);
    // The negative answer at 30 s shows that the rotation, with its clearing, comes before the
    // lookup in the same call.
    EXPECT_EQ(bank.test_and_rotate(id), step.positive);
    EXPECT_EQ(bank.current(), step.current);
  }
}

TEST(BloomBank, TestNeverRotates) {
  auto clock = manual_clock();
  BloomBank bank(4096, 7, 2, 10, clock);
  bank.insert(kId);
  clock->advance_secs(1000);
  EXPECT_TRUE(bank.test(kId));
  EXPECT_EQ(bank.current(), 0u);
}

// A late check moves one slot and restarts the period at the current time, without catching up.
// Making up ten missed periods at once would clear all four slots and lose b and c.
TEST(BloomBank, ALongPauseAdvancesOneSlotPerCheck) {
  auto clock = manual_clock();
  BloomBank bank(4096, 7, 4, 10, clock);
  const std::string a = id_n(1).to_string(), b = id_n(2).to_string(), c = id_n(3).to_string();
  bank.insert(a);  // slot 0
  clock->advance_secs(10);
  bank.insert(b);  // slot 1
  clock->advance_secs(10);
  bank.insert(c);  // slot 2
  ASSERT_EQ(bank.current(), 2u);

  clock->advance_secs(100);  // ten periods
  EXPECT_TRUE(bank.test_and_rotate(a));
  EXPECT_EQ(bank.current(), 3u);
  EXPECT_TRUE(bank.test(b));
  EXPECT_TRUE(bank.test(c));
  EXPECT_TRUE(bank.test_and_rotate(a));  // the pause is used up
  EXPECT_EQ(bank.current(), 3u);

  clock->advance_secs(10);
  EXPECT_FALSE(bank.test_and_rotate(a));  // slot 0 cleared now, only now
  EXPECT_TRUE(bank.test(b));
  EXPECT_TRUE(bank.test(c));
}

// If the difference of minus one hour were taken as a large unsigned time, the insertion would
// rotate first and land in slot 1.
TEST(BloomBank, WallClockGoingBackDoesNotRotate) {
  auto clock = manual_clock();
  BloomBank bank(4096, 7, 2, 10, clock);
  clock->set_unix_nanos(clock->now_unix_nanos() - 3'600'000'000'000);
  bank.insert(kId);
  EXPECT_EQ(bank.current(), 0u);
  EXPECT_TRUE(bank.test_and_rotate(kId));
}

TEST(BloomBank, AnIdCoveredByOtherInsertionsTestsPositive) {
  auto clock = manual_clock();
  const std::uint64_t m = 512, k = 3;
  BloomBank bank(m, k, 1, 60, clock);
  const std::string never = id_n(0).to_string();
  const std::vector<std::uint64_t> wanted = BloomBank::bloom_indices(m, k, never);
  std::set<std::uint64_t> missing(wanted.begin(), wanted.end());
  for (std::uint64_t n = 1; n < 100'000 && !missing.empty(); ++n) {
    const std::string other = id_n(n).to_string();
    const auto positions = BloomBank::bloom_indices(m, k, other);
    // Only ids that cover a position still missing go in. Each insertion removes at least one of
    // at most three missing positions, so three insertions or fewer are enough.
    if (std::none_of(positions.begin(), positions.end(), [&](std::uint64_t p) { return missing.contains(p); })) {
      continue;
    }
    bank.insert(other);
    for (std::uint64_t p : positions) missing.erase(p);
  }
  ASSERT_TRUE(missing.empty());
  EXPECT_TRUE(bank.test(never));
}

TEST(BloomBank, FillPercentIsCappedOnceInsertionsReachBitsDivHashes) {
  auto clock = manual_clock();
  BloomBank bank(70, 7, 2, 10, clock);  // capacity 10 insertions over the bank
  struct Step {
    std::uint64_t total;
    std::uint8_t fill;
  };
  std::uint64_t done = 0;
  // Capacity is 70 / 7 = 10 insertions, so 9 give 90 percent, and 25 would give 250 but stop at
  // 100.
  for (const Step& step : {Step{0, 0}, Step{1, 10}, Step{5, 50}, Step{9, 90}, Step{10, 100}, Step{25, 100}}) {
    while (done < step.total) {
      // This happens once, before the sixth insertion. Another elapsed period would bring slot 0
      // round again, clear its 5 insertions and break the total of 25.
      if (done == 5) {
        clock->advance_secs(10);  // the rest go to the other slot: the total spans the bank
      }
      bank.insert(id_n(done).to_string());
      ++done;
    }
    EXPECT_EQ(bank.fill_percent(), step.fill) << step.total;
  }
  EXPECT_EQ(bank.total_inserted(), 25u);
  EXPECT_EQ(bank.slots()[0].inserted, 5u);
}

// Zero capacity cannot be used as a divisor, and it gives 100 even with nothing inserted.
TEST(BloomBank, NoCapacityCountsAsFull) {
  auto clock = manual_clock();
  BloomBank bank(5, 7, 1, 10, clock);  // 5 div 7 = 0
  EXPECT_EQ(bank.fill_percent(), 100);
}

TEST(BloomBank, FalsePositiveEstimateIsTheMeanOverSlots) {
  auto clock = manual_clock();
  BloomBank bank(1000, 3, 2, 10, clock);
  EXPECT_EQ(bank.false_positive_estimate(), 0.0);
  for (std::uint64_t n = 0; n < 10; ++n) bank.insert(id_n(n).to_string());
  // (1 − e^(−3·10/1000))^3 for the full slot, 0 for the empty one, halved.
  EXPECT_NEAR(bank.false_positive_estimate(), 1.2907417996705562e-05, 1e-18);
}

TEST(BloomBank, FalsePositiveEstimateMatchesTheMeasuredRate) {
  auto clock = manual_clock();
  BloomBank bank(8192, 7, 1, 900, clock);
  std::mt19937_64 rng(20240611);
  auto random_id = [&rng] {
    std::array<std::uint8_t, 16> raw{};
    for (auto& byte : raw) byte = static_cast<std::uint8_t>(rng());
    return Uuid::from_bytes(raw).to_string();
  };
  std::set<std::string> inserted;
  while (inserted.size() < 800) {
    std::string id = random_id();
    bank.insert(id);
    inserted.insert(std::move(id));
  }
  const double estimate = bank.false_positive_estimate();
  EXPECT_NEAR(estimate, 0.007302421150094067, 1e-15);

  std::uint64_t hits = 0, probes = 0;
  while (probes < 100'000) {
    const std::string id = random_id();
    // A random id that was really inserted would count as a hit and raise the measured rate.
    if (inserted.contains(id)) continue;
    ++probes;
    if (bank.test(id)) ++hits;
  }
  const double measured = static_cast<double>(hits) / static_cast<double>(probes);
  // About 730 expected hits; the band is several standard deviations wide.
  EXPECT_GT(measured, estimate * 0.75);
  EXPECT_LT(measured, estimate * 1.25);
}

}  // namespace
}  // namespace velkor::reliability
