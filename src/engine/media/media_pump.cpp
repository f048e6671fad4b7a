// The life of outbound transfers after their set-up: the per-tick pump that
// tops each window up, the settlement of acknowledged chunks, the link a
// chunk message is pinned to, and the retirement that aborts a transfer.
#include "delivery/outbox.h"
#include "engine/media/media_state.h"
#include "engine/inbound/receive_events.h"
#include "engine/velkor.h"
#include "file_transfer/chunk_outcome.h"
#include "platform/log/log.h"
#include "protocol/log_targets.h"
#include "reliability/retry_queue.h"
#include "transport/transport_manager.h"

namespace velkor::engine {

namespace log = platform::log;
using protocol::TransportType;

void Velkor::pump_outbound_media() {
  if (media_->outbound.empty()) return;
  std::vector<std::string> file_ids;
  file_ids.reserve(media_->outbound.size());
  for (const auto& [file_id, transfer] : media_->outbound) file_ids.push_back(file_id);
  for (const std::string& file_id : file_ids) {
    resend_waiting_chunks(file_id);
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

// A chunk whose send was refused or whose acknowledgement is overdue waits
// for its back-off, which grows to minutes: a recipient met only in short
// windows would rarely be in reach when it runs out, and the window of the
// transfer stays full meanwhile. When the recipient comes into reach of the
// transfer's link again, such chunks go out at once; while it stays in
// reach, the back-off goes on as usual.
void Velkor::resend_waiting_chunks(const std::string& file_id) {
  const auto found = media_->outbound.find(file_id);
  if (found == media_->outbound.end()) return;
  OutboundMedia& media = found->second;
  const protocol::TransportType link = media.transport;
  const bool in_reach = transports_->transport_lists_peer(link, media.recipient);
  const bool met_again = in_reach && !media.recipient_in_reach;
  media.recipient_in_reach = in_reach;
  if (!met_again) return;
  std::vector<platform::codec::Uuid> waiting;
  for (const auto& [id, chunk] : media_->chunk_messages) {
    if (chunk.file_id == file_id && retry_queue_->contains(id.to_string())) waiting.push_back(id);
  }
  for (const platform::codec::Uuid& id : waiting) {
    const delivery::OutboxEntry* entry = outbox_->find_chunk(id);
    if (entry == nullptr) continue;
    core::Message message = entry->message;
    const std::uint32_t attempt = entry->attempt_count;
    retry_queue_->remove(id.to_string());
    (void)flush_send(std::move(message), attempt, link);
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
