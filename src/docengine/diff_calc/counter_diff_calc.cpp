/*
 * Keeps the amount of every increment fed in under its op id and works out from them how much a
 * counter changes between two versions. The ops must be fed first, since the diff reads only the
 * stored amounts.
 */
#include "docengine/diff_calc/counter_diff_calc.h"

#include "platform/base/internal_fault.h"

namespace velkor::docengine {
namespace {

// The exact sum of the increments `ahead` has beyond `behind`.
ExactSum sum_ahead(const std::map<ID, double>& increments, const VersionVector& ahead, const VersionVector& behind) {
  ExactSum sum;
  for (const IdSpan& span : ahead.iter_ahead(behind)) {
    // The span is half-open: counters 3 to 6 take the increments at 3, 4 and 5.
    const auto first = increments.lower_bound(ID{span.peer, span.counter.start});
    const auto last = increments.lower_bound(ID{span.peer, span.counter.end});
    for (auto it = first; it != last; ++it) sum.add(it->second);
  }
  return sum;
}

}  // namespace

void CounterDiffCalculator::apply_change(const OpInChange& op) {
  const FutureOp* future = op.operation.content.future();
  const auto* increment = future != nullptr ? std::get_if<CounterIncrement>(future) : nullptr;
  if (increment == nullptr) throw InternalFault("a counter holds an op that is no increment");
  // Assigning by id means an op fed twice still counts once.
  increments_[ID{op.peer, op.operation.counter}] = increment->amount;
}

std::pair<InternalDiff, DiffMode> CounterDiffCalculator::calculate_diff(const DiffCalcVersionInfo& info) const {
  // Going from a version with its own +5 to one with its own +2 gives -5 + 2 = -3.
  ExactSum sum = sum_ahead(increments_, info.from_vv, info.to_vv).negated();
  sum.add(sum_ahead(increments_, info.to_vv, info.from_vv));
  return {CounterDiff{std::move(sum)}, DiffMode::Linear};
}

}  // namespace velkor::docengine
