// The outbox's records: one sealed record per ordinary entry, written when
// the outbox creates or marks an entry and deleted when it lets go of one.
// A host send writes its record before any link sees the frame and is
// refused when it cannot, so no message the host was told is accepted
// lives in memory alone. Later writes' failures are logged; the in-memory
// outbox never depends on them.
#include "engine/storage/outbox_records.h"

#include "delivery/outbox_record.h"
#include "engine/storage/engine_storage.h"
#include "engine/velkor.h"
#include "platform/log/log.h"
#include "protocol/log_targets.h"

namespace velkor::engine {

namespace log = platform::log;

void OutboxRecordWriter::persist_entry(const delivery::OutboxEntry& entry) { engine_.persist_outbox_entry(entry); }

void OutboxRecordWriter::delete_entry(const delivery::Uuid& message_id) { engine_.delete_outbox_record(message_id); }

namespace {

// Serialised and stored; a failure is logged and its text returned.
std::expected<void, std::string> write_outbox_entry(Velkor& engine, const delivery::OutboxEntry& entry) {
  const std::string id = entry.message.id.to_string();
  std::string json;
  try {
    json = delivery::outbox_entry_json(entry);
  } catch (const std::exception& failure) {
    log::warn(kStorageLogTarget, "Failed to serialize outbox entry",
              {log::field("message_id", id), log::field("error", failure.what())});
    return std::unexpected(std::string(failure.what()));
  }
  if (auto stored = engine.store_protocol_state(delivery::kOutboxCategory, id, as_bytes(json)); !stored) {
    log::warn(kStorageLogTarget, "Failed to persist outbox entry",
              {log::field("message_id", id), log::field("error", stored.error().display())});
    return std::unexpected(stored.error().display());
  }
  return {};
}

}  // namespace

void Velkor::persist_outbox_entry(const delivery::OutboxEntry& entry) {
  if (!has_protocol_state_storage() || !delivery::outbox_entry_is_storable(entry.message)) return;
  (void)write_outbox_entry(*this, entry);
}

std::expected<bool, ProtocolError> Velkor::store_outbox_record_before_send(const core::Message& message,
                                                                          bool to_links_now) {
  if (!message.requires_ack || !has_protocol_state_storage() || !delivery::outbox_entry_is_storable(message) ||
      outbox_->find(message.id) != nullptr) {
    return false;
  }
  delivery::OutboxEntry entry = outbox_->unsent_entry(message);
  entry.taken_by_a_link = to_links_now;
  if (auto written = write_outbox_entry(*this, entry); !written) {
    return std::unexpected(ProtocolError::internal("Failed to persist outbox entry: " + written.error()));
  }
  outbox_->note_stored_ahead(message.id, to_links_now);
  return true;
}

void Velkor::delete_outbox_record(const platform::codec::Uuid& message_id) {
  if (!has_protocol_state_storage()) return;
  const std::string id = message_id.to_string();
  if (auto deleted = storage_->state->delete_record(delivery::kOutboxCategory, id); !deleted) {
    log::warn(kStorageLogTarget, "Failed to clear persisted outbox entry",
              {log::field("message_id", id), log::field("error", deleted.error().display())});
  }
}

}  // namespace velkor::engine
