// The records of the pending decryption queue: one parked message, a
// dropped one with its reason, and the outcome of an enqueue; the byte size
// by which the queue's budgets count a message. Value types, pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/message.h"
#include "protocol/transport_type.h"

namespace velkor::protocol {

// Why a message left the queue unprocessed (or never entered it).
enum class DropReason : std::uint8_t { OverflowDropOldest, OverflowDropNewest, TtlExpired };

// Which bound caused a drop.
enum class DropLimit : std::uint8_t { Ttl, PerPeer, Global, PerPeerBytes, GlobalBytes };

// "overflow_drop_oldest", "overflow_drop_newest", "ttl_expired"
std::string_view drop_reason_text(DropReason reason);
// "ttl", "per_peer", "global", "per_peer_bytes", "global_bytes"
std::string_view drop_limit_text(DropLimit limit);

// The unit of the byte budgets: the lengths of sender, recipient, app id,
// content, binary content, every metadata key and value, and the media
// description's mime type, file name and thumbnail. Saturating.
std::uint64_t pending_message_size(const core::Message& message);

struct PendingDecryptEntry {
  std::string peer;
  std::string message_id;  // lower-case hyphenated UUID text
  core::Message message;
  std::int64_t enqueued_at_unix_nanos = 0;
  std::uint64_t sequence = 0;
  std::uint8_t received_via = protocol::kNoTransport;  // the link kind byte, or none
  std::uint64_t size = 0;                               // pending_message_size(message), kept for the budgets

  friend bool operator==(const PendingDecryptEntry&, const PendingDecryptEntry&) = default;
};

struct DroppedPendingEntry {
  PendingDecryptEntry entry;
  DropReason reason = DropReason::TtlExpired;  // OverflowDropOldest or TtlExpired

  friend bool operator==(const DroppedPendingEntry&, const DroppedPendingEntry&) = default;
};

struct RefusedPendingMessage {
  core::Message message;
  DropReason reason = DropReason::OverflowDropNewest;

  friend bool operator==(const RefusedPendingMessage&, const RefusedPendingMessage&) = default;
};

struct EnqueueResult {
  bool accepted = false;
  // Expired and evicted entries, in the order they were removed.
  std::vector<DroppedPendingEntry> dropped;
  // The incoming message when a limit refused it (not for a duplicate).
  std::optional<RefusedPendingMessage> refused;
};

}  // namespace velkor::protocol
