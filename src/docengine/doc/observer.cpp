#include "docengine/doc/observer.h"

#include <map>

#include "docengine/arena/shared_arena.h"
#include "docengine/state/doc_state.h"
#include "platform/base/internal_fault.h"

namespace velkor::docengine {

void Observer::emit(DocDiff event) {
  if (!try_emit(event)) return;
  // A batch queued again names a key still being delivered to further out
  // on this thread; that outer delivery drains it, so stop rather than spin.
  while (std::optional<DocDiff> queued = set_.pop_queued()) {
    if (!try_emit(*queued)) return;
  }
}

bool Observer::try_emit(DocDiff& event) {
  // Container index -> the changes that reach its subscribers (its own and
  // its descendants'), in event order.
  std::map<ContainerIdx, std::vector<const ContainerChange*>> groups;
  for (const ContainerChange& change : event.changes) {
    ContainerIdx current = change.idx;
    for (std::size_t steps = 0; steps <= kMaxNestingDepth; ++steps) {
      if (set_.contains(SubscriberKey::of(current))) groups[current].push_back(&change);
      const SharedArena::ParentLookup parent = arena_->find_parent(current);
      if (parent.kind != SharedArena::ParentLookup::Kind::Parent) break;
      current = parent.parent;
    }
  }
  bool recursive = set_.is_recursive_call(SubscriberKey::root());
  for (const auto& [idx, changes] : groups) recursive = recursive || set_.is_recursive_call(SubscriberKey::of(idx));
  if (recursive) {
    set_.push_queued(std::move(event));
    return false;
  }
  for (const auto& [idx, changes] : groups) {
    const DiffEvent diff_event{arena_->idx_to_id(idx), changes, event.from, event.to, event.origin, event.trigger};
    const auto emitted = set_.emit(SubscriberKey::of(idx), [&](DiffCallback& callback) {
      callback(diff_event);
      return true;
    });
    if (!emitted) throw InternalFault("an event reached a container that is being delivered to");
  }
  std::vector<const ContainerChange*> all;
  all.reserve(event.changes.size());
  for (const ContainerChange& change : event.changes) all.push_back(&change);
  const DiffEvent root_event{std::nullopt, std::move(all), event.from, event.to, event.origin, event.trigger};
  const auto emitted = set_.emit(SubscriberKey::root(), [&](DiffCallback& callback) {
    callback(root_event);
    return true;
  });
  if (!emitted) throw InternalFault("an event reached the root while it is being delivered to");
  return true;
}

}  // namespace velkor::docengine
