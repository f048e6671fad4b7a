/*
 * Keeps held frames in an id map, with a deque of ids in taking order, usage per depositor and
 * overall totals beside it. insert and remove change these together, and expiry, eviction and a
 * finished hand-over go through remove so that the figures stay in step. A redelivery starts with
 * select_for_neighbor and mark_queued, then ends in complete_handover, end_redelivery or
 * release_forward_hold. Between those calls handover_neighbor marks the frame as busy.
 */
#include "reliability/custody/custody_store.h"

#include <algorithm>
#include <limits>

#include "platform/base/arith.h"
#include "platform/base/internal_fault.h"
#include "platform/log/log.h"

namespace velkor::reliability::custody {

namespace log = platform::log;

namespace {

// A counter at its maximum stays there instead of wrapping to 0.
void bump(std::uint64_t& counter) { counter = saturating_add<std::uint64_t>(counter, 1); }

}  // namespace

void CustodyStore::insert(CustodyEntry entry) {
  // Without this, a repeated id would stand twice in order_ and the replaced entry's size would
  // stay charged.
  remove(entry.message.id);
  DepositorUsage& usage = depositors_[entry.depositor];
  bump(usage.entries);
  usage.bytes = saturating_add(usage.bytes, entry.size);
  bump(total_entries_);
  total_bytes_ = saturating_add(total_bytes_, entry.size);
  order_.push_back(entry.message.id);
  // Copied out so that the map key does not refer into the entry being moved by the same call.
  const Uuid id = entry.message.id;
  entries_.insert_or_assign(id, std::move(entry));
}

std::optional<CustodyEntry> CustodyStore::remove(const Uuid& id) {
  auto found = entries_.find(id);
  if (found == entries_.end()) return std::nullopt;
  // Moved out before the erase because the accounting below still needs its depositor and size.
  CustodyEntry entry = std::move(found->second);
  entries_.erase(found);
  if (auto usage = depositors_.find(entry.depositor); usage != depositors_.end()) {
    const std::uint64_t before = usage->second.entries;
    usage->second.entries = saturating_sub<std::uint64_t>(before, 1);
    usage->second.bytes = saturating_sub(usage->second.bytes, entry.size);
    // Drops the depositor's row with its last frame, so depositors_ does not grow with names that
    // hold nothing.
    if (before <= 1) depositors_.erase(usage);
  }
  total_entries_ = saturating_sub<std::uint64_t>(total_entries_, 1);
  total_bytes_ = saturating_sub(total_bytes_, entry.size);
  // Changes the deque, so a caller walking order_ must collect ids first or stop after the call.
  std::erase(order_, id);
  return entry;
}

// The pointer leads into a map node: inserting other frames leaves it valid, removing this one
// does not.
const CustodyEntry* CustodyStore::find(const Uuid& id) const {
  auto found = entries_.find(id);
  return found == entries_.end() ? nullptr : &found->second;
}

// Depositor and size must not be changed through this pointer, since remove uses them to undo what
// insert charged.
CustodyEntry* CustodyStore::find_mutable(const Uuid& id) {
  auto found = entries_.find(id);
  return found == entries_.end() ? nullptr : &found->second;
}

DepositorUsage CustodyStore::usage(std::string_view depositor) const {
  auto found = depositors_.find(depositor);
  return found == depositors_.end() ? DepositorUsage{} : found->second;
}

std::vector<Uuid> CustodyStore::select_for_neighbor(std::string_view neighbor) const {
  std::vector<Uuid> selected;
  for (const Uuid& id : order_) {
    const CustodyEntry* entry = find(id);
    // A set handover_neighbor means a redelivery is already queued, so the frame is not offered a
    // second time meanwhile.
    if (entry == nullptr || entry->depositor == neighbor || entry->handover_neighbor) continue;
    // The recipient bypasses both limits: with 64 neighbours tried, a new one is passed over but
    // the recipient is still selected, even if tried before.
    if (entry->message.recipient != neighbor &&
        (entry->tried_neighbors.contains(neighbor) || entry->tried_neighbors.size() >= kMaxTriedNeighbors)) {
      continue;
    }
    selected.push_back(id);
  }
  return selected;
}

void CustodyStore::mark_queued(const Uuid& id, std::string_view neighbor) {
  CustodyEntry* entry = find_mutable(id);
  if (entry == nullptr) return;
  entry->handover_neighbor = std::string(neighbor);
  // Recorded on queuing, not on the outcome, so end_redelivery has nothing to add and
  // release_forward_hold has to take it back.
  entry->tried_neighbors.emplace(neighbor);
  log::debug(kCustodianLogTarget, "Queued a held frame toward a neighbor",
             {{"message_id", id.to_string()}, {"neighbor", std::string(neighbor)}, {"cause", "custody_redelivery"}});
}

bool CustodyStore::complete_handover(const Uuid& id) {
  // A second report for the same id finds nothing to remove, so delivered rises once per held
  // frame.
  if (!remove(id)) return false;
  bump(counters_.delivered);
  return true;
}

void CustodyStore::end_redelivery(const Uuid& id) {
  // The frame may have expired or been evicted while queued; the outcome is counted either way.
  if (CustodyEntry* entry = find_mutable(id)) entry->handover_neighbor.reset();
  bump(counters_.redeliveries_not_direct);
}

void CustodyStore::release_forward_hold(const Uuid& id) {
  CustodyEntry* entry = find_mutable(id);
  if (entry == nullptr || !entry->handover_neighbor) return;
  // The neighbour's name is read from handover_neighbor, so the reset has to come last.
  auto tried = entry->tried_neighbors.find(*entry->handover_neighbor);
  if (tried != entry->tried_neighbors.end()) entry->tried_neighbors.erase(tried);
  entry->handover_neighbor.reset();
}

std::vector<Uuid> CustodyStore::expire(std::int64_t now_ms) {
  const auto hold = clamp_cast<std::int64_t>(config_.hold_ms);
  std::vector<Uuid> expired;
  // Walks the whole deque, because it follows insertion and accepted_at_ms need not rise along it.
  // With a hold of 1000 and acceptance at 5000, the frame stays at 6000 and goes at 6001; an
  // acceptance time in the future gives a negative age and stays.
  for (const Uuid& id : order_) {
    const CustodyEntry* entry = find(id);
    if (entry != nullptr && saturating_sub(now_ms, entry->accepted_at_ms) > hold) expired.push_back(id);
  }
  for (const Uuid& id : expired) {
    remove(id);
    bump(counters_.expired);
  }
  if (!expired.empty()) {
    log::debug(kCustodianLogTarget, "Expired held frames at the end of their hold",
               {{"count", std::to_string(expired.size())}});
  }
  return expired;
}

std::vector<Uuid> CustodyStore::erase() {
  // Copied before the clearing, as the caller needs the ids to delete the stored records.
  std::vector<Uuid> held(order_.begin(), order_.end());
  order_.clear();
  entries_.clear();
  depositors_.clear();
  total_entries_ = 0;
  total_bytes_ = 0;
  counters_ = {};
  return held;
}

CustodyStats CustodyStore::stats() const {
  CustodyStats stats = counters_;
  stats.held_entries = entries_.size();
  stats.held_bytes = total_bytes_;
  return stats;
}

std::optional<Uuid> CustodyStore::evict_oldest(std::optional<std::string_view> depositor) {
  // Oldest means first inserted, not smallest accepted_at_ms. Returning right after the removal
  // keeps the loop from stepping through a changed deque.
  for (const Uuid& id : order_) {
    const CustodyEntry* entry = find(id);
    if (entry == nullptr || (depositor && entry->depositor != *depositor)) continue;
    const Uuid victim = id;  // `remove` rewrites order_
    remove(victim);
    bump(counters_.evicted);
    return victim;
  }
  return std::nullopt;
}

void CustodyStore::count_taken() { bump(counters_.taken); }

void CustodyStore::count_refusal(CustodyRefusal refusal) {
  using Kind = CustodyRefusal::Kind;
  switch (refusal.kind) {
    case Kind::NoRequest:
      return bump(counters_.refused_no_request);
    case Kind::Disabled:
      return bump(counters_.refused_disabled);
    case Kind::UnknownClass:
      return bump(counters_.refused_unknown_class);
    case Kind::NotSealed:
      return bump(counters_.refused_not_sealed);
    case Kind::UnprovenPeer:
      return bump(counters_.refused_unproven_peer);
    case Kind::NotDepositor:
      return bump(counters_.refused_not_depositor);
    case Kind::Duplicate:
      return bump(counters_.duplicates_absorbed);
    case Kind::StrangerRefused:
      return bump(counters_.refused_stranger);
    case Kind::Battery:
      return bump(counters_.refused_battery);
    case Kind::DepositorFull:
      return bump(counters_.refused_depositor_full);
    case Kind::StoreFull:
      return bump(counters_.refused_store_full);
  }
  // Reached only for a value outside the enum, before any counter has changed.
  throw InternalFault("custody refusal kind out of range");
}

void CustodyStore::count_receipt_sent() { bump(counters_.receipts_sent); }
void CustodyStore::count_receipt_not_sent() { bump(counters_.receipts_not_sent); }
void CustodyStore::count_receipt_recorded() { bump(counters_.receipts_recorded); }
void CustodyStore::count_receipt_refused() { bump(counters_.receipts_refused); }

}  // namespace velkor::reliability::custody
