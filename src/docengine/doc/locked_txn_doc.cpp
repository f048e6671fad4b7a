/*
 * Applies local edits to the document's state, op log DAG and open transaction together, so that
 * counters, frontiers, ops and event hints stay in step. The general path builds an op, applies it
 * to the state, advances the clocks and then records hint and op. Typing and repeated deletes take
 * shorter paths that grow the transaction's last op instead of adding one. Those paths return
 * false when the edit does not continue the run, and the caller must then use another path.
 */
#include "docengine/doc/locked_txn_doc.h"

#include <utility>

#include "docengine/arena/shared_arena.h"
#include "docengine/container/richtext/richtext_state.h"
#include "docengine/doc/sorv_doc.h"
#include "docengine/oplog/change.h"
#include "platform/base/internal_fault.h"
#include "platform/text/utf8.h"

namespace velkor::docengine {

// The number of ids an op uses up: three list values count 3, a text insert counts its unicode
// characters rather than its bytes, and kinds without a length count 1.
std::uint64_t raw_content_len(const RawOpContent& content) {
  return std::visit(
      [](const auto& c) -> std::uint64_t {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, RawListOp>) {
          return std::visit(
              [](const auto& l) -> std::uint64_t {
                using L = std::decay_t<decltype(l)>;
                if constexpr (std::is_same_v<L, RawListInsert>) {
                  return l.values.size();
                } else if constexpr (std::is_same_v<L, RawTextInsert>) {
                  return l.unicode_len;
                } else if constexpr (std::is_same_v<L, InnerListOp::Delete>) {
                  return l.atom_len();
                } else {
                  return 1;
                }
              },
              c);
        } else {
          return 1;
        }
      },
      content);
}

namespace {

// The run's delete `open` grown by deleting `len` atoms at `pos`, the first
// with id `first`, as merging their op into it would grow it: Delete presses
// take the ids after its own, a Backspace the id before. None when they do
// not continue it.
std::optional<DeleteSpanWithId> continued_delete(const DeleteSpanWithId& open, ID first, std::int64_t pos,
                                                 std::uint64_t len) {
  if (open.id_start.peer != first.peer) return std::nullopt;
  const std::optional<DeleteSpan> grown = continued_delete_span(open.span, pos, len);
  if (!grown) return std::nullopt;
  // Widened to 64 bits so that the sums below cannot overflow a counter.
  const std::int64_t from = open.id_start.counter;
  if (grown->signed_len > 0) {
    // `grown` already includes `len`, so taking it off gives the id just after the open delete. An
    // open delete of ids 10 and 11 grown by one has length 3, and first must be 10 + 3 - 1 = 12.
    if (first.counter != from + grown->signed_len - static_cast<std::int64_t>(len)) return std::nullopt;
    return DeleteSpanWithId{open.id_start, *grown};
  }
  // A Backspace must remove the id just before the run's start, which then becomes the new start:
  // a run starting at 10 accepts only 9.
  if (from != std::int64_t{first.counter} + 1) return std::nullopt;
  return DeleteSpanWithId{first, *grown};
}

}  // namespace

std::expected<void, SorvError> LockedTxnDoc::apply(ContainerIdx idx, RawOpContent&& content, EventHint&& hint) {
  const std::uint64_t len = raw_content_len(content);
  // An op without atoms would take no counter, and the next op would get the same id.
  if (len == 0) throw InternalFault("assertion failed: op.atom_len() > 0");
  Transaction& t = txn_;
  DocState& state = state_;
  if (state.is_deleted(idx)) return std::unexpected(container_deleted(idx));
  Op op = Op::from_local(std::move(content), idx, t.next_counter_, *t.arena_);
  // This can fail, so it runs before the clocks, the DAG and the hints change; an error leaves
  // those as they were.
  if (auto applied = state.apply_local_op(IdFull{t.peer_, t.next_lamport_, t.next_counter_}, op); !applied) {
    return applied;
  }
  step(len);
  t.add_hint(idx, std::move(hint));
  const InnerListOp* list = op.content.list();
  // Worked out before the op is moved into the list below, since `list` points into it.
  const bool typed = list != nullptr && idx.get_type() == ContainerType::kText &&
                     (list->get<InnerListOp::InsertText>() != nullptr || list->get<InnerListOp::Delete>() != nullptr);
  push_op_merging(t.local_ops_, std::move(op));
  t.typing_run_ = typed ? std::optional<ContainerIdx>(idx) : std::nullopt;
  return {};
}

