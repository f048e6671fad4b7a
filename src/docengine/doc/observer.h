// The document's event observer: delivers each DocDiff to the subscribers
// of its changed containers, of their ancestors and of the whole document.
// Thread-safe; callbacks run on the delivering thread with no lock held.
#pragma once

#include <compare>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "docengine/common/container_id.h"
#include "docengine/common/container_idx.h"
#include "docengine/doc/subscriber_set.h"
#include "docengine/state/doc_diff.h"

namespace velkor::docengine {

class SharedArena;

// Root (every event), then containers by index.
struct SubscriberKey {
  std::optional<ContainerIdx> container;

  static SubscriberKey root() { return {}; }
  static SubscriberKey of(ContainerIdx idx) { return SubscriberKey{idx}; }
  friend auto operator<=>(const SubscriberKey&, const SubscriberKey&) = default;
};

// What one subscriber hears: the changes meant for it, borrowed from the
// event being delivered.
struct DiffEvent {
  std::optional<ContainerID> current_target;  // none for Root subscribers
  std::vector<const ContainerChange*> events;
  const Frontiers& from;
  const Frontiers& to;
  const InternalString& origin;
  TriggerKind trigger;
};

using DiffCallback = std::function<void(const DiffEvent&)>;

class Observer {
 public:
  using Set = SubscriberSet<SubscriberKey, DiffCallback, DocDiff>;
  using Registration = Set::Registration;

  explicit Observer(std::shared_ptr<SharedArena> arena) : arena_(std::move(arena)) {}

  Registration subscribe(SubscriberKey key, DiffCallback callback) { return set_.insert(key, std::move(callback)); }
  void unsubscribe(const Registration& registration) { set_.remove(registration); }
  bool has_subscribers() { return !set_.is_empty(); }

  // Delivers the event, then every event queued meanwhile on this thread.
  void emit(DocDiff event);
  // Delivers the event (true), or queues it when one of its keys is being
  // delivered to on this thread (false).
  bool try_emit(DocDiff& event);

 private:
  Set set_;
  std::shared_ptr<SharedArena> arena_;
};

}  // namespace velkor::docengine
