// Randomness, injectable for deterministic tests. The system source uses
// the OS CSPRNG through OpenSSL and is thread-safe.
#pragma once

#include <cstdint>
#include <span>

namespace velkor::platform::crypto {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual void fill(std::span<std::uint8_t> out) = 0;
  std::uint64_t next_u64();
  // Uniform in [0, bound), bound > 0, without modulo bias.
  std::uint64_t uniform(std::uint64_t bound);
};

// The process-wide CSPRNG (never destroyed, valid during exit).
RandomSource& system_random();

// Fills `out` from the system CSPRNG.
void random_bytes(std::span<std::uint8_t> out);

}  // namespace velkor::platform::crypto
