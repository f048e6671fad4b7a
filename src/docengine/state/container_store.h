// The current state of every container of a document, one slot per container
// index, over a state key-value store that holds the stored bytes of every
// container (keyed by ContainerID::to_bytes). A document opened from a
// snapshot starts with empty slots: entries are parsed on first touch and
// decoded on first use. Not thread-safe: used under the document-state lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "docengine/common/container_id.h"
#include "docengine/common/container_idx.h"
#include "docengine/common/engine_lock.h"
#include "docengine/common/ids.h"
#include "docengine/common/sorv_error.h"
#include "docengine/state/configure.h"
#include "docengine/state/container_state.h"
#include "docengine/state/container_wrapper.h"
#include "docengine/state/kv_wrapper.h"
#include "docengine/version/frontiers.h"

namespace velkor::docengine {

class SharedArena;

// The document's current peer id, shared by the document and its state.
using PeerCell = std::shared_ptr<std::atomic<PeerID>>;

// The key under which exported state bytes name their version.
inline constexpr std::string_view kStateFrontiersKey = "fr";

class InnerStore {
 public:
  // What the kv store's entries are known to be: 0 nothing looked at, 1 the
  // stored roots registered in the arena, 2 every stored container has its
  // slot (a missing slot means nothing is stored).
  enum class LoadState : std::uint8_t { NotLoaded = 0, RootsRegistered = 1, AllLoaded = 2 };

  // An empty store over a new kv store; all loaded.
  InnerStore(std::shared_ptr<SharedArena> arena, Configure config);

  // Puts the wrapper into the slot of the idx's position, growing the slots
  // as needed, and hands back the previous occupant.
  std::optional<ContainerWrapper> insert_wrapper(ContainerIdx idx, ContainerWrapper wrapper);
  // The slot's wrapper, parsed from the kv store first when the slot is
  // empty and not all is loaded; null when nothing is stored. Neither
  // decodes the state nor touches the flushed flag.
  ContainerWrapper* get_mut(ContainerIdx idx);
  // The slot's wrapper as it is in memory, or null.
  const ContainerWrapper* get(ContainerIdx idx) const;
  ContainerWrapper* held_mut(ContainerIdx idx);
  std::size_t slot_count() const { return slots_.size(); }
  // Empties the container's slot (what the kv store holds stays).
  void drop_slot(ContainerIdx idx);
  // Empties the slots of containers the arena no longer knows (its tables
  // went back to a checkpoint).
  void drop_unregistered_slots();

  // The stored entry of the container, parsed but not kept; none when the
  // kv store has none or all is loaded.
  std::optional<ContainerWrapper> parse_stored(ContainerIdx idx) const;
  bool kv_contains(const ContainerID& id) const;

  // Writes every unflushed wrapper to the kv store; empty hidden roots are
  // removed instead.
  void flush_states_to_kv();
  // Flush, then the kv store's bytes.
  BytesSlice encode();
  // Loads exported bytes into this store's empty kv store; answers the
  // frontiers of their "fr" entry (removed from the store), if any. Installs
  // the arena's parent resolver over this kv store and drops every slot.
  std::expected<std::optional<Frontiers>, SorvError> decode(BytesSlice bytes);
  // Parses every stored entry into its slot; slots already holding their
  // container are kept (memory is newer).
  void load_all();
  // Registers the root containers the kv store holds in the arena.
  void register_stored_containers();

  // The container index of slot n from the wrapper's type.
  static ContainerIdx slot_idx(const ContainerWrapper& wrapper, std::size_t slot);
  template <typename F>
  void for_each_slot(F&& visit) {
    for (std::size_t slot = 0; slot < slots_.size(); ++slot) {
      if (slots_[slot]) visit(slot_idx(*slots_[slot], slot), *slots_[slot]);
    }
  }

  LoadState load_state() const { return load_state_; }
  void set_load_state(LoadState state) { load_state_ = state; }
  bool all_loaded() const { return load_state_ == LoadState::AllLoaded; }
  const KvWrapper& kv() const { return kv_; }
  const std::shared_ptr<SharedArena>& arena() const { return arena_; }
  const Configure& config() const { return config_; }

 private:
  std::vector<std::optional<ContainerWrapper>> slots_;
  std::shared_ptr<SharedArena> arena_;
  KvWrapper kv_;
  Configure config_;
  LoadState load_state_ = LoadState::AllLoaded;
};

// The state of a shallow document at its shallow root, shared between the
// container store and the op log.
struct ShallowRootStore {
  Frontiers frontiers;
  BytesSlice encoded;  // exported kv bytes, with "fr" naming `frontiers`
  EngineMutex<InnerStore> inner;

  ShallowRootStore(Frontiers f, BytesSlice bytes, InnerStore store)
      : frontiers(std::move(f)), encoded(std::move(bytes)), inner(std::move(store)) {}
};

class ContainerStore {
 public:
  ContainerStore(std::shared_ptr<SharedArena> arena, Configure config, PeerCell peer);

  // The live state, created empty when the container has none stored; its
  // stored copy counts as stale from now on.
  ContainerState& get_or_create_state_mut(ContainerIdx idx);
  // The decoded state when one is stored (loading and decoding it), else
  // null; for reads (the flushed flag stays as it is).
  const ContainerState* decoded_state(ContainerIdx idx);
  // Registers the container and gives it a slot with an empty state unless
  // a state is stored. Fails only when the arena refuses the id.
  std::expected<ContainerIdx, SorvError> ensure_container_state(const ContainerID& id);

  // Puts an empty state into the container's slot (rebuilding a state).
  void reset_state(ContainerIdx idx) { inner_.insert_wrapper(idx, new_empty_wrapper(idx)); }

  // The container's value, or none when no state is stored; never adds a slot.
  std::optional<SorvValue> get_value(ContainerIdx idx);
  bool contains_id(const ContainerID& id);
  // A state in memory (matching the idx's type) or in the kv store.
  bool contains_idx(ContainerIdx idx);

  // Lazy reads: answered from stored bytes where they can be; a slot is
  // kept only when the read decoded something.
  SorvValue with_state_for_handler(ContainerIdx idx);
  std::size_t with_state_list_len(ContainerIdx idx);
  std::uint64_t with_state_len(ContainerIdx idx);
  // Selector 0 UTF-8 bytes, 2 UTF-16 units, 4 entities, else characters.
  std::uint64_t text_pos_query_lazy(ContainerIdx idx, int selector);
  std::optional<SorvValue> with_state_map_get(ContainerIdx idx, std::string_view key);

  const std::shared_ptr<ShallowRootStore>& shallow_root_store() const { return shallow_root_; }
  void set_shallow_root_store(std::shared_ptr<ShallowRootStore> store) { shallow_root_ = std::move(store); }

  WrapperDecodeContext decode_context(ContainerIdx idx) const;
  InnerStore& inner() { return inner_; }
  const InnerStore& inner() const { return inner_; }
  const std::shared_ptr<SharedArena>& arena() const { return arena_; }
  const Configure& config() const { return config_; }
  const PeerCell& peer_cell() const { return peer_; }

 private:
  ContainerWrapper new_empty_wrapper(ContainerIdx idx) const;
  template <typename Read>
  auto lazy_read(ContainerIdx idx, Read&& read, decltype(read(std::declval<ContainerWrapper&>())) none);

  InnerStore inner_;
  std::shared_ptr<SharedArena> arena_;
  Configure config_;
  PeerCell peer_;
  std::shared_ptr<ShallowRootStore> shallow_root_;
};

}  // namespace velkor::docengine
