#include "docengine/diff_calc/counter_diff_calc.h"

#include "platform/base/internal_fault.h"

namespace velkor::docengine {
namespace {

// Adds (sign 1) or subtracts (sign -1) the increments `ahead` has beyond `behind`.
void add_ahead(const std::map<ID, double>& increments, const VersionVector& ahead, const VersionVector& behind,
               double sign, double& sum) {
  for (const IdSpan& span : ahead.iter_ahead(behind)) {
    const auto first = increments.lower_bound(ID{span.peer, span.counter.start});
    const auto last = increments.lower_bound(ID{span.peer, span.counter.end});
    for (auto it = first; it != last; ++it) sum += sign * it->second;
  }
}

}  // namespace

void CounterDiffCalculator::apply_change(const OpInChange& op) {
  const FutureOp* future = op.operation.content.future();
  const auto* increment = future != nullptr ? std::get_if<CounterIncrement>(future) : nullptr;
  if (increment == nullptr) throw InternalFault("a counter holds an op that is no increment");
  increments_[ID{op.peer, op.operation.counter}] = increment->amount;
}

std::pair<InternalDiff, DiffMode> CounterDiffCalculator::calculate_diff(const DiffCalcVersionInfo& info) const {
  double sum = 0;
  add_ahead(increments_, info.from_vv, info.to_vv, -1.0, sum);
  add_ahead(increments_, info.to_vv, info.from_vv, 1.0, sum);
  return {CounterDiff{sum}, DiffMode::Linear};
}

}  // namespace velkor::docengine
