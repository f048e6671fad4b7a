/*
 * Remembers ids in a ring of Bloom filters, so old ids fade out without per-id bookkeeping. Two
 * seeded FNV-1a hashes turn an id into bit positions; insert sets them in the current slot, and
 * test wants all of them within a single slot. insert and test_and_rotate first run the rotation
 * check, which may step to the next slot and wipe it, while test and the estimates read the bank
 * as it stands. With n slots, an id stays findable through n − 1 rotations after its insertion.
 */
#include "reliability/bloom_bank.h"

#include <algorithm>
#include <cmath>

#include "platform/base/arith.h"
#include "platform/base/internal_fault.h"
#include "platform/time/clock.h"

namespace velkor::reliability {

namespace {

constexpr std::uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kSecondSeed = 0x5f356495ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;

std::uint64_t fnv1a(std::uint64_t seed, std::string_view text) {
  std::uint64_t h = seed;
  for (unsigned char b : text) h = (h ^ b) * kFnvPrime;
  return h;
}

// Rounds up without adding 63 first, which could wrap for huge sizes: 64 bits need 1 word, 65 need
// 2.
std::uint64_t word_count(std::uint64_t bits) { return bits / 64 + (bits % 64 != 0 ? 1 : 0); }

}  // namespace

BloomBank::BloomBank(std::uint64_t bits, std::uint64_t hash_count, std::uint64_t filter_count,
                     std::uint64_t rotation_secs, std::shared_ptr<const platform::time::Clock> clock)
    : m_(bits), k_(hash_count), rotation_secs_(rotation_secs), clock_(std::move(clock)) {
  // The bit count, hash count and slot count all serve as divisors later, so a zero must stop
  // here.
  fault_unless(bits > 0 && hash_count > 0 && filter_count > 0 && rotation_secs > 0,
               "Bloom filter bank built with a zero setting");
  slots_.resize(filter_count);
  for (BloomSlot& slot : slots_) slot.bits.assign(word_count(bits), 0);
  last_rotation_ = clock_->now_unix_nanos();
}

std::vector<std::uint64_t> BloomBank::bloom_indices(std::uint64_t m, std::uint64_t k, std::string_view id) {
  std::uint64_t h1 = fnv1a(kFnvOffsetBasis, id);
  // Forcing the step odd keeps it from being zero, which would put all k positions on one bit.
  // Positions may still repeat: m = 10, h1 = 7, h2 = 5 gives 7, 2, 7.
  const std::uint64_t h2 = fnv1a(kSecondSeed, id) | 1;
  std::vector<std::uint64_t> positions;
  // The cap bounds only the up-front allocation; a larger k still yields k positions.
  positions.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(k, 1024)));
  for (std::uint64_t i = 0; i < k; ++i) {
    positions.push_back(h1 % m);
    h1 += h2;  // wraps at 2^64
  }
  return positions;
}

bool BloomBank::slot_holds(const BloomSlot& slot, const std::vector<std::uint64_t>& positions) const {
  return std::all_of(positions.begin(), positions.end(),
                     [&](std::uint64_t p) { return ((slot.bits[p / 64] >> (p % 64)) & 1U) != 0; });
}

bool BloomBank::test(std::string_view id) const {
  const std::vector<std::uint64_t> positions = bloom_indices(m_, k_, id);
  return std::any_of(slots_.begin(), slots_.end(), [&](const BloomSlot& slot) { return slot_holds(slot, positions); });
}

bool BloomBank::test_and_rotate(std::string_view id) {
  rotate_if_due();
  return test(id);
}

void BloomBank::insert(std::string_view id) {
  rotate_if_due();
  BloomSlot& slot = slots_[current_];
  for (std::uint64_t p : bloom_indices(m_, k_, id)) slot.bits[p / 64] |= std::uint64_t{1} << (p % 64);
  slot.inserted = saturating_add(slot.inserted, std::uint64_t{1});
}

void BloomBank::rotate_if_due() {
  const std::int64_t now = clock_->now_unix_nanos();
  // Whole seconds, truncated toward zero; negative after the clock went back.
  const std::int64_t elapsed = saturating_sub(now, last_rotation_) / 1'000'000'000;
  // The sign test must precede the cast, or a clock set back would turn into a huge elapsed time
  // and wipe a slot.
  if (elapsed < 0 || static_cast<std::uint64_t>(elapsed) < rotation_secs_) return;
  current_ = (current_ + 1) % slots_.size();
  BloomSlot& slot = slots_[current_];
  std::fill(slot.bits.begin(), slot.bits.end(), 0);
  slot.inserted = 0;
  last_rotation_ = now;
}

std::uint64_t BloomBank::total_inserted() const {
  std::uint64_t total = 0;
  for (const BloomSlot& slot : slots_) total = saturating_add(total, slot.inserted);
  return total;
}

std::uint8_t BloomBank::fill_percent() const {
  // Integer division: 1000 bits and 7 hashes give a capacity of 142, so 71 insertions read as 50
  // percent.
  const std::uint64_t capacity = m_ / k_;
  // More positions than bits leaves no capacity: the bank counts as full.
  if (capacity == 0) return 100;
  const float fill = static_cast<float>(total_inserted()) / static_cast<float>(capacity) * 100.0F;
  return saturating_cast<std::uint8_t>(std::min(fill, 100.0F));
}

double BloomBank::false_positive_estimate() const {
  const double k = static_cast<double>(k_);
  const double m = static_cast<double>(m_);
  double sum = 0.0;
  for (const BloomSlot& slot : slots_) {
    if (slot.inserted == 0) continue;
    sum += std::pow(1.0 - std::exp(-k * static_cast<double>(slot.inserted) / m), k);
  }
  return sum / static_cast<double>(slots_.size());
}

}  // namespace velkor::reliability
