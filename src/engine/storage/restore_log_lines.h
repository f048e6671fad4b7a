// Pieces the start-up restores share: the two per-record log lines of the
// read path and the listing of the MLS manager's one-to-one sessions.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "engine/mls/mls_handle.h"
#include "protocol/protocol_error.h"
#include "protocol/storage/state_store_error.h"

namespace velkor::engine {

// Debug: a read error; the record stays where it is.
void log_unreadable_record(std::string_view category, std::string_view key_id,
                           const protocol::StateStoreError& error);
// Warn: the bytes are not the category's type.
void log_mistyped_record(std::string_view category, std::string_view key_id, std::string_view error);
// The peers of the stored one-to-one sessions, read under the manager's
// read lock only: "MLS lock poisoned" or the manager's error.
std::expected<std::vector<std::string>, protocol::ProtocolError> list_session_peers(const MlsManagerHandle& manager);

}  // namespace velkor::engine
