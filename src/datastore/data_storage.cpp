// Data records through the record store, and the deletion of a document's
// stored content.
#include "datastore/data_storage.h"

#include "datastore/record_keys.h"

namespace velkor::datastore {

std::expected<void, protocol::StateStoreError> DataStorage::store(std::string_view category, std::string_view key,
                                                                  ByteView value) const {
  return protocol::store_protocol_state_record(*storage_, *record_key_, category, key, value);
}

std::expected<protocol::ProtocolStateRead, protocol::StateStoreError> DataStorage::read(std::string_view category,
                                                                                        std::string_view key) const {
  return protocol::read_protocol_state_record(*storage_, *record_key_, category, key, nullptr);
}

std::expected<std::vector<std::string>, protocol::StateStoreError> DataStorage::list_keys(
    std::string_view category) const {
  auto keys = storage_->list_keys(category);
  // Only this error kind becomes an empty list; other failures still reach the caller, so an empty
  // result is not mistaken for a storage fault.
  if (!keys && keys.error().kind == protocol::StateStoreError::Kind::NotFound) return std::vector<std::string>{};
  return keys;
}

std::expected<void, protocol::StateStoreError> DataStorage::delete_record(std::string_view category,
                                                                          std::string_view key) const {
  return storage_->delete_record(category, key);
}

std::optional<std::string> delete_doc_records(const DataStorage& storage, std::string_view space, std::string_view doc,
                                              std::optional<std::span<const std::string>> delta_keys) {
  std::optional<std::string> first_error;
  // The snapshot goes first, and a failure here is only noted so that the delta records are still
  // attempted.
  if (auto deleted = storage.delete_record(kDocsCategory, doc_key(space, doc)); !deleted) {
    protocol::keep_first_error(first_error, std::move(deleted.error()));
  }
  std::vector<std::string> listed;
  if (!delta_keys) {
    auto keys = storage.list_keys(kDeltaLogCategory);
    if (!keys) {
      // Without a listing the delta keys are unknown, so the work ends here. If the snapshot
      // deletion failed too, its error is the one returned.
      protocol::keep_first_error(first_error, std::move(keys.error()));
      return first_error;
    }
    listed = std::move(*keys);
    // delta_keys becomes a span over `listed`, which is therefore declared outside this block so
    // that it outlives the loop below.
    delta_keys = listed;
  }
  const std::string prefix = delta_prefix(space, doc);
  for (const std::string& key : *delta_keys) {
    // Applied to keys from the caller as well as to listed ones, so a list that also holds other
    // documents' keys can be passed in without touching their records.
    if (!key.starts_with(prefix)) continue;
    if (auto deleted = storage.delete_record(kDeltaLogCategory, key); !deleted) {
      protocol::keep_first_error(first_error, std::move(deleted.error()));
    }
  }
  return first_error;
}

// Leaves the snapshot record alone, unlike delete_doc_records. When the listing fails nothing is
// deleted and the caller is not told, so it must not rely on the records being gone.
void delete_delta_records(const DataStorage& storage, std::string_view space, std::string_view doc) {
  auto keys = storage.list_keys(kDeltaLogCategory);
  if (!keys) return;
  const std::string prefix = delta_prefix(space, doc);
  for (const std::string& key : *keys) {
    if (key.starts_with(prefix)) (void)storage.delete_record(kDeltaLogCategory, key);
  }
}

}  // namespace velkor::datastore
