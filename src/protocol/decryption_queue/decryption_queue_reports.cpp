// The queue's own accounting: drop counters and their log cadence, eviction
// failures, per-peer limit hits and the consistency check.
#include <string>

#include "platform/base/arith.h"
#include "platform/log/log.h"
#include "protocol/decryption_queue/decryption_queue.h"
#include "protocol/log_targets.h"

namespace velkor::protocol {

namespace log = platform::log;

namespace {


// The limit is inclusive: with 64 peers check_invariants still walks them on each call, and
// skipping starts at 65.
constexpr std::size_t kEveryTimeCheckPeers = 64;

// drop_counters walks the pairs formed from these two lists. A new enumerator has to be added here
// as well, or its drops are counted but left out of that map.
constexpr std::array kReasons = {DropReason::OverflowDropOldest, DropReason::OverflowDropNewest,
                                 DropReason::TtlExpired};
constexpr std::array kLimits = {DropLimit::Ttl, DropLimit::PerPeer, DropLimit::Global, DropLimit::PerPeerBytes,
                                DropLimit::GlobalBytes};

// Saturates, so a counter stays at its maximum instead of wrapping to 0 and looking unused. The
// reference returned is to the updated value, which callers use to decide whether this occurrence
// is due a warning.
std::uint64_t& bump(std::uint64_t& counter) {
  counter = saturating_add<std::uint64_t>(counter, 1);
  return counter;
}

}  // namespace

// Counting comes before the logging check, so the totals stay right with logging switched off. One
// reason can feed several totals: an OverflowDropOldest raises both evictions and overflow_drops,
// a TtlExpired raises evictions and expirations.
void DecryptionQueue::record_drop(DropReason reason, DropLimit limit, std::string_view peer,
                                  std::string_view message_id, std::string_view policy) {
  switch (reason) {
    case DropReason::OverflowDropOldest:
      bump(counters_.evictions);
      bump(counters_.overflow_drops);
      break;
    // No eviction is counted here, because the message turned away is the incoming one and no
    // queued entry is removed.
    case DropReason::OverflowDropNewest:
      bump(counters_.overflow_drops);
      break;
    case DropReason::TtlExpired:
      bump(counters_.evictions);
      bump(counters_.expirations);
      break;
  }
  // The enum values are the array indexes, so the dimensions have to cover each enumerator of both
  // enums.
  const std::uint64_t drops = bump(drop_counts_[static_cast<std::size_t>(reason)][static_cast<std::size_t>(limit)]);
  if (!log::enabled()) return;
  log::debug(kDecryptionQueueLogTarget, "Dropped pending encrypted message",
             {{"reason", std::string(drop_reason_text(reason))},
              {"peer_id", std::string(peer)},
              {"message_id", std::string(message_id)},
              {"queue_size", std::to_string(total_count_)},
              {"limit_triggered", std::string(drop_limit_text(limit))},
              {"overflow_policy", std::string(policy)}});
  // The cadence runs per reason and limit pair: the 1st, 100th and 200th drop of a pair warn. A
  // pair seen for the first time therefore warns at once, however many drops other pairs have had.
  if (drops == 1 || drops % 100 == 0) {
    log::warn(kDecryptionQueueLogTarget, "Pending encrypted message drops continuing",
              {{"reason", std::string(drop_reason_text(reason))},
               {"limit_triggered", std::string(drop_limit_text(limit))},
               {"drops", std::to_string(drops)},
               {"queue_size", std::to_string(total_count_)}});
  }
}

void DecryptionQueue::report_eviction_failure(DropLimit limit, std::string_view peer, std::string_view message_id,
                                              std::string_view detail) {
  const std::uint64_t failures = bump(counters_.eviction_failures);
  if (!log::enabled()) return;
  // Failures 1, 10, 20 and so on warn and the others go to debug, so a failure gets one line. In
  // record_drop the warning comes on top of the debug line.
  if (failures == 1 || failures % 10 == 0) {
    log::warn(kDecryptionQueueLogTarget, "Pending queue eviction failure detected",
              {{"limit_triggered", std::string(drop_limit_text(limit))},
               {"peer_id", std::string(peer)},
               {"message_id", std::string(message_id)},
               {"failures", std::to_string(failures)},
               {"detail", std::string(detail)},
               {"queue_size", std::to_string(total_count_)}});
  } else {
    log::debug(kDecryptionQueueLogTarget, "Pending queue eviction failure detected",
               {{"limit_triggered", std::string(drop_limit_text(limit))},
                {"peer_id", std::string(peer)},
                {"message_id", std::string(message_id)},
                {"detail", std::string(detail)}});
  }
}

// A peer without state gets an empty one, so that hits are remembered even when nothing of its is
// queued. Such a peer also counts towards peers_.size() in check_invariants.
void DecryptionQueue::note_limit_hit(std::string_view peer, std::uint64_t per_peer_limit) {
  PeerState* state = find_peer(peer);
  if (state == nullptr) state = &peers_.try_emplace(std::string(peer)).first->second;
  const std::uint64_t hits = bump(state->limit_hits);
  // The first nine hits pass without a line; the 10th, 20th and so on warn.
  if (hits % 10 == 0) {
    log::warn(kDecryptionQueueLogTarget, "Peer repeatedly hitting pending queue limits",
              {{"peer_id", std::string(peer)},
               {"overflow_hits", std::to_string(hits)},
               {"per_peer_limit", std::to_string(per_peer_limit)}});
  }
}

// Compares the running totals with sums taken afresh from the peers. With a steady 100 peers, 99
// calls after a walk only raise deferred_checks_ and the 100th walks again. With 64 or fewer, the
// short-circuit leaves that counter alone.
void DecryptionQueue::check_invariants(std::string_view context) {
  // The walk over every peer would make each operation cost as much as the
  // number of peers (which senders can inflate), so past a few peers it runs
  // once per as many operations as there are peers.
  if (peers_.size() > kEveryTimeCheckPeers && ++deferred_checks_ < peers_.size()) return;
  deferred_checks_ = 0;
  std::uint64_t per_peer_sum = 0;
  std::uint64_t byte_sum = 0;
  for (const auto& [peer, state] : peers_) {
    // Saturating sums cannot wrap round to a value that happens to match the total.
    per_peer_sum = saturating_add<std::uint64_t>(per_peer_sum, state.entries.size());
    byte_sum = saturating_add(byte_sum, state.bytes);
  }
  const std::uint64_t live_count = live_.size();
  if (per_peer_sum == total_count_ && live_count == total_count_ && count_gauge_ == total_count_ &&
      byte_sum == total_bytes_) {
    return;
  }
  // A mismatch is only counted and logged; the totals themselves are left as they are.
  const std::uint64_t violations = bump(counters_.invariant_violations);
  log::warn(kDecryptionQueueLogTarget, "Pending queue invariant violation detected",
            {{"context", std::string(context)},
             {"per_peer_sum", std::to_string(per_peer_sum)},
             {"live_count", std::to_string(live_count)},
             {"current_gauge", std::to_string(count_gauge_)},
             {"total", std::to_string(total_count_)},
             {"violations", std::to_string(violations)}});
}

std::uint64_t DecryptionQueue::drop_count(DropReason reason, DropLimit limit) const {
  return drop_counts_[static_cast<std::size_t>(reason)][static_cast<std::size_t>(limit)];
}

// Keys join the two texts, as in "ttl_expired:ttl". Pairs with a zero count are left out, so the
// map is empty until something has been dropped.
std::map<std::string, std::uint64_t> DecryptionQueue::drop_counters() const {
  std::map<std::string, std::uint64_t> counters;
  for (DropReason reason : kReasons) {
    for (DropLimit limit : kLimits) {
      if (std::uint64_t count = drop_count(reason, limit); count != 0) {
        counters.emplace(std::string(drop_reason_text(reason)) + ":" + std::string(drop_limit_text(limit)), count);
      }
    }
  }
  return counters;
}

}  // namespace velkor::protocol
