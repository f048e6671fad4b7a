// PeerTransportOutcomes: per peer and transport kind, the latest outcome
// learned (a presence report, or a send the host could not deliver), kept
// 300 s (presence) or 600 s (failures), for at most 1000 peers; it answers
// whether an available transport may still reach a peer. Engine-free; not
// internally locked (the engine's protocol lock guards it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/time/clock.h"
#include "protocol/transport_type.h"

namespace velkor::delivery {

inline constexpr std::size_t kMaxOutcomePeers = 1000;
inline constexpr std::uint64_t kPresenceOutcomeWindowSecs = 300;
inline constexpr std::uint64_t kFailureOutcomeWindowSecs = 600;

struct TransportOutcome {
  protocol::TransportType transport = protocol::TransportType::Internet;
  platform::time::Instant at;
  bool reached = false;
  bool presence = false;  // from a presence report, not a send failure

  // Whether the outcome still counts at `now` (its age in whole seconds is
  // below its window).
  bool live_at(platform::time::Instant now) const;
};

class PeerTransportOutcomes {
 public:
  // Overwrites the peer's outcome for the kind or appends one; a new peer
  // arriving at the bound first prunes, then evicts the least recently
  // updated peers. An empty peer id is ignored.
  void record(std::string_view peer, protocol::TransportType transport, bool reached, bool presence,
              platform::time::Instant now);

  // Drops expired outcomes and the peers left without any.
  void prune(platform::time::Instant now);

  // True as soon as one available kind has no live unreached outcome for
  // the peer; false when every available kind has one, or none is available.
  bool may_reach_over(std::string_view peer, std::span<const protocol::TransportType> available,
                      platform::time::Instant now) const;

  std::size_t size() const { return peers_.size(); }
  bool empty() const { return peers_.empty(); }
  bool contains(std::string_view peer) const { return peers_.find(peer) != peers_.end(); }

 private:
  struct PeerOutcomes {
    std::vector<TransportOutcome> outcomes;  // one per kind, in the order first recorded
    platform::time::Instant updated_at;
  };
  std::map<std::string, PeerOutcomes, std::less<>> peers_;
};

}  // namespace velkor::delivery
