/*
 * Keeps the registered services and the memory of seen discovery queries. A query's time, its
 * place in the eviction queue and its route live in separate containers, and forgetting an id
 * clears time and route together so that no route outlives its seen entry. Capacity is enforced
 * while marking, age only when pruning is called.
 */
#include "services/service_registry.h"

#include <algorithm>
#include <utility>

#include "platform/codec/uuid.h"

namespace velkor::services {

ServiceRegistry::ServiceRegistry(std::shared_ptr<const platform::time::Clock> clock,
                                 platform::crypto::RandomSource& random)
    : clock_(std::move(clock)), random_(&random) {}

void ServiceRegistry::register_service(LocalService service) {
  std::string id = service.service_id;
  services_.insert_or_assign(std::move(id), std::move(service));
}

bool ServiceRegistry::unregister_service(std::string_view service_id) {
  auto found = services_.find(service_id);
  if (found == services_.end()) return false;
  services_.erase(found);
  return true;
}

const LocalService* ServiceRegistry::find_service(std::string_view service_id) const {
  auto found = services_.find(service_id);
  return found == services_.end() ? nullptr : &found->second;
}

void ServiceRegistry::mark_query_seen(std::string_view query_id) {
  if (seen_queries_.size() >= kSeenQueryCapacity && !seen_query_order_.empty()) {
    // Moved out before pop_front, so forget_query gets a live string instead of a reference to a
    // destroyed element.
    std::string oldest = std::move(seen_query_order_.front());
    seen_query_order_.pop_front();
    forget_query(oldest);
  }
  const platform::time::Instant now = clock_->now_monotonic();
  if (auto found = seen_queries_.find(query_id); found != seen_queries_.end()) {
    found->second = now;
  } else {
    seen_queries_.emplace(std::string(query_id), now);
  }
  seen_query_order_.emplace_back(query_id);
}

void ServiceRegistry::prune_seen_queries() {
  const platform::time::Instant now = clock_->now_monotonic();
  constexpr std::uint64_t kNanosPerSec = 1'000'000'000;
  for (auto entry = seen_queries_.begin(); entry != seen_queries_.end();) {
    // Whole seconds, rounded down: 59.9 s gives 59 and stays, 60.0 s gives 60 and goes.
    if (now.nanos_since(entry->second) / kNanosPerSec >= kSeenQueryRetentionSecs) {
      // The route goes first, because its key is read from the entry erased next.
      query_routes_.erase(entry->first);
      entry = seen_queries_.erase(entry);
    } else {
      ++entry;
    }
  }
  std::erase_if(seen_query_order_, [this](const std::string& id) { return !seen_queries_.contains(id); });
}

void ServiceRegistry::forget_query(const std::string& query_id) {
  seen_queries_.erase(query_id);
  query_routes_.erase(query_id);
}

std::string ServiceRegistry::new_uuid_text() { return platform::codec::Uuid::v4(*random_).to_string(); }

}  // namespace velkor::services
