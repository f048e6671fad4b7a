// Erasing everything the engine holds for custody: the held frames, the
// redeliveries queued for them, the counters and the custodian records.
#include <algorithm>

#include "engine/velkor.h"
#include "reliability/custody/custody_receipts.h"
#include "reliability/custody/custody_store.h"
#include "reliability/mesh_relay.h"

namespace velkor::engine {

void Velkor::erase_custody() {
  custody_->erase();
  // A queued copy of a held frame carries the neighbour it is meant for;
  // relayed frames of others stay queued in their order.
  std::erase_if(mesh_relay_->forward_queue,
                [](const reliability::QueuedRelayFrame& frame) { return frame.redelivery_neighbor.has_value(); });
  custody_receipts_->clear();
}

}  // namespace velkor::engine
