/*
 * Formats ids and spans, packs ids into their compact forms, cuts spans and hashes ids. The
 * compact forms reserve a held value of zero, so each conversion here rejects the one input that
 * would produce it.
 */
#include "docengine/common/ids.h"

#include <fmt/format.h>

#include "docengine/common/fx_hash.h"
#include "platform/base/arith.h"
#include "platform/base/internal_fault.h"

namespace velkor::docengine {
namespace {

constexpr char kUnwrapNone[] = "called `Option::unwrap()` on a `None` value";

}  // namespace

std::string ID::to_string() const { return fmt::format("{}@{}", counter, peer); }

std::expected<CompactId, ID> ID::try_compact() const {
  // 2^31 - 1 would be held as 0. Other counters fit: 3 is held as 0x7FFFFFFC, and -1 as
  // 0x80000000.
  if (counter == INT32_MAX) return std::unexpected(*this);
  return CompactId{peer, static_cast<std::uint32_t>(counter) ^ 0x7FFF'FFFFu};
}

void ID::throw_not_compact() const {
  throw InternalFault("called `Result::unwrap()` on an `Err` value: " + to_string());
}

std::string IdLp::to_string() const { return fmt::format("L{}@{}", lamport, peer); }

CompactIdLp IdLp::compact() const {
  fault_unless(lamport != UINT32_MAX, kUnwrapNone);
  return CompactIdLp{peer, ~lamport};
}

std::string IdFull::debug_string() const {
  return fmt::format("IdFull {{ peer: {}, lamport: {}, counter: {} }}", peer, lamport, counter);
}

CompactId CompactId::inc(std::int32_t n) const {
  // Steps the decoded counter, since the held one runs in reverse for non-negative counters, then
  // checks the result before packing it again.
  Counter next = wrapping_add(counter(), n);
  fault_unless(next != INT32_MAX, kUnwrapNone);
  return CompactId{peer, static_cast<std::uint32_t>(next) ^ 0x7FFF'FFFFu};
}

std::string CompactId::debug_string() const {
  // Shows the held value, not the decoded one: counter 0 prints as 2147483647.
  return fmt::format("CompactId {{ peer: {}, counter: {} }}", peer, static_cast<std::int32_t>(held_counter));
}

std::string CompactIdLp::debug_string() const {
  return fmt::format("CompactIdLp {{ peer: {}, lamport: {} }}", peer, held_lamport);
}

std::uint32_t CounterSpan::content_len() const {
  // Widened to 64 bits because the distance between two counters can reach 2^32 - 1, which
  // overflows 32-bit signed arithmetic but fits the result.
  std::int64_t diff = static_cast<std::int64_t>(end) - start;
  return static_cast<std::uint32_t>(diff < 0 ? -diff : diff);
}

// Offsets move away from start in the span's direction: slice(1, 3) of 3~7 is 4~6, and of 7~3 is
// 6~4.
CounterSpan CounterSpan::slice(std::size_t from, std::size_t to) const {
  fault_unless(from <= to, "assertion failed: from <= to");
  fault_unless(to - from <= content_len(), "assertion failed: len <= self.content_len()");
  // Counters wrap like the 32-bit arithmetic of the span itself.
  auto at = [this](std::size_t offset) {
    auto delta = static_cast<std::int32_t>(static_cast<std::uint32_t>(offset));
    return is_forward() ? wrapping_add(start, delta) : wrapping_sub(start, delta);
  };
  return CounterSpan{at(from), at(to)};
}

std::string CounterSpan::debug_string() const { return fmt::format("{}~{}", start, end); }

std::string IdSpan::debug_string() const {
  return fmt::format("IdSpan {{ peer: {}, counter: {} }}", peer, counter.debug_string());
}

std::string TreeID::debug_string() const { return fmt::format("TreeID {{ peer: {}, counter: {} }}", peer, counter); }

}  // namespace velkor::docengine

std::size_t std::hash<velkor::docengine::ID>::operator()(const velkor::docengine::ID& id) const noexcept {
  // The cast keeps a negative counter a 32-bit word instead of sign-extending it to 64 bits.
  return velkor::docengine::FxHasher().add(id.peer).add(static_cast<std::uint32_t>(id.counter)).finish();
}

std::size_t std::hash<velkor::docengine::TreeID>::operator()(const velkor::docengine::TreeID& id) const noexcept {
  return velkor::docengine::FxHasher().add(id.peer).add(static_cast<std::uint32_t>(id.counter)).finish();
}
