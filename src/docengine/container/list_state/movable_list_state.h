// The live value of a movable-list container: positions in list order (a
// MovableListTree), elements that occupy one position each and carry a value,
// and the indexes between them. Not thread-safe: used under the document-state lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

#include "docengine/common/container_id.h"
#include "docengine/common/container_idx.h"
#include "docengine/common/ids.h"
#include "docengine/common/sorv_value.h"
#include "docengine/container/list/inner_list_op.h"
#include "docengine/container/list_state/list_tree.h"
#include "docengine/container/list_state/seq_delta.h"
#include "docengine/container/list_state/value_converter.h"
#include "docengine/dag/diff_mode.h"
#include "docengine/delta_rope/list_delta_rope.h"

namespace velkor::docengine {

class SharedArena;

// The pos or value id of an element nothing has placed or assigned yet.
inline constexpr PeerID kPlaceholderPeer = ~PeerID{0};

struct MovableListElement {
  SorvValue value;
  IdLp value_id;  // the assignment that gave the value
  IdLp pos;       // the position the element occupies
};

// What set_element_position changed: the leaves of the new and the old
// position, and whether the new one became occupied.
struct PositionChange {
  std::optional<LeafIndex> new_leaf;
  std::optional<LeafIndex> old_leaf;
  bool became_visible = false;
};

// The same in user indexes.
struct IndexChange {
  std::optional<std::uint64_t> shown_at;
  std::optional<std::uint64_t> hidden_at;
  bool visible = false;
};

// An element's change between two versions.
struct ElementDelta {
  std::optional<IdLp> pos;
  SorvValue value;
  bool value_updated = false;
  std::optional<IdLp> value_id;
};

// The internal diff of a movable list: positions by list index, then elements.
// Ordered so that every replica composes the same event.
struct MovableListInnerDelta {
  SeqDelta list;
  std::map<IdLp, ElementDelta> elements;

  bool is_empty() const { return list.is_empty() && elements.empty(); }
};

class MovableListState {
 public:
  explicit MovableListState(ContainerIdx idx) : idx_(idx) {}
  MovableListState(MovableListState&&) noexcept = default;
  MovableListState& operator=(MovableListState&&) noexcept = default;
  MovableListState clone() const;

  ContainerIdx idx() const { return idx_; }
  // Occupied positions: the length users see.
  std::size_t len() const { return static_cast<std::uint32_t>(list_.root_cache().user_len); }
  // All positions.
  std::size_t list_len() const { return static_cast<std::uint32_t>(list_.root_cache().include_dead_len); }

  // A local insert, delete, move or set (list indexes); returns the child
  // containers it removed or overwrote.
  std::vector<ContainerID> apply_local_op(IdFull id, const InnerListOp& op, const SharedArena& arena);
  // Applies a diff between versions and returns the event delta in user
  // indexes (moves as a deletion and an insert marked from_move); without
  // `report` the delta stays empty and costs nothing.
  ListDeltaRope apply_diff_and_convert(MovableListInnerDelta diff, const ValueConverter& convert, DiffMode mode,
                                       bool report = true);
  // A delta inserting every visible value into an empty list.
  ListDeltaRope to_diff(const ValueConverter& convert) const;

  // Returns the previous value when the element existed.
  std::optional<SorvValue> set_element_value(IdLp elem, SorvValue value, IdLp value_id);
  PositionChange set_element_position(IdLp elem, IdLp new_pos, bool remove_old);
  IndexChange index_change(const PositionChange& change) const;

  std::vector<SorvValue> values() const;
  SorvValue get_value() const { return SorvValue::list(values()); }
  std::optional<SorvValue> get_value_at(std::uint64_t user_index) const;
  std::vector<SorvValue> values_in_range(std::uint64_t start, std::uint64_t end) const;
  std::optional<std::uint64_t> index_of_child(const ContainerID& child) const;

  const MovableListElement* element(IdLp elem) const;
  const std::unordered_map<IdLp, MovableListElement>& elements() const { return elements_; }
  const MovableListTree& tree() const { return list_; }
  // Every position in list order, with the element standing there (null for
  // an empty one).
  void for_each_position(const std::function<void(const ListItem&, const MovableListElement*)>& visit) const;
  // The element at a user index; none past the end.
  std::optional<IdLp> element_at(std::uint64_t user_index) const;
  // The list index of the position at a user index. REQUIRES: user_index < len().
  std::uint64_t list_index_of(std::uint64_t user_index) const;
  // The list index of a position, or none when it is not in the list.
  std::optional<std::uint64_t> list_index_of_pos(IdLp pos) const;
  std::uint64_t visible_before(LeafIndex leaf) const;

  // Building from stored bytes: appends a position, occupied or not. False
  // (and no change) when the position id or the element is already there.
  bool push_hidden_item(IdFull id);
  bool push_visible_item(IdFull id, IdLp elem, SorvValue value, IdLp value_id);

  // Throws InternalFault on the first broken invariant (tests and fuzzing).
  void check_invariants() const;

 private:
  void insert_item(std::uint64_t list_index, IdFull id);
  void set_pointed_by(LeafIndex leaf, std::optional<CompactIdLp> elem);
  void drop_element(IdLp elem, std::vector<ContainerID>* removed);
  std::uint64_t visible_before_list_index(std::uint64_t list_index) const;

  ContainerIdx idx_;
  MovableListTree list_;
  std::unordered_map<IdLp, LeafIndex> pos_index_;
  std::unordered_map<IdLp, MovableListElement> elements_;
  std::unordered_map<ContainerID, IdLp> child_index_;
};

}  // namespace velkor::docengine
