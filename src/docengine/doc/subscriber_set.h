// A registry of callbacks by key with an event queue: the document's observer
// and its other callback lists deliver through it. Thread-safe; callbacks run
// on the delivering thread with no lock of the set held.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "docengine/common/engine_lock.h"

namespace velkor::docengine {

enum class SubscriberSetError : std::uint8_t {
  // Delivery to a key that the same thread is already delivering to.
  CannotEmitEventDueToRecursiveCall,
};

using SubscriberId = std::uint64_t;

// A thread that finds another one delivering to the same key waits this long
// before it looks again.
inline constexpr std::chrono::milliseconds kSubscriberEmitRetry{10};

// Key: ordered. Callback: what a subscriber registers. Queued: what waits in
// the queue for a later delivery (the caller decides what that is).
template <typename Key, typename Callback, typename Queued>
class SubscriberSet {
 public:
  struct Subscriber {
    Callback callback;
    // Only active subscribers are called; cleared by `remove` so that a
    // subscriber removed during a delivery is skipped for the rest of it.
    std::shared_ptr<std::atomic<bool>> active;
  };

  struct Registration {
    Key key;
    SubscriberId id;
    std::shared_ptr<std::atomic<bool>> active;
  };

  SubscriberSet() = default;

  // The new subscriber is active at once and orders after every subscriber
  // registered before it. Registered while its key is being delivered to, it
  // is first called by the next delivery.
  Registration insert(Key key, Callback callback) {
    auto active = std::make_shared<std::atomic<bool>>(true);
    auto registry = registry_.lock();
    const SubscriberId id = registry->next_id++;
    registry->entries[key].subscribers.emplace(id, Subscriber{std::move(callback), active});
    return Registration{std::move(key), id, std::move(active)};
  }

  // While the key is being delivered to, the removal is recorded and applied
  // when that delivery ends; the subscriber is not called again either way.
  void remove(const Registration& registration) {
    registration.active->store(false, std::memory_order_release);
    auto registry = registry_.lock();
    const auto entry = registry->entries.find(registration.key);
    if (entry == registry->entries.end()) return;
    if (entry->second.emitting_thread.has_value()) {
      registry->pending_removals.emplace(registration.key, registration.id);
      return;
    }
    entry->second.subscribers.erase(registration.id);
    if (entry->second.subscribers.empty()) registry->entries.erase(entry);
  }

  // Whether someone is registered under the key (or it is being delivered to).
  bool contains(const Key& key) {
    auto registry = registry_.lock();
    return registry->entries.contains(key);
  }

  bool is_empty() {
    auto registry = registry_.lock();
    return registry->entries.empty();
  }

  bool is_recursive_call(const Key& key) {
    auto registry = registry_.lock();
    const auto entry = registry->entries.find(key);
    return entry != registry->entries.end() && entry->second.emitting_thread == std::this_thread::get_id();
  }

  // Applies `call(Callback&) -> bool` to each active subscriber of the key in
  // id order; false drops the subscriber. Another thread's delivery to the
  // same key is waited out; this thread's own is refused.
  template <typename Call>
  std::expected<void, SubscriberSetError> emit(const Key& key, Call&& call) {
    auto [outcome, taken] = take_for_delivery(key);
    if (outcome == TakeOutcome::NoEntry) return {};
    if (outcome == TakeOutcome::Refused) {
      return std::unexpected(SubscriberSetError::CannotEmitEventDueToRecursiveCall);
    }
    // A throwing callback must not leave the key marked as delivered to:
    // other threads would wait for it forever.
    try {
      for (auto it = taken.begin(); it != taken.end();) {
        if (!it->second.active->load(std::memory_order_acquire)) {
          ++it;
          continue;
        }
        it = call(it->second.callback) ? std::next(it) : taken.erase(it);
      }
    } catch (...) {
      give_back(key, std::move(taken));
      throw;
    }
    give_back(key, std::move(taken));
    return {};
  }

  void push_queued(Queued event) {
    auto queue = queue_.lock();
    queue->push_back(std::move(event));
  }

  std::optional<Queued> pop_queued() {
    auto queue = queue_.lock();
    if (queue->empty()) return std::nullopt;
    Queued event = std::move(queue->front());
    queue->pop_front();
    return event;
  }

 private:
  using SubscriberMap = std::map<SubscriberId, Subscriber>;

  struct Entry {
    // Set while one thread delivers to the key; `subscribers` then holds only
    // those registered meanwhile, the others are with that thread.
    std::optional<std::thread::id> emitting_thread;
    SubscriberMap subscribers;
  };

  struct Registry {
    std::map<Key, Entry> entries;
    std::set<std::pair<Key, SubscriberId>> pending_removals;
    SubscriberId next_id = 0;
  };

  enum class TakeOutcome { NoEntry, Refused, Taken };

  // Marks the key as delivered to by this thread and hands out its
  // subscribers (Taken only).
  std::pair<TakeOutcome, SubscriberMap> take_for_delivery(const Key& key) {
    for (;;) {
      {
        auto registry = registry_.lock();
        const auto entry = registry->entries.find(key);
        if (entry == registry->entries.end()) return {TakeOutcome::NoEntry, {}};
        if (!entry->second.emitting_thread.has_value()) {
          entry->second.emitting_thread = std::this_thread::get_id();
          return {TakeOutcome::Taken, std::exchange(entry->second.subscribers, {})};
        }
        if (*entry->second.emitting_thread == std::this_thread::get_id()) return {TakeOutcome::Refused, {}};
      }
      std::this_thread::sleep_for(kSubscriberEmitRetry);
    }
  }

  // Ends a delivery: subscribers registered meanwhile join, removals recorded
  // for this key meanwhile apply, and the key is idle again.
  void give_back(const Key& key, SubscriberMap taken) {
    auto registry = registry_.lock();
    const auto entry = registry->entries.find(key);
    if (entry != registry->entries.end()) {
      taken.merge(entry->second.subscribers);
      registry->entries.erase(entry);
    }
    auto& removals = registry->pending_removals;
    for (auto it = removals.lower_bound({key, SubscriberId{0}}); it != removals.end() && !(key < it->first);) {
      taken.erase(it->second);
      it = removals.erase(it);
    }
    if (!taken.empty()) registry->entries.emplace(key, Entry{std::nullopt, std::move(taken)});
  }

  EngineMutex<Registry> registry_;
  EngineMutex<std::deque<Queued>> queue_;
};

}  // namespace velkor::docengine
