// The maintenance step that gives up idle media transfers: inbound
// assemblies without a new chunk, the contexts their chunk 0 left, and
// outbound transfers whose recipient stopped acknowledging. Each inbound
// one is reported to whoever waited: the host for an ordinary file, the
// document layer for a snapshot or attachment. Unblocking a peer cancels
// its inbound transfers the same way.
#include <set>
#include <vector>

#include "engine/media/media_state.h"
#include "engine/velkor.h"
#include "file_transfer/file_transfer_manager.h"
#include "platform/log/log.h"
#include "protocol/log_targets.h"

namespace velkor::engine {

namespace log = platform::log;

namespace {

constexpr std::string_view kStaleTimeout = "stale_timeout";
constexpr auto kStaleNanos = static_cast<std::uint64_t>(std::chrono::nanoseconds(kStaleTransferLimit).count());

// Exactly the limit is not past it.
bool idle_past_limit(platform::time::Instant now, platform::time::Instant since) {
  return now.nanos_since(since) > kStaleNanos;
}

}  // namespace

void Velkor::expire_stale_media_transfers() {
  expire_stale_inbound_transfers();
  forget_idle_inbound_contexts();
  forget_held_chunks_of_ended_transfers();
  expire_stalled_outbound_media();
}

void Velkor::expire_stale_inbound_transfers() {
  for (const file_transfer::ExpiredTransfer& expired : file_transfers_->expire_stale(kStaleTransferLimit)) {
    const auto found = media_->inbound.find(std::pair{expired.sender, expired.file_id});
    if (found == media_->inbound.end()) {
      log::debug(kProtocolLogTarget, "A transfer expired before its purpose was known; no failure reported",
                 {log::field("file_id", expired.file_id)});
      continue;
    }
    const std::optional<protocol::DataPurpose> purpose = std::move(found->second.purpose);
    media_->inbound.erase(found);
    report_inbound_failure(expired.sender, expired.file_id, expired.file_name, purpose, kStaleTimeout);
  }
}

void Velkor::forget_idle_inbound_contexts() {
  const platform::time::Instant now = clock_->now_monotonic();
  std::erase_if(media_->inbound, [&](const auto& entry) { return idle_past_limit(now, entry.second.last_activity); });
}

// A transfer still moving, however slowly, stays; one whose recipient went
// quiet ends, and the host of a user's file is told so it can offer a resend.
void Velkor::expire_stalled_outbound_media() {
  const platform::time::Instant now = clock_->now_monotonic();
  std::vector<std::string> stalled;
  for (const auto& [file_id, media] : media_->outbound) {
    if (idle_past_limit(now, media.last_acknowledged_at)) stalled.push_back(file_id);
  }
  for (const std::string& file_id : stalled) retire_outbound_media(file_id, kStaleTimeout);
}

std::size_t Velkor::cancel_inbound_transfers_from(std::string_view sender) {
  const std::vector<std::string> assemblies = file_transfers_->file_ids_from(sender);
  std::set<std::string, std::less<>> file_ids(assemblies.begin(), assemblies.end());
  for (const auto& [key, context] : media_->inbound) {
    if (key.first == sender) file_ids.insert(key.second);
  }
  for (const std::string& file_id : file_ids) {
    file_transfers_->cancel(sender, file_id);
    auto context = media_->inbound.find(std::pair{std::string(sender), file_id});
    if (context == media_->inbound.end()) continue;
    const std::optional<protocol::DataPurpose> purpose = context->second.purpose;
    media_->inbound.erase(context);
    if (purpose) on_data_transfer_failed(sender, *purpose, "cancelled");
  }
  return file_ids.size();
}

}  // namespace velkor::engine
