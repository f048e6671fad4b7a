// What waits in the two pending buffers: commits the local group cannot
// apply yet and group messages it cannot decrypt yet, with the limits of
// each buffer. Value types.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/forward_info.h"
#include "group_mesh/pending_buffer.h"
#include "platform/time/clock.h"
#include "protocol/transport_type.h"

namespace velkor::group_mesh {

struct PendingCommit {
  std::string sender;
  std::string message_id;  // the carrier's id
  std::string payload;     // the commit payload JSON, unparsed
  platform::time::Instant received_at;
  std::uint32_t retry_count = 0;

  std::size_t size() const { return payload.size(); }
};

struct PendingGroupMessage {
  std::string sender;
  std::string message_id;  // the carrier's id
  std::string ciphertext;  // base64, as received
  std::optional<std::string> payload_message_id;
  std::optional<std::string> event_timestamp;
  std::optional<std::string> reply_to;
  std::optional<core::ForwardInfo> forward_info;
  platform::time::Instant received_at;
  std::optional<protocol::TransportType> arrival_transport;  // none: it came over no link

  std::size_t size() const { return ciphertext.size(); }
};

inline constexpr PendingLimits kPendingCommitLimits{
    .max_entry_bytes = 4'194'304,
    .max_groups = 16,
    .max_entries = 64,
    .max_total_bytes = 4'194'304,
    .max_per_group = 8,
    .oversized_text = "Pending commit exceeds the global byte budget, dropping",
    .full_text = "Pending commit buffer full, dropping oldest",
    .buffered_text = "Buffered out-of-order commit for deferred retry"};

inline constexpr PendingLimits kPendingMessageLimits{
    .max_entry_bytes = 8'388'608,
    .max_groups = 32,
    .max_entries = 256,
    .max_total_bytes = 8'388'608,
    .max_per_group = 16,
    .oversized_text = "Pending group message exceeds the global byte budget, dropping",
    .full_text = "Pending group message buffer full, dropping oldest",
    .buffered_text = "Buffered out-of-order group message for deferred retry"};

}  // namespace velkor::group_mesh
