// Subscribing to a document's events and delivering what the state
// recorded. Delivery holds no document lock: callbacks may edit and commit.
#include "docengine/doc/sorv_doc.h"
#include "platform/base/internal_fault.h"

namespace velkor::docengine {

namespace {

// Events cost time on every commit: the state records only while someone
// listens.
void sync_recording(DocBlock& block) {
  const bool listening = block.observer.has_subscribers();
  (*block.state.lock())->set_recording(listening);
}

}  // namespace

Observer::Registration SorvDoc::subscribe_root(DiffCallback callback) const {
  Observer::Registration registration = block_->observer.subscribe(SubscriberKey::root(), std::move(callback));
  sync_recording(*block_);
  return registration;
}

Observer::Registration SorvDoc::subscribe(const ContainerID& container, DiffCallback callback) const {
  const auto idx = block_->arena->register_container(container);
  if (!idx) throw InternalFault("a subscribed container should register: " + idx.error().display());
  Observer::Registration registration = block_->observer.subscribe(SubscriberKey::of(*idx), std::move(callback));
  sync_recording(*block_);
  return registration;
}

void SorvDoc::unsubscribe(const Observer::Registration& registration) const {
  block_->observer.unsubscribe(registration);
  sync_recording(*block_);
}

void SorvDoc::emit_events() const {
  std::vector<DocDiff> events = with_state([](DocState& state) { return state.take_events(); });
  for (DocDiff& event : events) block_->observer.emit(std::move(event));
}

void SorvDoc::commit() const {
  CommitOutcome outcome = commit_internal(CommitOptions{}, false);
  outcome.slot.reset();
  emit_events();
}

}  // namespace velkor::docengine
