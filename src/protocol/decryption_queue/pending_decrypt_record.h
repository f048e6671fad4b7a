// PendingDecryptRecord: the stored form of a message parked in the pending
// decryption queue, so that it survives a restart, and the order in which a
// restore queues such records again. Value type, pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/message.h"
#include "platform/json/json_error.h"
#include "protocol/transport_type.h"

namespace velkor::protocol {

inline constexpr std::uint64_t kPendingDecryptRecordVersion = 1;

// Compact JSON, members in this order:
//   {"version":1,"peer_id":"…","message":{…},"first_received_at_ms":…,"received_via":"ble"|null}
// stored under the message id's lower-case hyphenated text; writing the same
// id again replaces the record.
struct PendingDecryptRecord {
  std::uint64_t version = kPendingDecryptRecordVersion;
  std::string peer_id;  // the sender as the receive path names it
  core::Message message;
  std::int64_t first_received_at_ms = 0;                 // wall-clock time the record was written
  std::optional<protocol::TransportType> received_via;  // none when the link is unknown

  std::string to_json() const;

  // Reads the object form or the positional array form (4 or 5 values);
  // "received_via" may be null or left out. Whether the version is one this
  // launch understands is for the restore to decide.
  static std::expected<PendingDecryptRecord, platform::json::JsonError> from_json(std::string_view text);

  friend bool operator==(const PendingDecryptRecord&, const PendingDecryptRecord&) = default;
};

// The stored form of a message parked now, written straight from the
// queued message.
std::string pending_decrypt_record_json(std::string_view peer_id, const core::Message& message,
                                        std::int64_t first_received_at_ms,
                                        std::optional<protocol::TransportType> received_via);

// Whether a is restored before b: earlier first_received_at_ms first, then
// the message id texts compared bytewise.
bool pending_decrypt_restore_order(const PendingDecryptRecord& a, const PendingDecryptRecord& b);

}  // namespace velkor::protocol
