// Test helper: movable-list edits by user index, turned into the raw list
// ops (list indexes) a movable-list handler would record. Not thread-safe.
#pragma once

#include <cstdint>
#include <expected>

#include "docengine/doc/basic_handler.h"
#include "docengine/doc/transaction.h"
#include "docengine/state/doc_state.h"

namespace velkor::docengine::testing {

// Works with two kinds of index. A user index counts the visible elements, while a list index
// counts raw list positions, which can be more. Each edit reads the state to translate the first
// into the second, then records the op with list indexes and its event hint with user indexes.
class MovableListOps {
 public:
  explicit MovableListOps(BasicHandler list) : list_(std::move(list)) {}

  std::uint64_t len() const {
    return list_.doc.with_state([&](DocState& s) { return std::uint64_t{state(s).len()}; });
  }
  std::vector<SorvValue> values() const {
    return list_.doc.with_state([&](DocState& s) { return state(s).values(); });
  }

  // A position at or past the visible end appends after the last raw position. With 3 visible
  // elements over 4 raw positions, insert(3) records index 4, not 3.
  std::expected<void, SorvError> insert(std::uint64_t user_pos, const SorvValue& value) const {
    const std::uint64_t at = list_.doc.with_state([&](DocState& s) {
      const MovableListState& m = state(s);
      return user_pos >= m.len() ? std::uint64_t{m.list_len()} : m.list_index_of(user_pos);
    });
    return apply(RawListOp(RawListInsert{{value}, at}), EventHint::InsertList{user_pos, 1});
  }

  // The position must name an existing element, since the lookups are dereferenced unchecked.
  std::expected<void, SorvError> remove(std::uint64_t user_pos) const {
    const auto [at, id] = list_.doc.with_state([&](DocState& s) {
      const MovableListState& m = state(s);
      const std::uint64_t li = m.list_index_of(user_pos);
      const IdLp elem = *m.element_at(user_pos);
      const MovableListElement* e = m.element(elem);
      // The delete op carries the id of the list item at this raw position, which is not the
      // element's id, so it is read from the tree leaf.
      FullIndexFinder finder(li);
      const auto q = m.tree().query(finder);
      (void)e;
      return std::pair(li, m.tree().get_elem(q->cursor.leaf)->id.id());
    });
    const auto pos = static_cast<std::int64_t>(at);
    const auto user = static_cast<std::int64_t>(user_pos);
    return apply(RawListOp(DeleteSpanWithId{id, DeleteSpan{pos, 1}}), EventHint::DeleteList{DeleteSpan{user, 1}});
  }

  // Moves the element at user index `from` so that it ends at user index `to`.
  std::expected<void, SorvError> move(std::uint64_t from, std::uint64_t to) const {
    struct Plan {
      std::uint32_t from_list;
      std::uint32_t to_list;
      IdLp elem;
      SorvValue value;
    };
    // Everything the op and the hint need is copied out here, value included, so nothing refers to
    // the state once the transaction starts changing it.
    const Plan plan = list_.doc.with_state([&](DocState& s) {
      const MovableListState& m = state(s);
      const std::uint64_t old_li = m.list_index_of(from);
      // The visible element the moved one must end up in front of.
      const std::uint64_t follower = to < from ? to : to + 1;
      // Used when no visible element follows: the last raw index, counted with the moved item
      // already taken out.
      std::uint64_t target = m.list_len() - 1;
      if (follower < m.len()) {
        const std::uint64_t li = m.list_index_of(follower);
        // Taking the item out shifts later positions down by one. For A B C with no hidden
        // positions, move(0, 1) has C at 2 as follower, so the target is 1; move(2, 0) has A at 0,
        // before the old place, so it stays 0.
        target = li > old_li ? li - 1 : li;
      }
      const IdLp elem = *m.element_at(from);
      return Plan{static_cast<std::uint32_t>(old_li), static_cast<std::uint32_t>(target), elem,
                  m.element(elem)->value};
    });
    return apply(RawListOp(InnerListOp::Move{plan.from_list, plan.elem, plan.to_list}),
                 EventHint::MoveList{plan.value, static_cast<std::uint32_t>(from), static_cast<std::uint32_t>(to)});
  }

  std::expected<void, SorvError> set(std::uint64_t user_pos, const SorvValue& value) const {
    // The index must be below len(), as the result is dereferenced unchecked.
    const IdLp elem = list_.doc.with_state([&](DocState& s) { return *state(s).element_at(user_pos); });
    return set_element(elem, user_pos, value);
  }

  // Records a set of any element id, known or not.
  std::expected<void, SorvError> set_element(IdLp elem, std::uint64_t user_pos, const SorvValue& value) const {
    return apply(RawListOp(InnerListOp::Set{elem, value}), EventHint::SetList{value, user_pos});
  }
  // Does no lookup, so a test can name any element. The indexes go unchanged into both op and
  // hint, and the hint carries a default value.
  std::expected<void, SorvError> move_element(IdLp elem, std::uint32_t from, std::uint32_t to) const {
    return apply(RawListOp(InnerListOp::Move{from, elem, to}), EventHint::MoveList{SorvValue(), from, to});
  }

 private:
  // Creates the state if there is none yet, so a list without edits can be read. Throws when the
  // container is of another kind.
  static const MovableListState& state(DocState& s, ContainerIdx idx) {
    const MovableListState* m = s.store().get_or_create_state_mut(idx).movable_list();
    if (m == nullptr) throw std::runtime_error("not a movable list");
    return *m;
  }
  const MovableListState& state(DocState& s) const { return state(s, list_.idx); }

  // Each call opens its own with_txn, and a refusal comes back to the caller as the error.
  template <typename Hint>
  std::expected<void, SorvError> apply(RawListOp op, Hint hint) const {
    return list_.doc.with_txn([&](Transaction& txn) {
      return txn.apply_local_op(list_.idx, std::move(op), EventHint(std::move(hint)), list_.doc);
    });
  }

  BasicHandler list_;
};

}  // namespace velkor::docengine::testing
