/*
 * Gives locked access to one process-wide token list. The guard from lock() holds the mutex until
 * destroyed, so lists() followed by add() on one guard is a single atomic step; locking again on
 * that thread meanwhile would deadlock.
 */
#include "telemetry/owner_registry.h"

#include <algorithm>

namespace velkor::telemetry {

namespace {

struct Registry {
  std::mutex mutex;
  std::vector<OwnerToken> tokens;
};

Registry& registry() {
  static Registry instance;
  return instance;
}

}  // namespace

bool OwnerRegistry::Guard::lists(const OwnerToken& token) const {
  return std::find(tokens_->begin(), tokens_->end(), token) != tokens_->end();
}

void OwnerRegistry::Guard::add(const OwnerToken& token) { tokens_->push_back(token); }

void OwnerRegistry::Guard::remove(const OwnerToken& token) { std::erase(*tokens_, token); }

OwnerRegistry::Guard OwnerRegistry::lock() {
  Registry& r = registry();
  return Guard(r.mutex, r.tokens);
}

}  // namespace velkor::telemetry
