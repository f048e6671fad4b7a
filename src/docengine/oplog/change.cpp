/*
 * Cuts changes into counter ranges, appends ops while joining those that continue each other, and
 * tests whether one change continues another. push_op goes through push_op_merging, which asks
 * list_contents_can_merge before letting the last op absorb the new one. Slicing and length both
 * rely on the ops having contiguous, ascending counters.
 */
#include "docengine/oplog/change.h"

#include <algorithm>

#include "platform/base/arith.h"
#include "platform/base/internal_fault.h"

namespace velkor::docengine {
namespace {

// Changes with at least this many ops find a position by bisection.
constexpr std::size_t kBisectFromOps = 8;

// Direction of a delete run, taken from the sign of its length. A single deletion has no direction
// of its own and can join a run either way.
enum class DeleteShape { Single, Forward, Backward };

DeleteShape shape_of(std::int64_t len) {
  if (len == 1 || len == -1) return DeleteShape::Single;
  return len > 1 ? DeleteShape::Forward : DeleteShape::Backward;
}

// Negating INT64_MIN would overflow, so it gives INT64_MAX.
std::int64_t neg_sat(std::int64_t v) { return v == INT64_MIN ? INT64_MAX : -v; }

// Clamping b first keeps the 64-bit sum from overflowing; the result is then clamped to the
// Counter range.
Counter add_sat(Counter a, std::int64_t b) {
  return clamp_cast<Counter>(static_cast<std::int64_t>(a) + std::clamp<std::int64_t>(b, INT32_MIN, INT32_MAX));
}

// Both the positions and the deleted ids must line up. In a backward run the position falls while
// id_start names the lowest id, so there the left side's counter is the higher one.
bool deletes_can_merge(const InnerListOp::Delete& l, const InnerListOp::Delete& r) {
  if (l.id_start.peer != r.id_start.peer) return false;
  const std::int64_t lp = l.span.pos;
  const std::int64_t rp = r.span.pos;
  const std::int64_t ll = l.span.signed_len;
  const std::int64_t rl = r.span.signed_len;
  const Counter lc = l.id_start.counter;
  const Counter rc = r.id_start.counter;
  const auto pos_plus = [](std::int64_t a, std::int64_t b) { return wrapping_add(a, b); };
  switch (shape_of(ll)) {
    case DeleteShape::Single:
      switch (shape_of(rl)) {
        case DeleteShape::Single:
          // Forward: position 5 id 10, then position 5 id 11. Backward: position 5 id 10, then
          // position 4 id 9.
          return (lp == rp && rc == add_sat(lc, 1)) || (lp == pos_plus(rp, 1) && lc == add_sat(rc, 1));
        case DeleteShape::Forward: return lp == rp && rc == add_sat(lc, 1);
        // A right run of -3 from position 4 with id_start 7 covers ids 7 to 9, so the left must be
        // id 10 at position 5.
        case DeleteShape::Backward: return lp == pos_plus(rp, 1) && lc == add_sat(rc, neg_sat(rl));
      }
      break;
    case DeleteShape::Forward:
      switch (shape_of(rl)) {
        case DeleteShape::Single:
        // A left run of 3 with id_start 10 needs the right to start at id 13, at the same
        // position.
        case DeleteShape::Forward: return lp == rp && rc == add_sat(lc, ll);
        case DeleteShape::Backward: return false;
      }
      break;
    case DeleteShape::Backward:
      switch (shape_of(rl)) {
        // A left run of -3 from position 5 removes 5, 4 and 3, so the next deletion must be at 2,
        // with the id just below the left's id_start.
        case DeleteShape::Single: return pos_plus(lp, ll) == rp && lc == add_sat(rc, 1);
        case DeleteShape::Backward: return pos_plus(lp, ll) == rp && lc == add_sat(rc, neg_sat(rl));
        case DeleteShape::Forward: return false;
      }
      break;
  }
  return false;
}

}  // namespace

bool list_contents_can_merge(const InnerListOp& prev, const InnerListOp& next) {
  if (const auto* l = prev.get<InnerListOp::Insert>()) {
    const auto* r = next.get<InnerListOp::Insert>();
    if (r == nullptr || l->pos + l->slice.atom_len() != r->pos) return false;
    // The values must also be adjacent in storage, as the merged op keeps one range; two
    // placeholders have no such range to match.
    return l->slice.end == r->slice.start || (l->slice.is_placeholder() && r->slice.is_placeholder());
  }
  if (const auto* l = prev.get<InnerListOp::InsertText>()) {
    const auto* r = next.get<InnerListOp::InsertText>();
    // Widening to 64 bits keeps the sums from wrapping before they are compared.
    return r != nullptr && static_cast<std::uint64_t>(l->pos) + l->unicode_len == r->pos && l->slice.can_merge(r->slice) &&
           static_cast<std::uint64_t>(l->unicode_start) + l->unicode_len == r->unicode_start;
  }
  if (const auto* l = prev.get<InnerListOp::Delete>()) {
    const auto* r = next.get<InnerListOp::Delete>();
    return r != nullptr && deletes_can_merge(*l, *r);
  }
  return false;
}

std::uint64_t Change::atom_len() const {
  if (ops.empty()) return 0;
  // Contiguous counters make a sum over the ops unnecessary: id.counter 10 with a last op at 14 of
  // length 3 gives 14 + 3 - 10 = 7.
  const Op& last = ops.back();
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(last.counter) + static_cast<std::int64_t>(last.atom_len()) -
                                    id.counter);
}

