// A random source that gives the same bytes for the same seed, for tests
// that must run a case again as it ran (message ids). Never for keys.
// Header-only test helper; not thread-safe.
#pragma once

#include <cstdint>
#include <random>
#include <span>

#include "platform/crypto/random.h"

namespace velkor::test_support {

class SeededRandom final : public platform::crypto::RandomSource {
 public:
  explicit SeededRandom(std::uint64_t seed) : generator_(seed) {}
  void fill(std::span<std::uint8_t> out) override {
    for (std::uint8_t& byte : out) byte = static_cast<std::uint8_t>(generator_() >> 56);
  }

 private:
  std::mt19937_64 generator_;
};

}  // namespace velkor::test_support
