// The persisted replication bookkeeping of a space, the cached space
// index the sync paths read, and the emptying of the sync tables.
#include "data_sync/data_sync.h"
#include "datastore/data_names.h"
#include "datastore/data_store.h"
#include "datastore/record_keys.h"
#include "platform/base/bytes.h"
#include "platform/log/log.h"

namespace velkor::data_sync {

namespace log = platform::log;
using log::field;

// Best effort: without storage nothing is written, and a failed write is logged but not reported
// to the caller.
void DataSync::write_sync_record(std::string_view space, const SyncRecord& record) {
  auto storage = store_.resolve_storage();
  if (!storage) return;
  const std::string text = encode_sync_record(record);
  if (auto stored = storage->store(datastore::kSyncCategory, space, as_bytes(text)); !stored) {
    log::warn(kDataSyncLogTarget, "Could not persist replication bookkeeping",
              {field("space", space), field("error", stored.error().display())});
  }
}

// The space's index is loaded before the lookup. The pointer refers into the store's index, so use
// it at once rather than keep it across calls that may change the index.
const datastore::SpaceRecord* DataSync::cached_space_record(std::string_view space) {
  if (!datastore::validate_space_name(space)) return nullptr;
  auto storage = store_.resolve_storage();
  if (!storage) return nullptr;
  store_.load_space_index(*storage, space);
  const auto& index = store_.space_index();
  auto entry = index.find(space);
  return entry == index.end() ? nullptr : &entry->second;
}

// No storage, a failed read and an absent record all give an empty record, so callers cannot tell
// them apart.
SyncRecord DataSync::read_sync_record(std::string_view space) {
  auto storage = store_.resolve_storage();
  if (!storage) return {};
  auto read = storage->read(datastore::kSyncCategory, space);
  if (!read || read->value() == nullptr) return {};
  const Bytes& value = *read->value();
  return decode_sync_record(std::string_view(reinterpret_cast<const char*>(value.data()), value.size()));
}

void DataSync::forget_all() {
  space_interest_.clear();
  settle_.clear();
  pending_fetches_.clear();
  blob_requests_.clear();
  last_version_offer_.clear();
}

void DataSync::forget_peer_tables() {
  // The table is moved out so that it is already empty when the events go out; the clear is needed
  // because a moved-from map has no guaranteed content. Interest and settle entries stay, unlike
  // in forget_all.
  auto fetches = std::move(pending_fetches_);
  pending_fetches_.clear();
  for (const auto& [key, fetch] : fetches) end_fetch(key, fetch.member, "peer_gone");
  blob_requests_.clear();
  last_version_offer_.clear();
}

}  // namespace velkor::data_sync
