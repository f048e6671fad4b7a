// The engine's side of the data layer's port: its protocol-state storage
// and record key, and event delivery.
#include "datastore/data_store.h"
#include "engine/storage/engine_storage.h"
#include "engine/velkor.h"

namespace velkor::engine {

protocol::SharedProtocolStateStorage Velkor::data_fallback_storage() { return storage_->state; }

const protocol::RecordKeySlot& Velkor::data_record_key() const { return storage_->record_key; }

void Velkor::raise_data_event(ProtocolEvent event) { emit_event(std::move(event)); }

}  // namespace velkor::engine
