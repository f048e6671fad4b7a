// BloomBank: a fixed number of Bloom filters of which one takes new ids; a
// lazily checked timer makes the next filter current (clearing it) every
// rotation period, so ids age out with fixed memory. Not internally locked.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace velkor::platform::time {
class Clock;
}

namespace velkor::reliability {

struct BloomSlot {
  std::vector<std::uint64_t> bits;  // bit i is bit (i mod 64) of word i div 64
  std::uint64_t inserted = 0;       // since the slot was last cleared
};

class BloomBank {
 public:
  // REQUIRES: every setting greater than 0 (the deduplicator builds a bank
  // only then). All slots empty; the rotation clock starts now.
  BloomBank(std::uint64_t bits, std::uint64_t hash_count, std::uint64_t filter_count, std::uint64_t rotation_secs,
            std::shared_ptr<const platform::time::Clock> clock);

  // The k bit positions of `id` in a slot of m bits: FNV-1a double hashing,
  // position i = (h1 + i·h2) mod m with the sum wrapping at 2^64.
  static std::vector<std::uint64_t> bloom_indices(std::uint64_t m, std::uint64_t k, std::string_view id);

  // Whether any slot holds every position of the id; no rotation.
  bool test(std::string_view id) const;
  // Rotation check, then test.
  bool test_and_rotate(std::string_view id);
  // Rotation check, then the id's positions are set in the current slot.
  void insert(std::string_view id);

  // Insertions over all slots against bits div hash count, in percent,
  // capped at 100.
  std::uint8_t fill_percent() const;
  // Mean over all slots of (1 − e^(−k·n/m))^k; empty slots count as 0.
  double false_positive_estimate() const;
  // Insertions over all slots (saturating).
  std::uint64_t total_inserted() const;

  std::size_t current() const { return current_; }
  const std::vector<BloomSlot>& slots() const { return slots_; }

 private:
  // At most one slot advances per check, however long the pause.
  void rotate_if_due();
  bool slot_holds(const BloomSlot& slot, const std::vector<std::uint64_t>& positions) const;

  std::vector<BloomSlot> slots_;
  std::uint64_t m_;
  std::uint64_t k_;
  std::uint64_t rotation_secs_;
  std::size_t current_ = 0;
  std::int64_t last_rotation_;  // Unix nanoseconds
  std::shared_ptr<const platform::time::Clock> clock_;
};

}  // namespace velkor::reliability
