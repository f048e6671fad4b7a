// A random source that fails, for the paths that must store or seal nothing
// when the system's randomness is unavailable. Header-only test helper.
#pragma once

#include <cstdint>
#include <span>

#include "platform/base/internal_fault.h"
#include "platform/crypto/random.h"

namespace velkor::test_support {

class FailingRandom final : public platform::crypto::RandomSource {
 public:
  void fill(std::span<std::uint8_t>) override { throw InternalFault("System random source failed"); }
};

}  // namespace velkor::test_support
