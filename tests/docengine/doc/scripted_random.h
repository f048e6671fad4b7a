// A random source handing out queued 64-bit words, for tests that fix the
// peer ids a document draws. Not thread-safe.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <span>

#include "platform/crypto/random.h"

namespace velkor::docengine::testing {

// Hands out the queued words as little-endian bytes.
class ScriptedRandom final : public platform::crypto::RandomSource {
 public:
  explicit ScriptedRandom(std::deque<std::uint64_t> words) : words_(std::move(words)) {}
  void fill(std::span<std::uint8_t> out) override {
    ASSERT_EQ(out.size(), 8U);
    ASSERT_FALSE(words_.empty()) << "no scripted word left";
    const std::uint64_t word = words_.front();
    words_.pop_front();
    for (std::size_t i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(word >> (8 * i));
  }
  std::size_t left() const { return words_.size(); }
  void push(std::uint64_t word) { words_.push_back(word); }

 private:
  std::deque<std::uint64_t> words_;
};

}  // namespace velkor::docengine::testing
