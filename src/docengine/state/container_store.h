// The current state of every container of a document, one slot per container
// index. Not thread-safe: used under the document-state lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "docengine/common/container_id.h"
#include "docengine/common/container_idx.h"
#include "docengine/common/ids.h"
#include "docengine/common/sorv_error.h"
#include "docengine/state/configure.h"
#include "docengine/state/container_state.h"
#include "docengine/state/container_wrapper.h"

namespace velkor::docengine {

class SharedArena;

// The document's current peer id, shared by the document and its state.
using PeerCell = std::shared_ptr<std::atomic<PeerID>>;

class InnerStore {
 public:
  // Puts the wrapper into the slot of the idx's position, growing the slots
  // as needed, and hands back the previous occupant.
  std::optional<ContainerWrapper> insert_wrapper(ContainerIdx idx, ContainerWrapper wrapper);
  // The slot's wrapper, or null when the slot is empty.
  ContainerWrapper* get_mut(ContainerIdx idx);
  const ContainerWrapper* get(ContainerIdx idx) const;
  std::size_t slot_count() const { return slots_.size(); }

 private:
  std::vector<std::optional<ContainerWrapper>> slots_;
};

class ContainerStore {
 public:
  ContainerStore(std::shared_ptr<SharedArena> arena, Configure config, PeerCell peer);

  // The live state, created empty when the container has none yet; its
  // stored copy counts as stale from now on.
  ContainerState& get_or_create_state_mut(ContainerIdx idx);
  // Registers the container and gives it a slot with an empty state unless
  // its slot already holds it. Fails only when the arena refuses the id.
  std::expected<ContainerIdx, SorvError> ensure_container_state(const ContainerID& id);

  // Puts an empty state into the container's slot (rebuilding a state).
  void reset_state(ContainerIdx idx) { inner_.insert_wrapper(idx, new_empty_wrapper(idx)); }

  InnerStore& inner() { return inner_; }
  const InnerStore& inner() const { return inner_; }

 private:
  ContainerWrapper new_empty_wrapper(ContainerIdx idx) const;

  InnerStore inner_;
  std::shared_ptr<SharedArena> arena_;
  Configure config_;
  PeerCell peer_;
};

}  // namespace velkor::docengine
