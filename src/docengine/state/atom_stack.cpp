/*
 * Takes atoms from the front of a delta whose items are stacked in reverse. One call draws on a
 * single item, either popping it whole or cutting its front off in place, so the result may hold
 * fewer atoms than asked for and a caller needing more must call again.
 */
#include "docengine/state/atom_stack.h"

#include <limits>

#include "platform/base/arith.h"
#include "platform/base/internal_fault.h"

namespace velkor::docengine {

namespace {

// Doubles as the count when none is given: no atom length is greater, so the whole item is taken.
constexpr std::uint64_t kEverything = std::numeric_limits<std::uint64_t>::max();

// Returns the first `n` atoms of `item` and leaves the rest in it.
// REQUIRES: n < its atom length.
SeqDelta::Item split_front(SeqDelta::Item& item, std::uint64_t n) {
  if (auto* retain = std::get_if<SeqDelta::Retain>(&item)) {
    retain->len -= n;
    return SeqDelta::Retain{n};
  }
  if (auto* del = std::get_if<SeqDelta::Delete>(&item)) {
    del->len -= n;
    return SeqDelta::Delete{n};
  }
  SliceWithId& rest = std::get<SeqDelta::Insert>(item).value;
  auto* range = std::get_if<SliceRange>(&rest.values);
  if (range == nullptr) throw InternalFault("not implemented");
  // n < the range's length, which fits in 32 bits.
  const auto taken = static_cast<std::uint32_t>(n);
  SliceWithId front{SliceRange{}, std::nullopt, rest.id};
  if (range->is_placeholder()) {
    // A placeholder encodes its length as the distance from kPlaceholderStart, so both parts begin
    // there again: 5 atoms with 2 taken become lengths 2 and 3. The remainder is worked out before
    // `*range` is overwritten.
    const std::uint32_t left = range->atom_len() - taken;
    front.values = SliceRange{SliceRange::kPlaceholderStart, wrapping_add(SliceRange::kPlaceholderStart, taken)};
    *range = SliceRange{SliceRange::kPlaceholderStart, wrapping_add(SliceRange::kPlaceholderStart, left)};
  } else {
    const std::uint32_t split = wrapping_add(range->start, taken);
    front.values = SliceRange{range->start, split};
    range->start = split;
  }
  // The front keeps the original id; the rest now begins `taken` atoms later, so its Lamport and
  // counter both move on by that much.
  rest.id.lamport = wrapping_add<Lamport>(rest.id.lamport, taken);
  rest.id.counter = static_cast<Counter>(wrapping_add(static_cast<std::uint32_t>(rest.id.counter), taken));
  return SeqDelta::Insert{std::move(front)};
}

}  // namespace


SeqDelta::Item pop_back_op_atoms(AtomStack& stack, std::optional<std::uint64_t> count) {
  if (stack.empty()) return SeqDelta::Retain{kEverything};
  const std::uint64_t n = count.value_or(kEverything);
  // Equality pops the item too, which gives split_front the strictly smaller count it requires and
  // leaves no empty item on the stack.
  if (n >= SeqDelta::atom_len(stack.back())) {
    SeqDelta::Item whole = std::move(stack.back());
    stack.pop_back();
    return whole;
  }
  return split_front(stack.back(), n);
}

}  // namespace velkor::docengine
