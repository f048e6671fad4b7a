// Erasing everything the engine holds for custody: the held frames, the
// redeliveries queued for them, the counters, the custodian records and the
// stored records of held frames.
#include <algorithm>

#include <fmt/format.h>

#include "engine/velkor.h"
#include "reliability/custody/custody_receipts.h"
#include "reliability/custody/custody_record.h"
#include "reliability/custody/custody_store.h"
#include "reliability/mesh_relay.h"

namespace velkor::engine {

using reliability::custody::kCustodyRecordCategory;

std::expected<void, ProtocolError> Velkor::erase_custody() {
  const std::vector<platform::codec::Uuid> held = custody_->erase();
  // A queued copy of a held frame carries the neighbour it is meant for;
  // relayed frames of others stay queued in their order.
  std::erase_if(mesh_relay_->forward_queue,
                [](const reliability::QueuedRelayFrame& frame) { return frame.redelivery_neighbor.has_value(); });
  custody_receipts_->clear();
  if (!has_protocol_state_storage()) return {};

  std::optional<std::string> first_error;
  protocol::ProtocolStateStorage& storage = protocol_state_storage();
  for (const platform::codec::Uuid& id : held) {
    if (auto deleted = storage.delete_record(kCustodyRecordCategory, id.to_string()); !deleted) {
      keep_first_error(first_error, std::move(deleted.error()));
    }
  }
  // Records of frames this launch never held (an exhausted restore budget
  // or the restore's cap left them) go as well.
  if (auto keys = storage.list_keys(kCustodyRecordCategory); !keys) {
    if (keys.error().kind != protocol::StateStoreError::Kind::NotFound) {
      keep_first_error(first_error, std::move(keys.error()));
    }
  } else {
    for (const std::string& key : *keys) {
      if (auto deleted = storage.delete_record(kCustodyRecordCategory, key); !deleted) {
        keep_first_error(first_error, std::move(deleted.error()));
      }
    }
  }
  if (first_error) {
    return std::unexpected(ProtocolError::internal(fmt::format("failed to delete every custody record: {}", *first_error)));
  }
  return {};
}

}  // namespace velkor::engine
