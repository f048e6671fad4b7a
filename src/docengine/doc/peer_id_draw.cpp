/*
 * Redraws until the number differs from the largest `PeerID`, the peer `MapHandler::get_value`
 * gives detached children in their placeholder ids.
 */
#include "docengine/doc/peer_id_draw.h"

#include <limits>

#include "platform/crypto/random.h"

namespace velkor::docengine {

PeerID draw_peer_id(platform::crypto::RandomSource& random) {
  constexpr PeerID kPlaceholderPeer = std::numeric_limits<PeerID>::max();
  PeerID peer = random.next_u64();
  while (peer == kPlaceholderPeer) peer = random.next_u64();
  return peer;
}

}  // namespace velkor::docengine
