// The stored records of frames held in custody: written when a frame is
// taken, deleted when it is delivered, handed over, evicted or expires.
#include "engine/velkor.h"
#include "platform/log/log.h"
#include "reliability/custody/custody_record.h"

namespace velkor::engine {

namespace log = platform::log;

namespace {

constexpr std::string_view kCustodyCategory = "custody_entries";

}  // namespace

std::expected<void, protocol::StateStoreError> Velkor::store_custody_record(
    const reliability::custody::CustodyEntry& entry) {
  const std::string json = reliability::custody::custody_record_json(entry);
  return store_protocol_state(kCustodyCategory, entry.message.id.to_string(), as_bytes(json));
}

void Velkor::delete_custody_record(const platform::codec::Uuid& id) {
  if (!has_protocol_state_storage()) return;
  const std::string key = id.to_string();
  if (auto deleted = protocol_state_storage().delete_record(kCustodyCategory, key); !deleted) {
    log::warn("velkor::protocol::storage", "Failed to delete a custody record",
              {log::field("key", key), log::field("error", deleted.error().display())});
  }
}

}  // namespace velkor::engine
