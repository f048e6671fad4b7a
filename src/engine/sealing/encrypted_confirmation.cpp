// After joining a peer's session this side proves it works by sending the
// sealed marker "__MLS_ENC_CONFIRM__" under that session. Proactive only:
// the Welcome retries and probes still confirm the session when this fails,
// so it is never queued and its failures are only logged.
#include "engine/velkor.h"
#include "platform/log/log.h"
#include "protocol/log_targets.h"
#include "reliability/deduplicator.h"

namespace velkor::engine {

namespace log = platform::log;

namespace {

constexpr std::string_view kSessionConfirmMarker = "__MLS_ENC_CONFIRM__";

ByteView marker_bytes() {
  return as_bytes(kSessionConfirmMarker);
}

}  // namespace

void Velkor::send_encrypted_confirmation(std::string_view peer) {
  auto frame = seal_with_establishment(peer, marker_bytes());
  if (!frame) {
    log::debug(kProtocolLogTarget, "Skipped proactive session-confirm (encryption not ready); welcome retry remains",
               {log::field("peer", peer), log::field("error", frame.error().display())});
    return;
  }
  auto message =
      build_control_message(peer, std::move(*frame), core::MessagePriority::High, std::nullopt, std::nullopt);
  if (!message) {
    log::warn(kProtocolLogTarget, "Failed to build session-confirm message",
              {log::field("peer", peer), log::field("error", message.error().display())});
    return;
  }
  if (auto room = ack_room_for(*message); !room) {
    log::debug(kProtocolLogTarget,
               "Skipped proactive session-confirm (acknowledgement register full); welcome retry remains",
               {log::field("peer", peer), log::field("error", room.error().display())});
    return;
  }
  if (!deduplicator_->record_outbound(own_seen_key(message->id))) return;
  auto handed = hand_over(*message, HandOver{.settle_acceptance = true, .defer_refused = true});
  if (handed && !handed->taken()) {
    log::debug(kProtocolLogTarget, "Proactive session-confirm deferred (will retry with welcome)",
               {log::field("peer", peer), log::field("error", handed->refusal->display())});
    return;
  }
  log::info(kProtocolLogTarget, "Sent proactive encrypted session-confirm to owner", {log::field("peer", peer)});
}

}  // namespace velkor::engine
