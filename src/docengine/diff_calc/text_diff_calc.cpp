/*
 * Computes a text delta by replaying stored ops into a tracker and translating the tracker's diff.
 * Each call first feeds the ops missing from `fed_`, every one at the version it was made at, then
 * asks for the diff between the two versions and looks up inserted text in the arena. `tracker_`
 * and `fed_` describe the same set of ops and have to be reset and advanced together.
 */
#include "docengine/diff_calc/text_diff_calc.h"

#include <compare>
#include <string>

#include "docengine/arena/shared_arena.h"
#include "docengine/container/richtext/tracker/tracker.h"
#include "docengine/dag/op_log.h"
#include "docengine/richtext/richtext_state_chunk.h"
#include "platform/base/internal_fault.h"

namespace velkor::docengine {
namespace {

std::uint32_t text_position(std::int64_t pos, const IdFull& op) {
  if (pos < 0 || pos > INT32_MAX) {
    throw InternalFault("text op " + op.id().to_string() + " names position " + std::to_string(pos));
  }
  return static_cast<std::uint32_t>(pos);
}

void replay_text_op(Tracker& tracker, const VersionVector& before, const OperationVisit& visit) {
  const InnerListOp* list = visit.operation.content.list();
  if (list == nullptr) throw InternalFault("a text container holds an op that is no sequence op");
  const IdFull id{visit.peer, visit.lamport, visit.operation.counter};
  // An op's position counts in the text its author saw, so the tracker must show that version
  // before the op goes in.
  tracker.checkout(before, false);
  if (const auto* insert = list->get<InnerListOp::InsertText>()) {
    const std::uint32_t start = insert->unicode_start;
    // Keeps start + length within 32 bits: with length 3, a start of UINT32_MAX - 3 passes and
    // UINT32_MAX - 2 throws.
    if (insert->unicode_len == 0 || start > UINT32_MAX - insert->unicode_len) {
      throw InternalFault("text op " + id.id().to_string() + " inserts an invalid range");
    }
    tracker.insert(id, insert->pos, RichtextChunk::text(start, start + insert->unicode_len));
    return;
  }
  if (const auto* del = list->get<InnerListOp::Delete>()) {
    const std::uint64_t len = del->span.atom_len();
    const bool backward = del->span.direction() == DeleteSpan::Direction::Backward;
    // A backward span names its last character and has a negative length: pos 7 with length -3
    // starts at 7 - 3 + 1 = 5 and covers 5 to 7.
    const std::int64_t first = backward ? del->span.pos + del->span.signed_len + 1 : del->span.pos;
    if (len == 0 || len > INT32_MAX) throw InternalFault("text op " + id.id().to_string() + " deletes nothing");
    tracker.remove(id, del->id_start, text_position(first, id), static_cast<std::uint32_t>(len), backward);
    return;
  }
  throw InternalFault("text op " + id.id().to_string() + " is not supported by the text diff yet: " +
                      list->debug_string());
}

}  // namespace

RawTextDeltaRope TextDiffCalculator::calculate(const OpLog& oplog, ContainerIdx idx, const VersionVector& from,
                                               const VersionVector& to) {
  // Ops fed that the log no longer holds (a rolled-back import): start over.
  const std::partial_ordering fed_order = fed_.partial_cmp(oplog.dag().vv());
  // Greater and unordered both mean the tracker holds an op the log lacks: fed {A:5} is greater
  // than {A:3} and unordered with {A:3, B:2}.
  if (fed_order != std::partial_ordering::less && fed_order != std::partial_ordering::equivalent) {
    tracker_ = Tracker();
    fed_ = VersionVector();
  }
  // The tracker must hold both ends: a checkout may go back as well.
  VersionVector needed = fed_;
  // Merging keeps the higher end per peer: fed {A:4}, from {A:6} and to {A:3, B:2} give {A:6,
  // B:2}, so only A's ops from 4 and B's from 0 are visited.
  needed.merge(from);
  needed.merge(to);
  oplog.visit_container_ops_between(idx, fed_, needed, [&](const VersionVector& before, const OperationVisit& visit) {
    replay_text_op(tracker_, before, visit);
  });
  fed_ = std::move(needed);
  RawTextDeltaRope delta;
  const SharedArena& arena = *oplog.arena();
  for (const SeqDiffItem& item : tracker_.diff(from, to)) {
    switch (item.kind) {
      case SeqDiffItem::Kind::Retain:
        delta.push_retain(item.len);
        break;
      case SeqDiffItem::Kind::Delete:
        delta.push_delete(item.len);
        break;
      case SeqDiffItem::Kind::Insert: {
        if (!item.content.is_text() || !item.id) throw InternalFault("text diff inserts content that is no text");
        // The content is the arena range that replay_text_op stored, not the characters
        // themselves.
        const BytesSlice bytes = arena.slice_str(item.content.start(), item.content.end());
        delta.push_insert(RichtextStateChunk(TextChunk::make(bytes, *item.id)));
        break;
      }
    }
  }
  return delta;
}

}  // namespace velkor::docengine
