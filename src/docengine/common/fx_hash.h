// The engine's in-memory hash: a byte hash for texts and an add-multiply
// running state for composite keys. Pure functions; thread-safe.
#pragma once

#include <bit>
#include <cstdint>
#include <string_view>

#include "platform/base/bytes.h"

namespace velkor::docengine {

std::uint64_t byte_hash(ByteView bytes);
inline std::uint64_t byte_hash(std::string_view text) { return byte_hash(as_bytes(text)); }

// Running state of the hash of a composite value: each word is added and
// the sum multiplied; the rotation happens once, at the end.
class FxHasher {
 public:
  static constexpr std::uint64_t kMultiplier = 0xF135'7AEA'2E62'A9C5ull;

  FxHasher& add(std::uint64_t word) {
    state_ = (state_ + word) * kMultiplier;
    return *this;
  }
  // A text contributes its byte hash and a 0xFF terminator.
  FxHasher& add_str(std::string_view text) { return add(byte_hash(text)).add(0xFF); }
  std::uint64_t finish() const { return std::rotl(state_, 26); }

 private:
  std::uint64_t state_ = 0;
};

// The text hash of every in-memory table keyed by text.
inline std::uint64_t text_hash(std::string_view text) { return FxHasher().add_str(text).finish(); }

}  // namespace velkor::docengine
