#include "platform/crypto/random.h"

#include <openssl/rand.h>

#include <algorithm>
#include <climits>

#include "platform/base/internal_fault.h"

namespace velkor::platform::crypto {

namespace {

class SystemRandom final : public RandomSource {
 public:
  void fill(std::span<std::uint8_t> out) override { random_bytes(out); }
};

}  // namespace

std::uint64_t RandomSource::next_u64() {
  std::array<std::uint8_t, 8> bytes{};
  fill(bytes);
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) value |= std::uint64_t{bytes[i]} << (8 * i);
  return value;
}

std::uint64_t RandomSource::uniform(std::uint64_t bound) {
  fault_unless(bound > 0, "uniform() needs a positive bound");
  // Values below 2^64 mod bound would make the low residues more likely.
  const std::uint64_t threshold = (0 - bound) % bound;
  for (;;) {
    const std::uint64_t value = next_u64();
    if (value >= threshold) return value % bound;
  }
}

RandomSource& system_random() {
  // Never destroyed, so that code running during static destruction can still draw.
  union Holder {
    SystemRandom source;
    Holder() : source() {}
    ~Holder() {}
  };
  static Holder holder;
  return holder.source;
}

void random_bytes(std::span<std::uint8_t> out) {
  constexpr std::size_t kChunk = INT_MAX;
  std::size_t offset = 0;
  while (offset < out.size()) {
    const std::size_t take = std::min(kChunk, out.size() - offset);
    // A CSPRNG that cannot be read leaves nothing safe to continue with.
    fault_unless(RAND_bytes(out.data() + offset, static_cast<int>(take)) == 1, "System random source failed");
    offset += take;
  }
}

}  // namespace velkor::platform::crypto
