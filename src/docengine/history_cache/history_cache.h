// The history the diff calculators cannot read from the state: every write
// of every map key, every move and set of movable-list elements and every
// tree op, indexed by container or element and time. Built lazily on first use from
// the stored changes, then fed each new change. Thread-safe through its lock,
// taken after the op log's.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <variant>
#include <vector>

#include "docengine/common/container_idx.h"
#include "docengine/common/engine_lock.h"
#include "docengine/common/ids.h"
#include "docengine/common/internal_string.h"
#include "docengine/container/tree/tree_op_history.h"
#include "docengine/dag/op_log.h"
#include "docengine/history_cache/movable_list_history.h"
#include "docengine/state/container_store.h"
#include "docengine/state/map_state.h"
#include "docengine/version/version_vector.h"

namespace velkor::docengine {

// Keys stored once; indexes never change.
class KeyRegister {
 public:
  std::uint32_t register_key(const InternalString& key);
  const InternalString* key(std::uint32_t index) const {
    return index < keys_.size() ? &keys_[index] : nullptr;
  }

 private:
  std::vector<InternalString> keys_;
  std::unordered_map<InternalString, std::uint32_t> index_;
};

// One map write: the op's counter (its value is read from the store when a
// query picks it), or the value itself for state taken without history.
struct MapHistoryRecord {
  ContainerIdx container;
  std::uint32_t key_index = 0;
  Lamport lamport = 0;
  PeerID peer = 0;
  std::variant<Counter, std::optional<SorvValue>> source;

  // Container, key, Lamport, peer; the source takes no part.
  friend bool operator<(const MapHistoryRecord& a, const MapHistoryRecord& b) {
    if (a.container != b.container) return a.container < b.container;
    if (a.key_index != b.key_index) return a.key_index < b.key_index;
    if (a.lamport != b.lamport) return a.lamport < b.lamport;
    return a.peer < b.peer;
  }
};

// Map key history and movable-list element history.
struct CheckoutIndex {
  KeyRegister keys;
  std::set<MapHistoryRecord> map_records;
  MovableListHistory list_history;
};

class HistoryCache final : public ChangeHook {
 public:
  // The parts, absent until a calculator needs them.
  struct Parts {
    std::optional<CheckoutIndex> checkout_index;
    // Per tree container, its ops and move index.
    std::optional<std::unordered_map<ContainerIdx, std::unique_ptr<TreeOpHistory>>> tree_histories;
    // The container states at the shallow root of a shallow document; kept
    // when the parts are dropped.
    std::shared_ptr<ShallowRootStore> shallow_root_state;
  };
  using Guard = EngineMutex<Parts>::Guard;

  Guard lock() { return parts_.lock(); }

  // Routes every op of the change to the part of its container's type.
  static void insert_by_new_change(Parts& parts, const Change& change);
  // Creates and fills the parts the flags name (absent ones only), from
  // every stored change.
  static void ensure_history_caches(Parts& parts, const OpLog& oplog, bool fill_checkout_index);
  // Creates and fills the tree histories when absent.
  static void ensure_tree_histories(Parts& parts, const OpLog& oplog);
  // The container's tree history, created empty when it has none yet.
  // REQUIRES: the tree histories exist (else InternalFault).
  static TreeOpHistory& tree_history(Parts& parts, ContainerIdx container);
  // Per key, the write with the greatest (Lamport, peer) that `vv`
  // includes. REQUIRES: the checkout index exists (else InternalFault).
  static std::unordered_map<InternalString, MapValue> map_state_at(const Parts& parts, const OpLog& oplog,
                                                                   ContainerIdx container, const VersionVector& vv);

  void set_shallow_root_state(std::shared_ptr<ShallowRootStore> store) {
    parts_.lock()->shallow_root_state = std::move(store);
  }

  void on_new_change(const Change& change) override;
  // Both parts are dropped; the next user rebuilds them from the store.
  void on_import_rolled_back() override;

 private:
  EngineMutex<Parts> parts_;
};

}  // namespace velkor::docengine
