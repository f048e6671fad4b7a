// The engine's side of the record store: attaching the storages and the
// record key, and the one write path and one read path over them.
#include "engine/mls/mls_errors.h"
#include "engine/storage/engine_storage.h"
#include "engine/velkor.h"
#include "mls/storage/record_key_store.h"
#include "platform/base/internal_fault.h"
#include "protocol/storage/record_store.h"

namespace velkor::engine {

// Both storages are put in place first because the key is established through the secure one,
// which may be null and is passed on as it is. On an error the storages stay attached;
// roll_back_initialisation is what puts the earlier ones and the earlier key back.
std::expected<void, ProtocolError> Velkor::attach_storages(mls::SharedMlsStorage secure_storage,
                                                           protocol::SharedProtocolStateStorage state_storage,
                                                           protocol::SecureStorageKind kind) {
  storage_->secure = std::move(secure_storage);
  storage_->state = std::move(state_storage);
  if (auto established = mls::establish_record_key(storage_->record_key, storage_->secure.get(), kind);
      !established) {
    return std::unexpected(protocol_error_from_mls(established.error()));
  }
  return {};
}

bool Velkor::has_protocol_state_storage() const { return storage_->state != nullptr; }

const protocol::RecordKeySlot& Velkor::record_key() const { return storage_->record_key; }

// For callers that cannot go on without storage. Having none is a fault here and not an error
// value, so check has_protocol_state_storage first where it may be missing.
protocol::ProtocolStateStorage& Velkor::protocol_state_storage() {
  fault_unless(storage_->state != nullptr, "no protocol-state storage attached");
  return *storage_->state;
}

// Success does not prove that anything was written: without storage the value is dropped and the
// call still succeeds. Callers that need the record to last must check for storage themselves.
std::expected<void, protocol::StateStoreError> Velkor::store_protocol_state(std::string_view category,
                                                                            std::string_view key_id,
                                                                            ByteView value) {
  if (!storage_->state) return {};
  return protocol::store_protocol_state_record(*storage_->state, storage_->record_key, category, key_id, value);
}

std::expected<protocol::ProtocolStateRead, protocol::StateStoreError> Velkor::read_protocol_state_record(
    std::string_view category, std::string_view key_id, protocol::DeleteShare* share) {
  // Having no storage looks the same as having no record, so callers need only one branch for
  // both.
  if (!storage_->state) return protocol::ProtocolStateRead{protocol::ProtocolStateRead::Absent{}};
  return protocol::read_protocol_state_record(*storage_->state, storage_->record_key, category, key_id, share);
}

std::expected<std::vector<std::string>, protocol::StateStoreError> Velkor::list_protocol_state_keys(
    std::string_view category) {
  if (!storage_->state) return std::vector<std::string>{};
  auto listed = storage_->state->list_keys(category);
  // A category the storage does not know counts as an empty one. Without this,
  // restore_blocked_users would fail the launch when a storage answers NotFound for a category
  // with no records. Other errors go through unchanged.
  if (!listed && listed.error().kind == protocol::StateStoreError::Kind::NotFound) return std::vector<std::string>{};
  return listed;
}

}  // namespace velkor::engine