// Puts unstyled text straight into the given text state, without going through a raw op. `text`
// must be the state of `idx`. The deleted check comes before the characters are stored in the
// arena.
std::expected<void, SorvError> LockedTxnDoc::insert_plain(ContainerIdx idx, RichtextState& text, std::uint64_t pos,
                                                          std::string_view chars) {
  Transaction& t = txn_;
  if (state_.is_deleted(idx)) return std::unexpected(container_deleted(idx));
  const auto unicode_len = static_cast<std::uint32_t>(platform::text::count_chars(chars));
  const auto at = static_cast<std::uint32_t>(pos);
  StrArena::Allocated stored = t.arena_->alloc_checked_str(chars);
  InnerListOp op = InnerListOp::InsertText{std::move(stored.slice), stored.unicode_start, unicode_len, at};
  state_.note_local_edit(idx);
  text.apply_local_op(IdFull{t.peer_, t.next_lamport_, t.next_counter_}, op);
  // Saved because step moves the counter on, while the op must carry its first id.
  const Counter counter = t.next_counter_;
  step(unicode_len);
  t.add_hint(idx, EventHint::InsertText{TextStyleMap{}, at, unicode_len, unicode_len});
  push_op_merging(t.local_ops_, Op{counter, idx, std::move(op)});
  // Opens a run, so that the next insert at the end of this one can grow it in place.
  t.typing_run_ = idx;
  return {};
}

SorvError LockedTxnDoc::container_deleted(ContainerIdx idx) const {
  const std::optional<ContainerID> id = txn_.arena_->idx_to_id(idx);
  if (!id) throw InternalFault("a container of a local op should be registered");
  return SorvError::container_deleted(*id);
}

void LockedTxnDoc::step(std::uint64_t len) {
  Transaction& t = txn_;
  SorvDag& dag = oplog_.dag();
  // The vector is read before this op enters the DAG, so the op cannot count as the peer's earlier
  // history.
  if (!t.first_change_of_peer_ && dag.vv().get(t.peer_) <= 0) t.first_change_of_peer_ = true;
  // The transaction's first op depends on the version it started from, and later ones on the id
  // just before them. Callers must therefore push their op only after this call, or the first op
  // would lose the start version.
  const Frontiers deps = t.local_ops_.empty() ? t.start_frontiers_ : Frontiers(ID{t.peer_, t.next_counter_ - 1});
  dag.apply_local_op(ID{t.peer_, t.next_counter_}, len, deps, t.next_lamport_);
  advance(len);
}

// Lengthens the pending DAG node instead of adding one, so the transaction must already have
// stepped at least once.
void LockedTxnDoc::step_run(std::uint64_t len) {
  oplog_.dag().extend_pending_txn_node(len);
  advance(len);
}

void LockedTxnDoc::advance(std::uint64_t len) {
  Transaction& t = txn_;
  const Counter counters = atom_len_as_counter(len);
  t.next_counter_ += counters;
  t.next_lamport_ += static_cast<Lamport>(counters);
  // Every writer of the count holds the op log: no read-modify-write needed.
  std::atomic<std::int64_t>& count = *block_.operation_count;
  count.store(count.load(std::memory_order_relaxed) + static_cast<std::int64_t>(len), std::memory_order_relaxed);
  // The counter has already moved, so the last id used is one less: from 10, three atoms lead to
  // 13 and a frontier at 12.
  state_.set_single_frontier(ID{t.peer_, t.next_counter_ - 1});
}

