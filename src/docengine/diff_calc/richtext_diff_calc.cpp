/*
 * Turns the ops of a text container into a text delta between two versions. In linear mode each op
 * is folded into a LinearTextDiff; in the other modes ops go into a tracker that is checked out at
 * the version each op was made on. start_tracking picks the form, apply_change feeds it, and
 * calculate_diff takes the folded delta or asks the tracker for its diff, after a full replay when
 * the tracker lacks what the two versions need. Tracker items name marks by index into the form's
 * styles list, so tracker and list must be replaced together.
 */
#include "docengine/diff_calc/richtext_diff_calc.h"

#include <algorithm>
#include <string>
#include <unordered_map>

#include "docengine/arena/shared_arena.h"
#include "docengine/dag/op_log.h"
#include "docengine/diff_calc/delete_by_target_id.h"
#include "docengine/diff_calc/shallow_root_reader.h"
#include "docengine/richtext/richtext_state_chunk.h"
#include "platform/base/internal_fault.h"

namespace velkor::docengine {
namespace {

IdFull op_id(const OpInChange& op) { return IdFull{op.peer, op.lamport, op.operation.counter}; }

const InnerListOp& text_content(const OpInChange& op) {
  const InnerListOp* list = op.operation.content.list();
  if (list == nullptr) throw InternalFault("a text container holds an op that is no sequence op");
  return *list;
}

// Positions beyond INT32_MAX are refused here, before the narrowing cast could change them.
std::uint32_t checked_position(std::int64_t pos, const IdFull& id) {
  if (pos < 0 || pos > INT32_MAX) {
    throw InternalFault("text op " + id.id().to_string() + " names position " + std::to_string(pos));
  }
  return static_cast<std::uint32_t>(pos);
}

// Where a deletion starts and how many atoms it takes.
std::pair<std::uint32_t, std::uint32_t> delete_range(const InnerListOp::Delete& del, const IdFull& id) {
  const std::uint64_t len = del.span.atom_len();
  if (len == 0 || len > INT32_MAX) throw InternalFault("text op " + id.id().to_string() + " deletes nothing");
  const bool backward = del.span.direction() == DeleteSpan::Direction::Backward;
  // A backward span has a negative signed_len and names its last atom, so its lowest one must be
  // worked out: pos 9 with signed_len -3 gives 9 - 3 + 1 = 7, and the deletion covers 7 to 9.
  const std::int64_t first = backward ? del.span.pos + del.span.signed_len + 1 : del.span.pos;
  return {checked_position(first, id), static_cast<std::uint32_t>(len)};
}

// An empty range (start equal to end) is accepted; only a reversed one throws.
SharedStyleOp make_style(const InnerListOp::StyleStart& start, const IdFull& id) {
  if (start.start > start.end) throw InternalFault("style op " + id.id().to_string() + " ends before it starts");
  return std::make_shared<const StyleOp>(StyleOp{id.lamport, id.peer, id.counter, start.key, start.value, start.info});
}

// The start of the style whose end is `end_op`: the fed marks first (the
// latest that fits), then the stored history.
TrackedStyle find_style_start(const OpLog& oplog, ContainerIdx idx, std::vector<TrackedStyle>& styles,
                              const IdFull& end_op, std::size_t& index) {
  // A style end carries no key or range of its own here; it is matched to its start by id, as the
  // same peer's op one counter earlier. The sum is made in 64 bits so that the largest counter
  // does not overflow.
  for (std::size_t i = styles.size(); i-- > 0;) {
    const StyleOp& s = *styles[i].style;
    if (s.peer == end_op.peer && std::int64_t{s.cnt} + 1 == end_op.counter) {
      index = i;
      return styles[i];
    }
  }
  std::optional<TrackedStyle> found = style_start_for_end(oplog, idx, end_op.id());
  if (!found) throw InternalFault("style end " + end_op.id().to_string() + " has no start");
  // A start found in the history is appended to `styles`, so that `index` names a real entry for
  // the End anchor and later lookups find it among the fed marks.
  index = styles.size();
  styles.push_back(*found);
  return *found;
}

std::uint32_t visible_len(const Tracker& tracker) {
  return static_cast<std::uint32_t>(tracker.rope().tree().root_cache().len);
}

// One op into a tracker: text and style anchors are inserted, deletions
// mark their targets. In a shallow document an op made beside the root may
// count characters the root had deleted: its insert positions are kept within
// the text, its deletions find their targets by id.
void apply_to_tracker(Tracker& tracker, std::vector<TrackedStyle>& styles, const OpLog& oplog,
                      const OpInChange& op) {
  const IdFull id = op_id(op);
  const InnerListOp& content = text_content(op);
  const bool shallow = is_shallow_history(oplog);
  // In a shallow document, position 12 in a text of visible length 10 becomes 10, an append at the
  // end. Otherwise the position goes to the tracker as it stands.
  const auto insert_pos = [&](std::uint32_t pos) { return shallow ? std::min(pos, visible_len(tracker)) : pos; };
  if (const auto* insert = content.get<InnerListOp::InsertText>()) {
    const std::uint32_t start = insert->unicode_start;
    // The second test keeps start + unicode_len from wrapping around, which would give the chunk
    // an end below its start.
    if (insert->unicode_len == 0 || start > UINT32_MAX - insert->unicode_len) {
      throw InternalFault("text op " + id.id().to_string() + " inserts an invalid range");
    }
    tracker.insert(id, insert_pos(insert->pos), RichtextChunk::text(start, start + insert->unicode_len));
  } else if (const auto* del = content.get<InnerListOp::Delete>()) {
    const auto [first, len] = delete_range(*del, id);
    const bool backward = del->span.direction() == DeleteSpan::Direction::Backward;
    if (shallow) {
      remove_by_target_id(tracker, id, del->id_start, first, len, backward);
    } else {
      tracker.remove(id, del->id_start, first, len, backward);
    }
  } else if (const auto* style = content.get<InnerListOp::StyleStart>()) {
    // The anchor chunk stores only this index, so entries of `styles` must keep their places for
    // as long as the tracker is used.
    const auto index = static_cast<std::uint32_t>(styles.size());
    styles.push_back(TrackedStyle{make_style(*style, id), style->end});
    tracker.insert(id, insert_pos(style->start), RichtextChunk::style_anchor(index, AnchorType::Start));
  } else if (content.get<InnerListOp::StyleEnd>() != nullptr) {
    std::size_t index = 0;
    const TrackedStyle start = find_style_start(oplog, op.operation.container, styles, id, index);
    // The Start anchor takes up one place itself and shifts the text behind it, hence the + 1: a
    // mark from 2 to 5 has its Start at 2 and its End at 6. The End is also kept within the
    // visible length.
    const std::uint32_t pos = std::min(start.end + 1, visible_len(tracker));
    tracker.insert(id, pos, RichtextChunk::style_anchor(static_cast<std::uint32_t>(index), AnchorType::End));
  } else {
    throw InternalFault("text op " + id.id().to_string() + " is no text op: " + content.debug_string());
  }
}

// Text inserted by the ids [counter, counter + len) of `peer`: below a
// shallow root from the root's text (in counter order), the rest read from
// the stored changes; the content of a span the tracker only knows by id.
void push_stored_text(const OpLog& oplog, ContainerIdx idx, PeerID peer, Counter counter, std::uint32_t len,
                      const std::vector<TextChunk>& root_text, RawTextDeltaRope& rope) {
  // The sum is made in 64 bits and capped, so a span near the top of the counter range does not
  // wrap.
  const auto end = static_cast<Counter>(std::min<std::int64_t>(std::int64_t{counter} + len, INT32_MAX));
  std::vector<TextChunk> below;
  for (const TextChunk& chunk : root_text) {
    if (chunk.id.peer != peer) continue;
    // [lo, hi) is the overlap of the chunk's counters with the wanted ones. For a chunk holding 10
    // to 19 and a wanted span of 15 to 24, lo is 15 and hi is 20, which cuts characters 5 to 9 of
    // the chunk.
    const std::int64_t lo = std::max<std::int64_t>(chunk.id.counter, counter);
    const std::int64_t hi = std::min<std::int64_t>(std::int64_t{chunk.id.counter} + chunk.unicode_len, end);
    if (lo >= hi) continue;
    below.push_back(slice_text_chunk(chunk, static_cast<std::uint32_t>(lo - chunk.id.counter),
                                     static_cast<std::uint32_t>(hi - chunk.id.counter)));
  }
  // The root's text lies in document order, which can differ from the order of the ids, while the
  // span's content must come out by counter.
  std::stable_sort(below.begin(), below.end(),
                   [](const TextChunk& a, const TextChunk& b) { return a.id.counter < b.id.counter; });
  for (TextChunk& chunk : below) {
    // Moves the start past what the root supplied, so the stored changes are read only for the
    // rest and no character is pushed twice.
    counter = std::max<Counter>(counter, chunk.id.counter + static_cast<Counter>(chunk.unicode_len));
    rope.push_insert(RichtextStateChunk(std::move(chunk)));
  }
  if (counter >= end) return;
  for (const BlockChangeRef& ref : oplog.change_store().get_blocks_in_range(IdSpan{peer, CounterSpan{counter, end}})) {
    const Change& change = ref.change();
    for (const Op& op : change.ops) {
      const std::int64_t op_end = std::int64_t{op.counter} + static_cast<std::int64_t>(op.atom_len());
      // The changes returned can hold ops of other containers or ops outside the wanted counters;
      // both are passed over.
      if (!(op.container == idx) || op_end <= counter || op.counter >= end) continue;
      const InnerListOp* list = op.content.list();
      if (list == nullptr || list->get<InnerListOp::InsertText>() == nullptr) {
        throw InternalFault("an element known by id was not inserted as text: " + ID{peer, op.counter}.to_string());
      }
      // Offsets inside the op: for an op at counters 20 to 29 and a wanted span of 23 to 26,
      // `from` is 3 and `to` is 7.
      const auto from = static_cast<std::uint64_t>(std::max<std::int64_t>(counter - std::int64_t{op.counter}, 0));
      const auto to = static_cast<std::uint64_t>(std::min<std::int64_t>(end, op_end) - op.counter);
      const Op piece = op.slice(from, to);
      // Counters and Lamport times advance together within a change, so the distance from the
      // change's first id carries over: a change at counter 20 and Lamport 100 gives its piece at
      // counter 23 the Lamport time 103.
      const auto lamport = static_cast<Lamport>(change.lamport + static_cast<Lamport>(piece.counter - change.id.counter));
      rope.push_insert(RichtextStateChunk(TextChunk::make(piece.content.list()->get<InnerListOp::InsertText>()->slice,
                                                          IdFull{peer, lamport, piece.counter})));
    }
  }
}

// A start below a shallow root is not stored: the root's text still holds the
// mark, and its End anchor gives where the mark ends.
std::optional<TrackedStyle> style_start_in_shallow_root(const OpLog& oplog, ContainerIdx idx, ID start_id) {
  const std::optional<std::vector<RichtextStateChunk>> chunks = shallow_root_text(oplog, idx);
  if (!chunks) return std::nullopt;
  std::uint64_t pos = 0;
  for (const RichtextStateChunk& chunk : *chunks) {
    if (const TextChunk* text = chunk.text()) {
      pos += text->unicode_len;
      continue;
    }
    const StyleAnchor* anchor = chunk.style();
    if (anchor != nullptr && anchor->anchor_type == AnchorType::End && anchor->style->id() == start_id) {
      // `pos` counts anchors as well as text, so the mark's own Start is in it; taking one off
      // undoes the + 1 used when an End is placed. An End found at 6 gives back the end 5.
      const std::uint64_t end = pos == 0 ? 0 : pos - 1;
      if (end > UINT32_MAX) throw InternalFault("a shallow-root mark ends past the text's reach");
      return TrackedStyle{std::make_shared<const StyleOp>(*anchor->style), static_cast<std::uint32_t>(end)};
    }
    pos += 1;
  }
  return std::nullopt;
}

}  // namespace

// Relies on a style end directly following its start in the same peer's counters. Returns nothing
// when the end has counter 0 or when neither the stored ops nor the shallow root hold the start; a
// stored op of another kind at that id throws.
std::optional<TrackedStyle> style_start_for_end(const OpLog& oplog, ContainerIdx idx, ID end_id) {
  if (end_id.counter <= 0) return std::nullopt;
  const ID start_id{end_id.peer, end_id.counter - 1};
  const std::optional<StoredOperationRef> stored = oplog.change_store().get_operation_by_id(start_id);
  if (!stored) return style_start_in_shallow_root(oplog, idx, start_id);
  const InnerListOp* list = stored->op().content.list();
  const auto* start = list != nullptr ? list->get<InnerListOp::StyleStart>() : nullptr;
  if (start == nullptr) throw InternalFault("the op before style end " + end_id.to_string() + " is no style start");
  const Change& change = BlockChangeRef{stored->block, stored->change_index}.change();
  const auto lamport = static_cast<Lamport>(change.lamport + static_cast<Lamport>(start_id.counter - change.id.counter));
  return TrackedStyle{make_style(*start, IdFull{start_id.peer, lamport, start_id.counter}), start->end};
}

// A calculator begins in tracker form. `tracked_` stays set until linear mode drops it, and
// `linear_` is null until then.
RichtextDiffCalculator::RichtextDiffCalculator() : tracked_(std::make_unique<TrackerForm>()) {}

void RichtextDiffCalculator::start_tracking(const OpLog& oplog, ContainerIdx idx, const VersionVector& vv,
                                            DiffMode mode) {
  // Going linear is one-way: the tracker is dropped here, and a later start in another mode throws
  // below.
  if (mode == DiffMode::Linear) {
    tracked_.reset();
    linear_ = std::make_unique<LinearForm>();
    return;
  }
  if (tracked_ == nullptr) throw InternalFault("a text calculator in linear form was started in another mode");
  TrackerForm& t = *tracked_;
  // A new start voids an earlier set_needs_replay, since the tracker is now brought to `vv` by
  // itself.
  t.needs_replay = false;
  const bool whole_history = t.start_vv.empty() && oplog.dag().shallow_root_vv().empty();
  // Concurrent versions compare as unordered, so neither covers the other and the answer is false
  // both ways.
  const auto covers = [](const VersionVector& a, const VersionVector& b) {
    const std::partial_ordering order = a.partial_cmp(b);
    return order == std::partial_ordering::greater || order == std::partial_ordering::equivalent;
  };
  if (whole_history && !covers(t.tracker.applied_vv(), vv)) {
    // Cheaper than the reset below and equal in effect: a tracker holding the
    // whole history takes only the ops it lacks.
    catch_up(oplog, idx, vv);
  } else if (!covers(vv, t.start_vv) || !covers(t.tracker.applied_vv(), vv)) {
    *tracked_ = TrackerForm{};
    // The emptied tracker knows nothing from before `vv`. Recording that here keeps calculate_diff
    // from taking it for one that holds the whole history.
    tracked_->start_vv = vv;
  }
  // Ops fed next without a version of their own are applied to the state shown here.
  tracked_->tracker.checkout(vv, false);
}

// Feeds the ops of `vv` that the tracker lacks. `common` takes the smaller counter per peer: with
// `vv` at A:5, B:3 and the tracker at A:7, B:1 it is A:5, B:1, so only B's counters 1 and 2 are
// visited. REQUIRES: tracker form.
void RichtextDiffCalculator::catch_up(const OpLog& oplog, ContainerIdx idx, const VersionVector& vv) {
  VersionVector common;
  for (const auto& [peer, counter] : vv) {
    const Counter held = std::min(counter, tracked_->tracker.applied_vv().get(peer));
    if (held > 0) common.insert(peer, held);
  }
  TrackerForm& t = *tracked_;
  oplog.visit_container_ops_between(idx, common, vv, [&](const VersionVector& before, const OperationVisit& visit) {
    // An op's positions count the text as its author saw it, so the tracker must show that version
    // before the op goes in.
    t.tracker.checkout(before, false);
    apply_to_tracker(t.tracker, t.styles, oplog, OpInChange::of(visit));
  });
}

void RichtextDiffCalculator::prime_from_shallow_root(const OpLog& oplog, ContainerIdx idx, TrackerForm& form,
                                                     const VersionVector& target) {
  const VersionVector base = shallow_root_base(oplog, target);
  if (std::optional<std::vector<RichtextStateChunk>> chunks = shallow_root_text(oplog, idx)) {
    std::uint32_t pos = 0;
    std::unordered_map<ID, std::uint32_t> style_index;
    for (const RichtextStateChunk& chunk : *chunks) {
      if (const TextChunk* text = chunk.text()) {
        // Only the characters that `base` includes are primed: a chunk of 8 starting at counter 10
        // with `base` at 15 for that peer gives 5, and with `base` at 10 it gives 0 and is
        // skipped.
        const std::int64_t known =
            std::min<std::int64_t>(std::int64_t{text->id.counter} + text->unicode_len, base.get(text->id.peer)) -
            text->id.counter;
        if (known <= 0) continue;
        const auto n = static_cast<std::uint32_t>(known);
        // The tracker gets only ids and a length; the characters go into root_text, where
        // push_stored_text looks them up when a diff inserts them again.
        form.tracker.prime_insert(text->id, pos, RichtextChunk::unknown(n));
        form.root_text.push_back(n == text->unicode_len ? *text : slice_text_chunk(*text, 0, n));
        pos += n;
      } else if (const StyleAnchor* anchor = chunk.style()) {
        const StyleOp& style = *anchor->style;
        if (base.get(style.peer) <= style.cnt) continue;
        // Both anchors of a mark share one `styles` entry: the first one met adds it, the second
        // finds its index here.
        const auto [entry, fresh] = style_index.try_emplace(style.id(), static_cast<std::uint32_t>(form.styles.size()));
        if (fresh) form.styles.push_back(TrackedStyle{anchor->style, pos});
        const bool is_end = anchor->anchor_type == AnchorType::End;
        // An End has no id of its own in the anchor, so it is derived from the start's: a start at
        // counter 12 and Lamport 40 puts its End at counter 13 and Lamport 41.
        const IdFull id = is_end ? IdFull{style.peer, style.lamport + 1, style.cnt + 1}
                                 : IdFull{style.peer, style.lamport, style.cnt};
        form.tracker.prime_insert(id, pos, RichtextChunk::style_anchor(entry->second, anchor->anchor_type));
        pos += 1;
      }
    }
  }
  // Set even when the root holds no text for this container, so the tracker counts the ops of
  // `base` as already included.
  form.tracker.set_primed_version(base);
}

// Builds a new tracker from all of the container's ops up to `vv`, at a cost that grows with its
// history. start_vv stays empty, which lets later calculations on a document that is not shallow
// reuse the result.
void RichtextDiffCalculator::replay(const OpLog& oplog, ContainerIdx idx, const VersionVector& vv) {
  auto fresh = std::make_unique<TrackerForm>();
  if (is_shallow_history(oplog)) prime_from_shallow_root(oplog, idx, *fresh, vv);
  oplog.visit_container_ops_up_to(idx, vv, [&](const VersionVector& before, const OperationVisit& visit) {
    fresh->tracker.checkout(before, false);
    apply_to_tracker(fresh->tracker, fresh->styles, oplog, OpInChange::of(visit));
  });
  // Swapped in only once complete, so an op that throws midway leaves the former tracker in place.
  tracked_ = std::move(fresh);
}

// Rules out the tracker fed since start_tracking, but not one that holds the whole history. Has no
// effect in linear form.
void RichtextDiffCalculator::set_needs_replay() {
  if (tracked_ != nullptr) tracked_->needs_replay = true;
}

void RichtextDiffCalculator::apply_change(const OpLog& oplog, const OpInChange& op, const VersionVector* vv) {
  if (linear_ != nullptr) {
    apply_linear(oplog, op);
    return;
  }
  // Without a version the op is applied where the tracker stands, so the caller may leave it out
  // only when the op follows directly on that state. Linear form ignores it.
  if (vv != nullptr) tracked_->tracker.checkout(*vv, false);
  apply_to_tracker(tracked_->tracker, tracked_->styles, oplog, op);
}

// Takes positions as they stand, with no checkout: each op must have been made on the text the ops
// before it left.
void RichtextDiffCalculator::apply_linear(const OpLog& oplog, const OpInChange& op) {
  LinearForm& l = *linear_;
  const IdFull id = op_id(op);
  const InnerListOp& content = text_content(op);
  if (const auto* insert = content.get<InnerListOp::InsertText>()) {
    if (insert->unicode_len == 0) throw InternalFault("text op " + id.id().to_string() + " inserts nothing");
    l.diff.insert_text(insert->pos, insert->slice, insert->unicode_start, insert->unicode_len, id);
  } else if (const auto* del = content.get<InnerListOp::Delete>()) {
    const auto [first, len] = delete_range(*del, id);
    l.diff.remove(first, len);
  } else if (const auto* style = content.get<InnerListOp::StyleStart>()) {
    // Kept for the style end expected next, which then needs no lookup in the history and shares
    // this StyleOp.
    l.last_style_start = TrackedStyle{make_style(*style, id), style->end};
    l.diff.insert_anchor(style->start, StyleAnchor{l.last_style_start->style, AnchorType::Start});
  } else if (content.get<InnerListOp::StyleEnd>() != nullptr) {
    // Taking the start out means it serves one end only. When the start was not fed in this pass,
    // the history is asked instead.
    std::optional<TrackedStyle> start = std::exchange(l.last_style_start, std::nullopt);
    if (!start) start = style_start_for_end(oplog, op.operation.container, id.id());
    if (!start) throw InternalFault("style end " + id.id().to_string() + " has no start");
    // Catches a remembered start whose own end never came: a start at counter 12 fits only an end
    // at counter 13 of the same peer.
    if (start->style->peer != id.peer || std::int64_t{start->style->cnt} + 1 != id.counter) {
      throw InternalFault("style end " + id.id().to_string() + " does not follow its start");
    }
    l.diff.insert_anchor(std::uint64_t{start->end} + 1, StyleAnchor{start->style, AnchorType::End});
  } else {
    throw InternalFault("text op " + id.id().to_string() + " is no text op: " + content.debug_string());
  }
}

std::pair<InternalDiff, DiffMode> RichtextDiffCalculator::calculate_diff(ContainerIdx idx, const OpLog& oplog,
                                                                         const DiffCalcVersionInfo& info) {
  if (linear_ != nullptr) {
    return {linear_->diff.take(), DiffMode::Linear};
  }
  // The tracker can compare two versions only if it holds the ops of both, so a replay must reach
  // their union even when they are concurrent.
  VersionVector both = info.from_vv;
  both.merge(info.to_vv);
  const auto covers = [](const VersionVector& a, const VersionVector& b) {
    const std::partial_ordering order = a.partial_cmp(b);
    return order == std::partial_ordering::greater || order == std::partial_ordering::equivalent;
  };
  const bool shallow = !oplog.dag().shallow_root_vv().empty();
  // The tracker as fed serves only a forward diff whose replay base is the version it starts from.
  // A shallow document is excluded, because only replay primes the tracker with the root's
  // content.
  const bool own_tracker_fits = !tracked_->needs_replay && covers(info.to_vv, info.from_vv) &&
                                info.replay_base_vv == info.from_vv && !shallow;
  // A tracker fed from the empty version holds what a replay would build.
  const bool holds_everything =
      tracked_->start_vv.empty() && !shallow && covers(tracked_->tracker.applied_vv(), both);
  if (!own_tracker_fits && !holds_everything) replay(oplog, idx, both);

  RawTextDeltaRope delta;
  const SharedArena& arena = *oplog.arena();
  for (const SeqDiffItem& item : tracked_->tracker.diff(info.from_vv, info.to_vv)) {
    switch (item.kind) {
      case SeqDiffItem::Kind::Retain:
        delta.push_retain(item.len);
        break;
      case SeqDiffItem::Kind::Delete:
        delta.push_delete(item.len);
        break;
      case SeqDiffItem::Kind::Insert: {
        const RichtextChunk& chunk = item.content;
        if (chunk.is_text()) {
          if (!item.id) throw InternalFault("text diff inserts text without an id");
          const BytesSlice bytes = arena.slice_str(chunk.start(), chunk.end());
          delta.push_insert(RichtextStateChunk(TextChunk::make(bytes, *item.id)));
        } else if (chunk.is_style_anchor()) {
          // For an anchor chunk, end() carries the index into `styles` and start() tells which of
          // the two anchors it is.
          if (chunk.end() >= tracked_->styles.size()) throw InternalFault("text diff names an unknown style");
          const AnchorType type = chunk.start() == RichtextChunk::kStyleStart ? AnchorType::Start : AnchorType::End;
          delta.push_insert(RichtextStateChunk(StyleAnchor{tracked_->styles[chunk.end()].style, type}));
        } else if (chunk.is_unknown()) {
          // Unknown content can be turned back into text only through its id, so a missing id or
          // one with peer kPeerIdMax throws.
          if (!item.id || item.id->peer == kPeerIdMax) throw InternalFault("text diff inserts unknown content");
          push_stored_text(oplog, idx, item.id->peer, item.id->counter, chunk.rle_len(), tracked_->root_text, delta);
        } else {
          throw InternalFault("text diff holds a move anchor");
        }
        break;
      }
    }
  }
  // The tracker form reports Checkout whatever mode it was started in.
  return {std::move(delta), DiffMode::Checkout};
}

// Linear state belongs to one pass: the unread delta and a start still waiting for its end are
// dropped, while the calculator stays linear. A tracker is kept, so the next start can build on
// it.
void RichtextDiffCalculator::finish_pass() {
  if (linear_ == nullptr) return;
  linear_->diff = LinearTextDiff();
  linear_->last_style_start.reset();
}

}  // namespace velkor::docengine
