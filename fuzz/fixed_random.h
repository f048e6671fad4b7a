// A deterministic random source for fuzz targets, so every input replays
// exactly: the bytes of a counter that starts at a fixed seed.
#pragma once

#include <cstdint>
#include <span>

#include "platform/crypto/random.h"

namespace velkor::fuzz {

class FixedRandom final : public platform::crypto::RandomSource {
 public:
  explicit FixedRandom(std::uint64_t seed = 0x5eed) : state_(seed) {}
  void fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) {
      state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
      b = static_cast<std::uint8_t>(state_ >> 56);
    }
  }

 private:
  std::uint64_t state_;
};

}  // namespace velkor::fuzz
