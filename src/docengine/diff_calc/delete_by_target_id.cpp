#include "docengine/diff_calc/delete_by_target_id.h"

#include <algorithm>
#include <optional>
#include <vector>

namespace velkor::docengine {
namespace {

// Visible atoms whose ids run on without a gap, at consecutive positions.
struct TargetRun {
  std::uint32_t pos = 0;
  Counter counter = 0;
  std::uint32_t len = 0;
};

// Whether the `len` visible atoms from `first` are the targets, in order.
bool positions_hold_targets(const CrdtRopeTree& tree, ID target, std::uint32_t first, std::uint32_t len) {
  RopeFinder finder(first);
  const std::optional<QueryResult> found = tree.query(finder);
  if (!found) return false;
  RangeIter it = tree.iter_range(found->cursor, std::nullopt);
  std::int64_t expected = target.counter;
  std::uint32_t seen = 0;
  while (seen < len) {
    const std::optional<ElemSlice<FugueSpan>> slice = tree.range_iter_next(it);
    if (!slice) return false;
    const FugueSpan& span = *slice->elem;
    if (!span.is_activated()) continue;
    const std::size_t from = slice->start.value_or(0);
    const std::size_t to = slice->end.value_or(span.rle_len());
    if (from >= to) continue;
    if (span.id.peer != target.peer || std::int64_t{span.id.counter} + static_cast<std::int64_t>(from) != expected) {
      return false;
    }
    const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(to - from, len - seen));
    seen += n;
    expected += n;
  }
  return true;
}

// The visible runs of the ids [target, target + len), in visible order.
std::vector<TargetRun> find_target_runs(const CrdtRopeTree& tree, ID target, std::uint32_t len) {
  std::vector<TargetRun> runs;
  const std::int64_t lo = target.counter;
  const std::int64_t hi = lo + len;
  std::uint32_t pos = 0;
  BTreeIter it = tree.iter();
  while (const FugueSpan* span = tree.iter_next(it)) {
    const std::uint32_t visible = span->active_len();
    if (visible > 0 && span->id.peer == target.peer) {
      const std::int64_t start = std::max<std::int64_t>(span->id.counter, lo);
      const std::int64_t end = std::min<std::int64_t>(std::int64_t{span->id.counter} + visible, hi);
      if (start < end) {
        const auto at = static_cast<std::uint32_t>(pos + (start - span->id.counter));
        TargetRun* last = runs.empty() ? nullptr : &runs.back();
        if (last != nullptr && last->pos + last->len == at && std::int64_t{last->counter} + last->len == start) {
          last->len += static_cast<std::uint32_t>(end - start);
        } else {
          runs.push_back(TargetRun{at, static_cast<Counter>(start), static_cast<std::uint32_t>(end - start)});
        }
      }
    }
    pos += visible;
  }
  return runs;
}

}  // namespace

void remove_by_target_id(Tracker& tracker, IdFull op, ID target, std::uint32_t first, std::uint32_t len,
                         bool reversed) {
  // An op the tracker applied before takes the usual path, which re-shows it.
  if (op.counter < tracker.applied_vv().get(op.peer) ||
      positions_hold_targets(tracker.rope().tree(), target, first, len)) {
    tracker.remove(op, target, first, len, reversed);
    return;
  }
  std::vector<TargetRun> runs = find_target_runs(tracker.rope().tree(), target, len);
  // The op's ids follow its targets upwards (a backward deletion: downwards),
  // and its parts go in in the order of their ids.
  if (reversed) std::reverse(runs.begin(), runs.end());
  std::uint32_t removed_before = 0;
  for (const TargetRun& run : runs) {
    const std::uint32_t offset = reversed ? static_cast<std::uint32_t>(std::int64_t{target.counter} + len -
                                                                       run.counter - run.len)
                                          : static_cast<std::uint32_t>(run.counter - target.counter);
    const IdFull part{op.peer, op.lamport + offset, op.counter + static_cast<Counter>(offset)};
    tracker.remove(part, ID{target.peer, run.counter}, run.pos - removed_before, run.len, reversed);
    if (!reversed) removed_before += run.len;
  }
  tracker.mark_applied(op, len);
}

}  // namespace velkor::docengine
