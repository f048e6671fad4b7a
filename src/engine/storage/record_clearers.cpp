/*
 * Deletes single records from a storage the caller hands in, and builds the events that tell the
 * host about stored messages that could not be carried over. The deleters hold no state and differ
 * in how they treat a failure: one drops it, two log it, and one logs it and also returns it as a
 * bool. On the event side, legacy_state_lost_event picks by category and passes outbox keys on to
 * failure_event_for_record_key, which picks by whether the key parses as a UUID.
 */
#include "engine/storage/record_clearers.h"

#include "platform/codec/uuid.h"
#include "platform/log/log.h"
#include "protocol/log_targets.h"

namespace velkor::engine {

namespace log = platform::log;

namespace {

constexpr std::string_view kLegacyStage = "pending_state_lost";
// Starts with a comma because it is appended straight onto the reason. An unparsable outbox key
// gives "Outbox entry from a previous version was too large to migrate, and its message id could
// not be recovered from the record key".
constexpr std::string_view kUnrecoverableKeySuffix = ", and its message id could not be recovered from the record key";
constexpr std::string_view kOutboxTooLarge = "Outbox entry from a previous version was too large to migrate";

}  // namespace

void delete_peer_key_package_record(protocol::ProtocolStateStorage& storage, std::string_view peer_id) {
  (void)storage.delete_record("peer_key_packages", peer_id);
}

bool clear_legacy_pending_queue(protocol::ProtocolStateStorage& storage, std::string_view recipient) {
  // Any reported error gives false, and the caller must then reckon with the old queue still being
  // there and being read again.
  if (auto deleted = storage.delete_record("pending_messages", recipient); !deleted) {
    log::warn(kStorageLogTarget, "Failed to clear migrated legacy pending queue",
              {log::field("recipient", recipient), log::field("error", deleted.error().display())});
    return false;
  }
  return true;
}

void delete_media_descriptor_record(protocol::ProtocolStateStorage& storage, std::string_view file_id) {
  if (auto deleted = storage.delete_record("media_descriptors", file_id); !deleted) {
    log::warn(kStorageLogTarget, "Failed to delete media descriptor key",
              {log::field("file_id", file_id), log::field("error", deleted.error().display())});
  }
}

void delete_outbox_key(protocol::ProtocolStateStorage* storage, std::string_view key_id) {
  if (storage == nullptr) return;
  if (auto deleted = storage->delete_record("outbox", key_id); !deleted) {
    log::warn(kStorageLogTarget, "Failed to delete outbox key",
              {log::field("message_id", key_id), log::field("error", deleted.error().display())});
  }
}

ProtocolEvent failure_event_for_record_key(std::string_view key_id, std::string_view reason) {
  if (auto id = platform::codec::Uuid::parse(key_id)) {
    // The id is written out from the parsed UUID and not copied from the key, so the event carries
    // the codec's own spelling of it.
    return ProtocolEvent(
        ProtocolEvent::MessageFailed{.message_id = id->to_string(), .reason = std::string(reason), .retry_count = 0});
  }
  return ProtocolEvent(ProtocolEvent::ConvergenceDiag{
      .stage = std::string(kLegacyStage),
      .peer_id = std::string(key_id),
      .detail = std::string(reason).append(kUnrecoverableKeySuffix)});
}

std::optional<ProtocolEvent> legacy_state_lost_event(std::string_view category, std::string_view key_id) {
  // The key here is a recipient, the same one clear_legacy_pending_queue deletes by, and not a
  // message id. It goes out as the peer id with no attempt to parse it.
  if (category == "pending_messages") {
    return ProtocolEvent(ProtocolEvent::ConvergenceDiag{
        .stage = std::string(kLegacyStage),
        .peer_id = std::string(key_id),
        .detail = "Messages queued before the storage split exceeded the protocol-state record limit and could not "
                  "be migrated"});
  }
  if (category != "outbox") return std::nullopt;
  return failure_event_for_record_key(key_id, kOutboxTooLarge);
}

}  // namespace velkor::engine
