// An optional compact id in 16 bytes (std::optional<CompactId> takes 24): the
// presence flag sits in the id's spare word. Three of them sit in every rope
// span, so the rope's leaves stay small. A plain value.
#pragma once

#include <cstdint>
#include <optional>

#include "docengine/common/ids.h"
#include "platform/base/internal_fault.h"

namespace velkor::docengine {

class OptionalCompactId {
 public:
  OptionalCompactId() = default;
  OptionalCompactId(CompactId id) : peer_(id.peer), held_counter_(id.held_counter), present_(true) {}  // NOLINT

  bool has_value() const { return present_; }
  explicit operator bool() const { return present_; }
  void reset() { *this = OptionalCompactId(); }
  // REQUIRES: has_value() (else InternalFault).
  CompactId value() const {
    if (!present_) [[unlikely]] throw_absent();
    return CompactId{peer_, held_counter_};
  }
  CompactId operator*() const { return value(); }

  // `id->field` over the held id, which is returned by value.
  struct Arrow {
    CompactId id;
    const CompactId* operator->() const { return &id; }
  };
  Arrow operator->() const { return Arrow{value()}; }

  friend bool operator==(const OptionalCompactId& a, const OptionalCompactId& b) {
    if (a.present_ != b.present_) return false;
    return !a.present_ || (a.peer_ == b.peer_ && a.held_counter_ == b.held_counter_);
  }

 private:
  // Out of line, so that reading an id inlines.
  [[noreturn, gnu::cold, gnu::noinline]] static void throw_absent() {
    throw InternalFault("called `Option::unwrap()` on a `None` value");
  }

  PeerID peer_ = 0;
  std::uint32_t held_counter_ = 0;
  bool present_ = false;
};

}  // namespace velkor::docengine
