// Test-only randomness that hands out scripted bytes, so HPKE ephemeral
// keys and reuse guards match the vectors. Not thread-safe.
#pragma once

#include <algorithm>
#include <span>

#include "platform/base/bytes.h"
#include "platform/crypto/random.h"

namespace velkor::platform::mls::testing {

class ScriptedRandom : public crypto::RandomSource {
 public:
  explicit ScriptedRandom(Bytes script) : script_(std::move(script)) {}
  // Hands out the script in order, starting over when it runs out.
  void fill(std::span<std::uint8_t> out) override {
    for (std::uint8_t& b : out) {
      b = script_.empty() ? 0 : script_[at_++ % script_.size()];
    }
  }

 private:
  Bytes script_;
  std::size_t at_ = 0;
};

}  // namespace velkor::platform::mls::testing
