#include "docengine/state/container_store.h"

#include "docengine/arena/shared_arena.h"

namespace velkor::docengine {

std::optional<ContainerWrapper> InnerStore::insert_wrapper(ContainerIdx idx, ContainerWrapper wrapper) {
  const std::size_t slot = idx.position();
  if (slot >= slots_.size()) slots_.resize(slot + 1);
  std::optional<ContainerWrapper> previous = std::exchange(slots_[slot], std::move(wrapper));
  return previous;
}

ContainerWrapper* InnerStore::get_mut(ContainerIdx idx) {
  const std::size_t slot = idx.position();
  if (slot >= slots_.size() || !slots_[slot].has_value()) return nullptr;
  return &*slots_[slot];
}

const ContainerWrapper* InnerStore::get(ContainerIdx idx) const {
  const std::size_t slot = idx.position();
  if (slot >= slots_.size() || !slots_[slot].has_value()) return nullptr;
  return &*slots_[slot];
}

ContainerStore::ContainerStore(std::shared_ptr<SharedArena> arena, Configure config, PeerCell peer)
    : arena_(std::move(arena)), config_(std::move(config)), peer_(std::move(peer)) {}

ContainerWrapper ContainerStore::new_empty_wrapper(ContainerIdx idx) const {
  return ContainerWrapper(create_empty_state(idx, config_.text_styles, peer_->load(std::memory_order_acquire)));
}

ContainerState& ContainerStore::get_or_create_state_mut(ContainerIdx idx) {
  ContainerWrapper* wrapper = inner_.get_mut(idx);
  // A slot holding another type's wrapper is stale: the idx names this one.
  if (wrapper == nullptr || !wrapper->matches(idx)) {
    inner_.insert_wrapper(idx, new_empty_wrapper(idx));
    wrapper = inner_.get_mut(idx);
  }
  return wrapper->state_mut();
}

std::expected<ContainerIdx, SorvError> ContainerStore::ensure_container_state(const ContainerID& id) {
  const auto idx = arena_->register_container(id);
  if (!idx.has_value()) return std::unexpected(idx.error());
  const ContainerWrapper* wrapper = inner_.get(*idx);
  if (wrapper == nullptr || !wrapper->matches(*idx)) inner_.insert_wrapper(*idx, new_empty_wrapper(*idx));
  return *idx;
}

}  // namespace velkor::docengine