RichtextState& LockedTxnDoc::find_text_state(ContainerIdx idx) const {
  Transaction& t = txn_;
  RichtextState* text = state_.store().get_or_create_state_mut(idx).richtext();
  if (text == nullptr) throw InternalFault("a text handler's container holds no text state");
  // Remembers the state and its index in the transaction. The pointer is set together with the
  // index, so that the two always describe the same container.
  t.locked_text_ = text;
  t.locked_text_idx_ = idx;
  return *text;
}

InnerListOp* LockedTxnDoc::typing_run_op(Transaction& t, ContainerIdx idx) {
  // An unset run compares unequal to any index. Reads nothing but the transaction, which lets
  // callers ask before they take a lock.
  if (t.typing_run_ != idx || t.local_ops_.empty()) return nullptr;
  return t.local_ops_.back().content.list();
}

InnerListOp::InsertText* LockedTxnDoc::typing_run_insert(Transaction& t, ContainerIdx idx, std::uint64_t pos) {
  InnerListOp* open = typing_run_op(t, idx);
  auto* typed = open != nullptr ? open->get<InnerListOp::InsertText>() : nullptr;
  // The new text must start exactly where the typed text ends: an insert at 4 of 3 characters is
  // continued only at 7. The sum is made in 64 bits so that it cannot wrap.
  if (typed == nullptr || std::uint64_t{typed->pos} + typed->unicode_len != pos) return nullptr;
  return t.last_hints_->back().continues_plain_insert(static_cast<std::uint32_t>(pos)) ? typed : nullptr;
}

bool LockedTxnDoc::extend_typing_run(Transaction& txn, const std::shared_ptr<DocBlock>& block, ContainerIdx idx,
                                     std::uint64_t pos, std::string_view chars) {
  // Any other edit is told apart by the transaction alone, before a lock.
  InnerListOp::InsertText* typed = typing_run_insert(txn, idx, pos);
  if (typed == nullptr || !txn.belongs_to(block)) return false;
  return run(txn, *block, [&](LockedTxnDoc& locked) { return locked.grow_typing_run(idx, *typed, pos, chars); });
}

// Everything that can refuse comes before the first change to the state, so a false result lets
// the caller fall back to another path. Appending to the arena is the last such test, because
// success there already stores the characters.
bool LockedTxnDoc::grow_typing_run(ContainerIdx idx, InnerListOp::InsertText& typed, std::uint64_t pos,
                                   std::string_view chars) {
  Transaction& t = txn_;
  RichtextState& text = text_state(idx);
  const StyleRangeMap* ranges = text.style_ranges();
  if ((ranges != nullptr && ranges->has_style()) || pos > text.len_unicode()) return false;
  // Only this transaction's edits change the state while it is open, and
  // any other edit ends the run: the text is still alive.
  const IdFull id{t.peer_, t.next_lamport_, t.next_counter_};
  TextChunk* cached = text.cached_text_continued_by(pos, typed.slice, id);
  if (cached == nullptr) return false;
  const std::optional<StrArenaPoint> grown = t.arena_->append_typed(typed.slice, chars);
  if (!grown) return false;
  // The stored text, the cached chunk and the pending DAG node grow in place.
  state_.note_local_edit(idx);
  text.grow_cached_text(*cached, pos, grown->bytes, grown->unicode, grown->utf16);
  // `typed` is the insert inside the transaction's last op, so growing it here is all the
  // recording the op needs.
  typed.unicode_len += grown->unicode;
  step_run(grown->unicode);
  t.last_hints_->back().grow_plain_insert(grown->unicode);
  return true;
}

