// An optional compact id in 12 bytes (std::optional<CompactId> takes 24): a held
// counter is never 0 (compact ids refuse the one counter that would give it), so 0
// stands for none, and the peer is kept as two halves so that the whole aligns to
// 4 bytes. Three of them sit in every rope span, so the rope's leaves stay small.
// A plain value.
#pragma once

#include <cstdint>
#include <optional>

#include "docengine/common/ids.h"
#include "platform/base/internal_fault.h"

namespace velkor::docengine {

class OptionalCompactId {
 public:
  OptionalCompactId() = default;
  OptionalCompactId(CompactId id)  // NOLINT: an id converts
      : peer_low_(static_cast<std::uint32_t>(id.peer)),
        peer_high_(static_cast<std::uint32_t>(id.peer >> 32)),
        held_counter_(id.held_counter) {}

  bool has_value() const { return held_counter_ != 0; }
  explicit operator bool() const { return has_value(); }
  void reset() { *this = OptionalCompactId(); }
  // REQUIRES: has_value() (else InternalFault).
  CompactId value() const {
    if (!has_value()) [[unlikely]] throw_absent();
    return CompactId{peer(), held_counter_};
  }
  CompactId operator*() const { return value(); }

  // `id->field` over the held id, which is returned by value.
  struct Arrow {
    CompactId id;
    const CompactId* operator->() const { return &id; }
  };
  Arrow operator->() const { return Arrow{value()}; }

  // None holds zeros throughout, so comparing the words compares the options.
  friend bool operator==(const OptionalCompactId& a, const OptionalCompactId& b) = default;

 private:
  // Out of line, so that reading an id inlines.
  [[noreturn, gnu::cold, gnu::noinline]] static void throw_absent() {
    throw InternalFault("called `Option::unwrap()` on a `None` value");
  }

  PeerID peer() const { return (PeerID{peer_high_} << 32) | peer_low_; }

  std::uint32_t peer_low_ = 0;
  std::uint32_t peer_high_ = 0;
  std::uint32_t held_counter_ = 0;  // 0: none
};

static_assert(sizeof(OptionalCompactId) == 12);

}  // namespace velkor::docengine
