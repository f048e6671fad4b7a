// The life of outbound transfers after their set-up: the per-tick pump that
// tops each window up, the settlement of acknowledged chunks, the link a
// chunk message is pinned to, how far apart its resends come and whether
// they keep its seal, and the retirement that aborts a transfer.
#include <algorithm>
#include <chrono>

#include "delivery/outbox.h"
#include "engine/media/media_state.h"
#include "engine/inbound/receive_events.h"
#include "engine/velkor.h"
#include "file_transfer/chunk_outcome.h"
#include "platform/log/log.h"
#include "protocol/log_targets.h"
#include "reliability/retry_queue.h"

namespace velkor::engine {

namespace log = platform::log;
using protocol::TransportType;

namespace {

// The longest back-off before a chunk's next resend: a fifth of the stale
// limit, so that past its acknowledgement wait a recipient in reach is sent
// the chunk four times or more before the sender gives the transfer up for
// hearing nothing. A longer back-off would give the transfer up while the
// chunk still had resends to come, its answer to the last one lost.
constexpr std::uint64_t kChunkRetryDelayCapMs =
    static_cast<std::uint64_t>(std::chrono::milliseconds(kStaleTransferLimit).count()) / 5;

}  // namespace

void Velkor::pump_outbound_media() {
  if (media_->outbound.empty()) return;
  std::vector<std::string> file_ids;
  file_ids.reserve(media_->outbound.size());
  for (const auto& [file_id, transfer] : media_->outbound) file_ids.push_back(file_id);
  for (const std::string& file_id : file_ids) {
    const auto found = media_->outbound.find(file_id);
    if (found == media_->outbound.end()) continue;
    file_transfer::OutboundTransfer& transfer = found->second.transfer;
    if (transfer.in_flight().size() >= transfer.window() || transfer.next() >= transfer.chunks().size()) continue;
    const std::vector<std::uint32_t> batch = transfer.next_chunks();
    if (batch.empty()) continue;
    if (auto sent = send_media_chunks(file_id, batch); !sent) {
      log::warn(kProtocolLogTarget, "Failed to pump media transfer chunks",
                {log::field("file_id", file_id), log::field("error", sent.error().display())});
    }
  }
}

void Velkor::settle_media_chunk_acknowledgement(const platform::codec::Uuid& message_id) {
  const auto tracked = media_->chunk_messages.find(message_id);
  if (tracked == media_->chunk_messages.end()) return;
  const ChunkMessageRef chunk = tracked->second;
  media_->chunk_messages.erase(tracked);
  const auto found = media_->outbound.find(chunk.file_id);
  if (found == media_->outbound.end()) return;
  OutboundMedia& media = found->second;
  // Leaving the in-flight set is what reopens the window for the pump.
  media.transfer.acknowledge(chunk.chunk_index);
  media.last_acknowledged_at = clock_->now_monotonic();
  const auto acknowledged = static_cast<std::uint32_t>(media.transfer.acknowledged().size());
  const std::uint32_t total = media.chunk_count;
  if (!media.purpose) {
    if (auto state = lock_shared_state()) {
      (*state)->deliver_event(ProtocolEvent::FileProgress{
          .file_id = chunk.file_id,
          .chunks_sent = acknowledged,
          .total_chunks = total,
          .percentage = file_transfer::progress_percentage(acknowledged, total)});
      if (acknowledged >= total) {
        (*state)->deliver_event(build_media_sent_event(chunk.file_id, media.content_type, media.recipient));
      }
    }
  }
  if (acknowledged >= total) {
    media_->outbound.erase(found);
    clear_media_descriptor(chunk.file_id);
  }
}

std::optional<TransportType> Velkor::pinned_transport_for(const platform::codec::Uuid& message_id) const {
  const auto tracked = media_->chunk_messages.find(message_id);
  if (tracked == media_->chunk_messages.end()) return std::nullopt;
  const auto found = media_->outbound.find(tracked->second.file_id);
  if (found == media_->outbound.end()) return std::nullopt;
  return found->second.transport;
}

bool Velkor::chunk_transfer_answered_since_sent(const platform::codec::Uuid& message_id) const {
  const auto tracked = media_->chunk_messages.find(message_id);
  if (tracked == media_->chunk_messages.end()) return false;
  const auto found = media_->outbound.find(tracked->second.file_id);
  return found != media_->outbound.end() &&
         found->second.transfer.acknowledged().size() > tracked->second.acknowledged_before;
}

std::uint64_t Velkor::chunk_retry_delay_ms(std::uint32_t attempt) const {
  return std::min(reliability::retry_delay_ms(config_.retry, attempt), kChunkRetryDelayCapMs);
}

std::optional<std::string> Velkor::media_file_of_chunk_message(const platform::codec::Uuid& message_id) const {
  const auto tracked = media_->chunk_messages.find(message_id);
  if (tracked == media_->chunk_messages.end()) return std::nullopt;
  return tracked->second.file_id;
}

std::optional<OutboundMedia> Velkor::drop_outbound_media(const std::string& file_id) {
  const auto found = media_->outbound.find(file_id);
  if (found == media_->outbound.end()) return std::nullopt;
  OutboundMedia dropped = std::move(found->second);
  media_->outbound.erase(found);
  std::vector<platform::codec::Uuid> chunk_messages;
  std::erase_if(media_->chunk_messages, [&](const auto& entry) {
    if (entry.second.file_id != file_id) return false;
    chunk_messages.push_back(entry.first);
    return true;
  });
  // A transfer given up sends nothing more: its chunk messages leave the
  // outbox and the retry queue with it.
  for (const platform::codec::Uuid& id : chunk_messages) (void)settle_message(id);
  clear_media_descriptor(file_id);
  return dropped;
}

void Velkor::retire_outbound_media(const std::string& file_id, std::string_view reason) {
  const std::optional<OutboundMedia> retired = drop_outbound_media(file_id);
  if (!retired) return;
  log::warn(kProtocolLogTarget, "Aborting outbound media transfer",
            {log::field("file_id", file_id), log::field("reason", reason)});
  if (retired->purpose) {
    log::debug(kProtocolLogTarget, "A data-layer transfer was aborted; the asking side will retry",
               {log::field("file_id", file_id), log::field("reason", reason)});
    return;
  }
  // A send whose call failed is not the host's to hear about.
  if (!retired->announced) return;
  if (auto state = lock_shared_state()) {
    (*state)->deliver_event(ProtocolEvent::MediaSendFailed{
        .file_id = file_id, .recipient = retired->recipient, .reason = std::string(reason)});
  }
}

}  // namespace velkor::engine