Counter Change::ctr_end() const { return saturating_add(id.counter, atom_len_as_counter(atom_len())); }

Change Change::slice(std::uint64_t from, std::uint64_t to) const {
  fault_unless(from < to, "assertion failed: from < to");
  fault_unless(to <= atom_len(), "assertion failed: to <= self.atom_len()");
  const Counter start = saturating_add(id.counter, atom_len_as_counter(from));
  const Counter end = saturating_add(id.counter, atom_len_as_counter(to));

  std::size_t first = 0;
  // End counters ascend with the ops, which is what makes the bisection valid.
  const auto ends_after_start = [&](const Op& op) { return op.end_counter() > start; };
  if (ops.size() >= kBisectFromOps) {
    first = static_cast<std::size_t>(std::partition_point(ops.begin(), ops.end(), [&](const Op& op) {
                                       return !ends_after_start(op);
                                     }) -
                                     ops.begin());
  } else {
    while (first < ops.size() && !ends_after_start(ops[first])) ++first;
  }

  Change out;
  out.id = ID{id.peer, start};
  out.lamport = saturating_add(lamport, static_cast<Lamport>(std::min<std::uint64_t>(from, UINT32_MAX)));
  // A tail depends on the atom just before it: a change starting at 10 and cut from 3 starts at 13
  // and depends on 12. A slice from 0 keeps the original dependencies.
  out.deps = from > 0 ? Frontiers(ID{id.peer, saturating_sub(start, Counter{1})}) : deps;
  out.timestamp = timestamp;
  out.commit_msg = commit_msg;
  for (std::size_t i = first; i < ops.size() && ops[i].counter < end; ++i) {
    const Op& op = ops[i];
    // Clips the op to the range. For counters 12 to 16 exclusive, an op at 10 of length 5 gives
    // [2, 5) and the next one at 15 gives [0, 1).
    const std::uint64_t op_from = static_cast<std::uint64_t>(std::max(start, op.counter) - op.counter);
    const std::uint64_t op_to = static_cast<std::uint64_t>(std::min(end, op.end_counter()) - op.counter);
    out.ops.push_back(op.slice(op_from, op_to));
  }
  fault_unless(!out.ops.empty() && out.ops.front().counter == start && out.ops.back().end_counter() == end,
               "internal error: sliced ops do not cover the range");
  return out;
}

bool Change::push_op(Op op) { return push_op_merging(ops, std::move(op)); }

bool push_op_merging(std::vector<Op>& ops, Op&& op) {
  if (!ops.empty()) {
    Op& last = ops.back();
    InnerListOp* l = last.content.list();
    const InnerListOp* r = op.content.list();
    // The merged op keeps one counter and one container, so the new op must follow directly and
    // target the same container.
    if (last.end_counter() == op.counter && last.container == op.container && l != nullptr && r != nullptr &&
        list_contents_can_merge(*l, *r)) {
      l->merge(*r);
      return true;
    }
  }
  ops.push_back(std::move(op));
  return false;
}

bool Change::can_merge_right(const Change& next, std::int64_t merge_interval) const {
  if (next.id.peer != id.peer || next.id.counter != ctr_end()) return false;
  const std::optional<ID> dep = next.deps.as_single();
  if (!dep || dep->peer != id.peer) return false;
  // A gap equal to the interval still merges.
  if (saturating_sub(next.timestamp, timestamp) > merge_interval) return false;
  // A missing message differs from an empty one; this test also ensures that both pointers are set
  // before they are dereferenced below.
  if ((commit_msg == nullptr) != (next.commit_msg == nullptr)) return false;
  return commit_msg == nullptr || *commit_msg == *next.commit_msg;
}

}  // namespace velkor::docengine
