// One end of a key range: an included key, an excluded key, or no bound.
// A value type; safe to copy between threads.
#pragma once

#include <cstdint>

#include "platform/base/bytes.h"

namespace velkor::docengine {

class KeyBound {
 public:
  enum class Kind : std::uint8_t { Included, Excluded, Unbounded };

  static KeyBound included(ByteView key) { return KeyBound(Kind::Included, key); }
  static KeyBound excluded(ByteView key) { return KeyBound(Kind::Excluded, key); }
  static KeyBound unbounded() { return KeyBound(Kind::Unbounded, {}); }

  Kind kind() const { return kind_; }
  bool is_bounded() const { return kind_ != Kind::Unbounded; }
  // The key of a bounded end; empty when unbounded.
  ByteView key() const { return key_; }

 private:
  KeyBound(Kind kind, ByteView key) : kind_(kind), key_(key.begin(), key.end()) {}

  Kind kind_;
  Bytes key_;
};

}  // namespace velkor::docengine
