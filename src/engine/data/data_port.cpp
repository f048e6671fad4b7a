// The engine's side of the data layer's port: its protocol-state storage
// and record key, event delivery, the custody wipe, and the hand-over of
// stored changes and announcements to document sync.
#include "data_sync/data_sync.h"
#include "datastore/data_store.h"
#include "engine/storage/engine_storage.h"
#include "engine/velkor.h"

namespace velkor::engine {

protocol::SharedProtocolStateStorage Velkor::data_fallback_storage() { return storage_->state; }

const protocol::RecordKeySlot& Velkor::data_record_key() const { return storage_->record_key; }

void Velkor::raise_data_event(ProtocolEvent event) { emit_event(std::move(event)); }

std::expected<void, ProtocolError> Velkor::erase_data_custody() { return erase_custody(); }

void Velkor::push_data_change(std::string_view space, std::string_view doc, ByteView delta,
                              std::optional<std::string_view> origin) {
  data_sync_->push_change(space, doc, delta, origin);
}

void Velkor::push_or_offer_data(std::string_view space, std::optional<std::string_view> origin,
                                std::string_view cause) {
  data_sync_->push_or_offer(space, origin, cause);
}

void Velkor::forget_sync_state() { data_sync_->forget_all(); }

}  // namespace velkor::engine
