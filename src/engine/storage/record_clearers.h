// Deleters of single records whose storage comes from the caller, and the
// event a legacy record too large to migrate leaves behind. Pure apart from
// the storage calls and their log lines.
#pragma once

#include <optional>
#include <string_view>

#include "protocol/protocol_event.h"
#include "engine/vocabulary.h"
#include "protocol/storage/protocol_state_storage.h"

namespace velkor::engine {

// A failure is ignored.
void delete_peer_key_package_record(protocol::ProtocolStateStorage& storage, std::string_view peer_id);
// False when the delete failed (logged).
bool clear_legacy_pending_queue(protocol::ProtocolStateStorage& storage, std::string_view recipient);
// A failure is logged.
void delete_media_descriptor_record(protocol::ProtocolStateStorage& storage, std::string_view file_id);

// Any failure (NotFound included) is logged; nothing without a storage.
void delete_outbox_key(protocol::ProtocolStateStorage* storage, std::string_view key_id);

// The host's notice for a stored message that could not be recovered: a
// MessageFailed (retry 0) when the key is a message id, otherwise a
// "pending_state_lost" diagnostic naming the key.
ProtocolEvent failure_event_for_record_key(std::string_view key_id, std::string_view reason);

// For "pending_messages" and "outbox"; nothing for any other category.
std::optional<ProtocolEvent> legacy_state_lost_event(std::string_view category, std::string_view key_id);

}  // namespace velkor::engine