bool LockedTxnDoc::extend_typed_insert(ContainerIdx idx, RichtextState& text, std::uint64_t pos,
                                       std::string_view chars) {
  Transaction& t = txn_;
  // Called for its tests only; the op itself is fetched again below as a whole InnerListOp, which
  // merge needs.
  if (typing_run_insert(t, idx, pos) == nullptr) return false;
  InnerListOp& open = *t.local_ops_.back().content.list();
  state_.note_local_edit(idx);
  const auto unicode_len = static_cast<std::uint32_t>(platform::text::count_chars(chars));
  StrArena::Allocated stored = t.arena_->alloc_str(chars);
  const auto at = static_cast<std::uint32_t>(pos);
  const InnerListOp next = InnerListOp::InsertText{std::move(stored.slice), stored.unicode_start, unicode_len, at};
  text.apply_local_op(IdFull{t.peer_, t.next_lamport_, t.next_counter_}, next);
  const Counter counter = t.next_counter_;
  step_run(unicode_len);
  // The hint grows in either case below, so one hint may cover two ops.
  t.last_hints_->back().grow_plain_insert(unicode_len);
  // The arena's text continues the op's unless it moved to a fresh block.
  if (list_contents_can_merge(open, next)) {
    open.merge(next);
  } else {
    // May reallocate the ops, so `open` must not be used after this.
    t.local_ops_.push_back(Op{counter, idx, next});
  }
  return true;
}

bool LockedTxnDoc::extend_typed_delete(ContainerIdx idx, RichtextState& text, const EntityRangeInfo& range,
                                       std::uint64_t event_pos) {
  InnerListOp* open = typing_run_op(txn_, idx);
  const auto* deleting = open != nullptr ? open->get<InnerListOp::Delete>() : nullptr;
  if (deleting == nullptr) return false;
  const auto start = static_cast<std::int64_t>(range.entity_start);
  const std::uint64_t len = range.entity_end - range.entity_start;
  // The op counts in entity positions and the hint below in event positions; the two can differ,
  // so they must not be swapped.
  const InnerListOp next = InnerListOp::Delete{range.id, DeleteSpan{start, static_cast<std::int64_t>(len)}};
  const EventHint hint = EventHint::DeleteText{
      DeleteSpan{static_cast<std::int64_t>(event_pos), static_cast<std::int64_t>(range.event_len)}, len};
  Transaction& t = txn_;
  // Op and hint must both be able to merge, and both are asked before anything changes, so that
  // neither grows without the other.
  if (!list_contents_can_merge(*open, next) || !t.last_hints_->back().can_merge(hint)) return false;
  state_.note_local_edit(idx);
  // Only the new part goes to the state, which has already seen the open delete; the merge into
  // that op follows afterwards.
  text.apply_local_op(IdFull{t.peer_, t.next_lamport_, t.next_counter_}, next);
  step_run(len);
  t.last_hints_->back().merge_right(hint);
  open->merge(next);
  return true;
}

bool LockedTxnDoc::continue_typed_delete(ContainerIdx idx, RichtextState& text, std::uint64_t pos,
                                         std::uint64_t len) {
  InnerListOp* open = typing_run_op(txn_, idx);
  auto* deleting = open != nullptr ? open->get<InnerListOp::Delete>() : nullptr;
  if (deleting == nullptr) return false;
  const std::optional<RichtextState::CachedCut> cut = text.cached_cut(pos, len);
  if (!cut) return false;
  const auto at = static_cast<std::int64_t>(pos);
  const std::optional<DeleteSpanWithId> grown = continued_delete(*deleting, cut->first, at, len);
  // grow_text_delete changes the hint when it succeeds, so it stands last: it runs only once the
  // ids are known to continue, and nothing after it can refuse.
  if (!grown || !txn_.last_hints_->back().grow_text_delete(at, len)) return false;
  *deleting = *grown;
  state_.note_local_edit(idx);
  text.apply_cached_cut(*cut, pos, len);
  step_run(len);
  return true;
}

}  // namespace velkor::docengine
