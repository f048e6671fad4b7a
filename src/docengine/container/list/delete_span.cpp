/*
 * Handles deletion runs whose direction is the sign of signed_len: it measures them, finds the
 * positions that continue them, joins neighbours and cuts pieces out. merge uses next_pos and
 * prev_pos to check that two runs touch before it adds their lengths.
 */
#include "docengine/container/list/delete_span.h"

#include <fmt/format.h>

#include "platform/base/arith.h"
#include "platform/base/internal_fault.h"

namespace velkor::docengine {

std::uint64_t DeleteSpan::atom_len() const {
  // Negating after the cast to unsigned keeps the lowest int64 value defined; it yields 2^63.
  return signed_len < 0 ? 0 - static_cast<std::uint64_t>(signed_len) : static_cast<std::uint64_t>(signed_len);
}

std::int64_t DeleteSpan::next_pos() const {
  // A backward run at pos 7 with signed_len -2 removed 7 and 6, so it continues at 5.
  return direction() == Direction::Forward ? pos : wrapping_add(pos, signed_len);
}

std::int64_t DeleteSpan::prev_pos() const {
  return direction() == Direction::Forward ? pos : wrapping_add<std::int64_t>(pos, 1);
}

void DeleteSpan::merge(const DeleteSpan& next) {
  // A one-atom run fits either direction, so directions are compared only when both runs are
  // longer.
  if (atom_len() > 1) {
    if (next.atom_len() > 1) {
      fault_unless(next_pos() == next.pos && direction() == next.direction(),
                   "assertion failed: self.next_pos() == other.pos && self.direction() == other.direction()");
      signed_len = wrapping_add(signed_len, next.signed_len);
    } else {
      fault_unless(next_pos() == next.pos, "assertion failed: self.next_pos() == other.pos");
      signed_len = wrapping_add<std::int64_t>(signed_len, direction() == Direction::Forward ? 1 : -1);
    }
    return;
  }
  if (next.atom_len() > 1) {
    fault_unless(pos == next.prev_pos(), "assertion failed: self.pos == other.prev_pos()");
    signed_len = wrapping_add<std::int64_t>(next.signed_len, next.direction() == Direction::Forward ? 1 : -1);
    return;
  }
  // Two single atoms settle the direction here: 7 then 7 is forward, 7 then 6 is backward.
  if (next.pos == pos) {
    signed_len = 2;
  } else if (pos == wrapping_add<std::int64_t>(next.pos, 1)) {
    signed_len = -2;
  } else {
    throw InternalFault("internal error: entered unreachable code");
  }
}

std::string DeleteSpan::debug_string() const {
  return fmt::format("DeleteSpan {{ pos: {}, signed_len: {} }}", pos, signed_len);
}

DeleteSpanWithId DeleteSpanWithId::slice(std::uint64_t from, std::uint64_t to) const {
  DeleteSpanWithId out = *this;
  const auto advance = [&](std::uint64_t n) {
    out.id_start.counter = saturating_add<Counter>(id_start.counter, clamp_cast<Counter>(n));
  };
  const std::int64_t len = static_cast<std::int64_t>(to - from);
  if (span.signed_len > 0) {
    advance(from);
    out.span.signed_len = len;
  } else {
    // The id belongs to the lowest position, which a backward run deletes last. For pos 7,
    // signed_len -3, slice(0, 2) keeps 7 and 6, so the counter advances by 3 - 2 = 1.
    advance(span.atom_len() - to);
    out.span.pos = wrapping_sub(span.pos, static_cast<std::int64_t>(from));
    out.span.signed_len = -len;
  }
  return out;
}

std::string DeleteSpanWithId::debug_string() const {
  return fmt::format("DeleteSpanWithId {{ id_start: {}, span: {} }}", id_start.to_string(), span.debug_string());
}

}  // namespace velkor::docengine
