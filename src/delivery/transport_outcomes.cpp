/*
 * Remembers how the last attempt or presence report went for each peer and transport, and uses it
 * to tell whether trying again makes sense. Outcomes lose their effect by age as soon as they are
 * queried, but leave memory only through pruning, eviction or overwriting.
 */
#include "delivery/transport_outcomes.h"

#include <algorithm>

namespace velkor::delivery {

namespace {

constexpr std::uint64_t kNanosPerSec = 1'000'000'000;

}  // namespace

bool TransportOutcome::live_at(platform::time::Instant now) const {
  const std::uint64_t window = presence ? kPresenceOutcomeWindowSecs : kFailureOutcomeWindowSecs;
  // The division drops fractions: a presence outcome 299.9 s old counts as 299 and is live, while
  // one at 300 s is not.
  return now.nanos_since(at) / kNanosPerSec < window;
}

void PeerTransportOutcomes::record(std::string_view peer, protocol::TransportType transport, bool reached,
                                   bool presence, platform::time::Instant now) {
  if (peer.empty()) return;
  auto it = peers_.find(peer);
  if (it == peers_.end()) {
    if (peers_.size() >= kMaxOutcomePeers) {
      // Pruning first spares peers with live outcomes when expired ones can make room.
      prune(now);
      while (peers_.size() >= kMaxOutcomePeers) {
        auto oldest = std::min_element(peers_.begin(), peers_.end(), [](const auto& a, const auto& b) {
          return a.second.updated_at < b.second.updated_at;
        });
        peers_.erase(oldest);
      }
    }
    it = peers_.emplace(std::string(peer), PeerOutcomes{}).first;
  }
  std::vector<TransportOutcome>& outcomes = it->second.outcomes;
  auto same = std::find_if(outcomes.begin(), outcomes.end(),
                           [transport](const TransportOutcome& o) { return o.transport == transport; });
  const TransportOutcome outcome{.transport = transport, .at = now, .reached = reached, .presence = presence};
  if (same == outcomes.end()) {
    outcomes.push_back(outcome);
  } else {
    *same = outcome;
  }
  // Set on overwrites too, since eviction picks the peer with the earliest value.
  it->second.updated_at = now;
}

void PeerTransportOutcomes::prune(platform::time::Instant now) {
  for (auto it = peers_.begin(); it != peers_.end();) {
    std::erase_if(it->second.outcomes, [now](const TransportOutcome& o) { return !o.live_at(now); });
    // erase returns the following element, which is why the loop header does not advance the
    // iterator.
    it = it->second.outcomes.empty() ? peers_.erase(it) : std::next(it);
  }
}

bool PeerTransportOutcomes::may_reach_over(std::string_view peer, std::span<const protocol::TransportType> available,
                                           platform::time::Instant now) const {
  const auto it = peers_.find(peer);
  for (protocol::TransportType kind : available) {
    // Tested inside the loop so that an unknown peer still gives false when no transport is
    // available.
    if (it == peers_.end()) return true;
    const std::vector<TransportOutcome>& outcomes = it->second.outcomes;
    auto outcome = std::find_if(outcomes.begin(), outcomes.end(),
                                [kind](const TransportOutcome& o) { return o.transport == kind; });
    // Only a live failure rules a kind out. A send failure 601 s old no longer does, so the answer
    // is true.
    if (outcome == outcomes.end() || !outcome->live_at(now) || outcome->reached) return true;
  }
  return false;
}

}  // namespace velkor::delivery
