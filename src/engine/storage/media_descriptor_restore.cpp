// The media-descriptor restore at start-up, the last user of budget C:
// descriptors younger than the outbox lifetime, at most the 16 most
// recently queued, go back into the descriptor table; the corrupt, the
// expired and the surplus are deleted while the share allows.
#include <algorithm>

#include "delivery/outbox_restore_rules.h"
#include "engine/media/media_state.h"
#include "engine/storage/engine_storage.h"
#include "engine/storage/record_clearers.h"
#include "engine/velkor.h"
#include "platform/log/log.h"
#include "protocol/log_targets.h"
#include "protocol/media/media_transfer_descriptor.h"

namespace velkor::engine {

namespace log = platform::log;
using protocol::MediaTransferDescriptor;

namespace {

// Keys past this cap are neither read nor deleted in this launch, so the choice of the most recent
// descriptors is made among the walked keys only.
constexpr std::size_t kDescriptorWalkCap = 16384;
constexpr std::size_t kDescriptorsKept = 16;

}  // namespace

// Only a failed listing is returned as an error. A single record that cannot be read or parsed is
// skipped, and the restore goes on without it.
std::expected<void, ProtocolError> Velkor::restore_media_descriptors(protocol::LaunchDeleteBudget& budget) {
  if (!storage_->state) return {};
  protocol::ProtocolStateStorage& storage = *storage_->state;
  protocol::DeleteShare share = budget.take_share();
  auto listed = list_protocol_state_keys(protocol::kMediaDescriptorCategory);
  if (!listed) return std::unexpected(ProtocolError::internal("Failed to list media descriptors: " + listed.error().display()));

  const std::int64_t now_ns = clock_->now_unix_nanos();
  const auto lifetime_ms = static_cast<std::int64_t>(config_.retry.outbox_max_lifetime_ms);
  // Without a cut-off nothing expires: that is the case for a negative lifetime, which the cast
  // can produce from a very large setting, and when instant_ms_before gives no instant.
  const std::optional<std::int64_t> expired_at_or_before =
      lifetime_ms >= 0 ? delivery::instant_ms_before(now_ns, lifetime_ms) : std::nullopt;
  // When the share admits no more deletes, the record stays on disk, but the descriptor is still
  // left out of this launch's table.
  const auto drop = [&](std::string_view file_id) {
    if (share.admit()) delete_media_descriptor_record(storage, file_id);
  };

  // The record key is kept beside the descriptor because the surplus is deleted by key, not by the
  // file_id inside the JSON.
  std::vector<std::pair<std::string, MediaTransferDescriptor>> kept;  // record key, descriptor
  const std::size_t walk = std::min(listed->size(), kDescriptorWalkCap);
  for (std::size_t i = 0; i < walk; ++i) {
    const std::string& key = (*listed)[i];
    auto read = read_protocol_state_record(protocol::kMediaDescriptorCategory, key, &share);
    if (!read || !read->present()) continue;
    auto descriptor = MediaTransferDescriptor::from_json(as_text(*read->value()));
    if (!descriptor) {
      log::warn(kStorageLogTarget, "Dropping corrupted media descriptor",
                {log::field("file_id", key), log::field("error", descriptor.error().display())});
      drop(key);
      continue;
    }
    // The bound is inclusive: with a cut-off of 6000, a descriptor queued at 6000 is dropped and
    // one queued at 6001 is kept.
    if (expired_at_or_before && descriptor->queued_at_ns <= *expired_at_or_before) {
      log::debug(kStorageLogTarget, "Dropping expired media descriptor", {log::field("file_id", key)});
      drop(key);
      continue;
    }
    kept.emplace_back(key, std::move(*descriptor));
  }
  // Newest first, with ties left in listing order. Of 18 descriptors, those at index 16 and 17 are
  // dropped; their keys must be used before the resize destroys them.
  if (kept.size() > kDescriptorsKept) {
    std::stable_sort(kept.begin(), kept.end(),
                     [](const auto& a, const auto& b) { return a.second.queued_at_ns > b.second.queued_at_ns; });
    for (std::size_t i = kDescriptorsKept; i < kept.size(); ++i) drop(kept[i].first);
    kept.resize(kDescriptorsKept);
  }
  if (share.exhausted) {
    log::warn(kStorageLogTarget,
              "Media descriptor prune hit its share of the launch delete budget; the rest is left on disk for a later "
              "launch",
              {log::field("deleted", share.deleted), log::field("budget", protocol::LaunchDeleteBudget::kLaunchDeletes)});
  }
  const std::size_t count = kept.size();
  for (auto& [key, descriptor] : kept) {
    // The id is copied out first, so the table key does not refer into the descriptor being moved
    // in the same call. A descriptor already in the table under that file_id is replaced.
    std::string file_id = descriptor.file_id;
    media_->descriptors.insert_or_assign(std::move(file_id), std::move(descriptor));
  }
  if (count > 0) {
    log::info(kStorageLogTarget, "Restored media transfer descriptors from storage",
              {log::field("count", std::uint64_t{count})});
  }
  return {};
}

}  // namespace velkor::engine
