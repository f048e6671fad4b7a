// The live value of a list container: its elements in order, each with the id
// of its insert; a vector up to 4 elements, a ListTree from 5. Not thread-safe:
// used under the document-state lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <unordered_map>
#include <variant>
#include <vector>

#include "docengine/common/container_id.h"
#include "docengine/common/container_idx.h"
#include "docengine/common/sorv_error.h"
#include "docengine/container/list/inner_list_op.h"
#include "docengine/container/list_state/list_tree.h"
#include "docengine/container/list_state/seq_delta.h"
#include "docengine/container/list_state/value_converter.h"
#include "docengine/delta_rope/list_delta_rope.h"

namespace velkor::docengine {

class SharedArena;

class ListState {
 public:
  // The vector form holds at most this many elements.
  static constexpr std::size_t kMaxVectorLen = 4;

  explicit ListState(ContainerIdx idx) : idx_(idx) {}
  ListState(ListState&&) noexcept = default;
  ListState& operator=(ListState&&) noexcept = default;
  ListState clone() const;

  ContainerIdx idx() const { return idx_; }
  std::size_t len() const;
  bool is_tree_form() const { return std::holds_alternative<ListTree>(elems_); }

  // A local insert (values from the arena) or deletion; returns the child
  // containers the deletion removed. REQUIRES: an Insert or Delete in range.
  std::vector<ContainerID> apply_local_op(IdFull id, const InnerListOp& op, const SharedArena& arena);

  // Whether `diff` fits this list; the error is Unknown and names where it
  // does not. Nothing changes either way.
  std::expected<void, SorvError> check_diff(const SeqDelta& diff) const;
  void apply_diff(SeqDelta diff, const SharedArena& arena);
  // The same, returning the event delta (inserts of up to 8 values).
  ListDeltaRope apply_diff_and_convert(SeqDelta diff, const SharedArena& arena, const ValueConverter& convert);
  // A delta inserting the whole list into an empty one.
  ListDeltaRope to_diff(const ValueConverter& convert) const;

  // Inserts values[k] at pos + k with id advanced by k in counter and Lamport;
  // `id` ends past the last element.
  void insert_batch(std::uint64_t pos, std::vector<SorvValue> values, IdFull& id);
  // REQUIRES: pos <= len() (else InternalFault "Index {} out of range. The length is {}").
  void insert(std::uint64_t pos, const SorvValue& value, IdFull id);
  // REQUIRES: vector form.
  void convert_to_tree();
  // Removes the element at `index` and returns its value.
  // REQUIRES: index < len() (else InternalFault "assertion failed: index < len").
  SorvValue remove_at(std::uint64_t index);
  // Removes [start, end); child containers among them go to `removed` when given.
  // REQUIRES: start <= end <= len() (InternalFault with the failed assertion).
  void drain(std::uint64_t start, std::uint64_t end, std::vector<ContainerID>* removed);

  // REQUIRES: index < len().
  const ListElem& get(std::uint64_t index) const;
  // Every value in order.
  std::vector<SorvValue> values() const;
  SorvValue get_value() const { return SorvValue::list(values()); }
  // Calls f(const ListElem&) for every element in order.
  template <class F>
  void for_each(F&& f) const;
  // The position of the element holding `child`; none when no element does.
  std::optional<std::uint64_t> index_of_child(const ContainerID& child) const;
  std::size_t child_count() const { return child_index_.size(); }
  // Where the child index puts `child`: a vector position or a leaf.
  const std::variant<std::size_t, LeafIndex>* child_entry(const ContainerID& child) const;
  const ListTree* tree() const { return std::get_if<ListTree>(&elems_); }

 private:
  using Vec = std::vector<ListElem>;

  void rebuild_vector_index();
  void maybe_convert_to_vector();
  void remove_child_entry(const SorvValue& v);
  void check_insert_pos(std::uint64_t pos) const;

  ContainerIdx idx_;
  std::variant<Vec, ListTree> elems_;
  std::unordered_map<ContainerID, std::variant<std::size_t, LeafIndex>> child_index_;
};

template <class F>
void ListState::for_each(F&& f) const {
  if (const Vec* v = std::get_if<Vec>(&elems_)) {
    for (const ListElem& e : *v) f(e);
    return;
  }
  const ListTree& t = std::get<ListTree>(elems_);
  BTreeIter it = t.iter();
  while (const ListElem* e = t.iter_next(it)) f(*e);
}

}  // namespace velkor::docengine
