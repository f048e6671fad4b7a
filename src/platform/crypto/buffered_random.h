// BufferedRandom: a RandomSource for callers that draw many small values
// (message ids), where the system source's per-draw cost (locking, its
// fork check by system call) dominates. It reads the system CSPRNG in
// small blocks and hands every byte out once, in order, wiping it as it
// goes. Thread-safe. A forked child never sees the parent's unused bytes:
// a fork handler marks every buffer stale and the next draw discards it.
// Keys and nonces keep drawing from system_random() directly.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>

#include "platform/crypto/random.h"

namespace velkor::platform::crypto {

class BufferedRandom final : public RandomSource {
 public:
  // Sixteen UUIDs per read of the system source.
  static constexpr std::size_t kBlockBytes = 256;

  BufferedRandom();
  ~BufferedRandom() override;
  BufferedRandom(const BufferedRandom&) = delete;
  BufferedRandom& operator=(const BufferedRandom&) = delete;

  void fill(std::span<std::uint8_t> out) override;

 private:
  void refill_locked();

  std::mutex mutex_;
  std::array<std::uint8_t, kBlockBytes> block_{};
  std::size_t next_ = kBlockBytes;  // first unused byte; kBlockBytes when empty
  std::uint64_t fork_generation_ = 0;
};

}  // namespace velkor::platform::crypto
