// Every move and value assignment of movable-list elements, keyed by element
// and time, and the lookups of where an element stood and what it held at a
// version. Records hold op ids; values are read from the op log when a
// lookup selects them. Not thread-safe: under the history cache's lock.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <tuple>
#include <utility>
#include <variant>

#include "docengine/common/container_idx.h"
#include "docengine/common/ids.h"
#include "docengine/common/sorv_value.h"
#include "docengine/version/version_vector.h"

namespace velkor::docengine {

class OpLog;
struct Op;

// An op that placed an element.
struct ListMoveRecord {
  IdLp element;
  IdFull op;

  // Element Lamport, element peer, op Lamport, op peer.
  friend bool operator<(const ListMoveRecord& a, const ListMoveRecord& b) {
    return std::tuple(a.element.lamport, a.element.peer, a.op.lamport, a.op.peer) <
           std::tuple(b.element.lamport, b.element.peer, b.op.lamport, b.op.peer);
  }
};

// A value assignment: the assigning op's counter (its value is read from the
// op log), or the value itself for state taken without history.
struct ListSetRecord {
  IdLp element;
  IdLp op;
  std::variant<Counter, SorvValue> source;

  // Visible at every version when it holds its value.
  bool visible_at(const VersionVector& vv) const {
    const Counter* counter = std::get_if<Counter>(&source);
    return counter == nullptr || *counter < vv.get(op.peer);
  }
  // Element Lamport, element peer, op Lamport, op peer, then the source.
  friend bool operator<(const ListSetRecord& a, const ListSetRecord& b) {
    const auto head = [](const ListSetRecord& r) {
      return std::tuple(r.element.lamport, r.element.peer, r.op.lamport, r.op.peer);
    };
    if (head(a) != head(b)) return head(a) < head(b);
    const auto* ca = std::get_if<Counter>(&a.source);
    const auto* cb = std::get_if<Counter>(&b.source);
    if (ca == nullptr || cb == nullptr) return ca != nullptr && cb == nullptr;
    return *ca < *cb;
  }
};

// The diff calculation asks with the largest bound.
inline constexpr Lamport kNoLamportBound = 4294967295U;

class MovableListHistory {
 public:
  // A Move adds a move record, a Set a set record; other list ops add nothing.
  // REQUIRES: a list op (else InternalFault).
  void index_list_edit(const Op& op, PeerID peer, Lamport lamport);
  // An element of a state taken without history: the op that placed it,
  // the op that assigned its value, and that value.
  void add_state_element(IdLp element, IdFull placed_by, IdLp assigned_by, SorvValue value);

  // The visible move with the greatest (Lamport, peer) among those at or
  // below `bound`; none when no move is visible.
  std::optional<IdFull> last_move_at(IdLp element, const VersionVector& vv, Lamport bound = kNoLamportBound) const;
  // The same for value assignments.
  const ListSetRecord* last_set_at(IdLp element, const VersionVector& vv, Lamport bound = kNoLamportBound) const;

  // The op that gives the element its position at `vv`: the last visible
  // move, else the insert while visible; none before the insert.
  // REQUIRES: the element is an insert the op log holds (else InternalFault).
  std::optional<IdFull> position_at(IdLp element, const VersionVector& vv, Lamport bound, const OpLog& oplog) const;
  // The element's value at `vv` and the id of what gave it.
  std::optional<std::pair<SorvValue, IdLp>> value_at(IdLp element, const VersionVector& vv, Lamport bound,
                                                     const OpLog& oplog) const;
  // The value a set record names. REQUIRES: the op log holds its Set.
  static SorvValue set_value(const ListSetRecord& record, const OpLog& oplog);

  bool empty() const { return moves_.empty() && sets_.empty(); }

 private:
  std::set<ListMoveRecord> moves_;
  std::set<ListSetRecord> sets_;
};

// The insert op that created an element, and its value; none when the op
// log holds no list insert at that id.
struct ElementInsert {
  ID id;
  ContainerIdx container;
  SorvValue value;
};
std::optional<ElementInsert> find_element_insert(const OpLog& oplog, IdLp element);

}  // namespace velkor::docengine
