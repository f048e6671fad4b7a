// The stored records of frames held in custody: written when a frame is
// taken, deleted when it is delivered, handed over, evicted or expires, and
// read back once per launch by the restore, which refills the store within
// its quotas and the launch's delete budget.
#include <algorithm>
#include <span>

#include "engine/storage/engine_storage.h"
#include "engine/velkor.h"
#include "platform/base/arith.h"
#include "platform/log/log.h"
#include "reliability/custody/custody_record.h"
#include "reliability/custody/custody_store.h"

namespace velkor::engine {

namespace log = platform::log;

using reliability::custody::CustodyEntry;
using reliability::custody::CustodyRecord;
using reliability::custody::kCustodianLogTarget;
using reliability::custody::kCustodyRecordCategory;

namespace {

// Each launch examines at most this many stored records per allowed entry.
constexpr std::uint64_t kRestoreKeysPerEntry = 4;

void discard_custody_record(protocol::ProtocolStateStorage& storage, std::string_view key) {
  if (auto deleted = storage.delete_record(kCustodyRecordCategory, key); !deleted) {
    log::warn(kCustodianLogTarget, "Failed to delete a custody record",
              {log::field("key", key), log::field("error", deleted.error().display())});
  }
}

// The frame fits the quotas as they stand, taking the larger of the two
// depositor tiers since the restore no longer knows which one admitted it.
bool fits_quotas(const reliability::custody::CustodyStore& store, std::string_view depositor, std::uint64_t size) {
  const protocol::CustodyConfig& config = store.config();
  const std::uint64_t entries_limit = std::max(config.max_entries_per_depositor, config.stranger_max_entries);
  const std::uint64_t bytes_limit = std::max(config.max_bytes_per_depositor, config.stranger_max_bytes);
  const reliability::custody::DepositorUsage usage = store.usage(depositor);
  return usage.entries < entries_limit && saturating_add(usage.bytes, size) <= bytes_limit &&
         store.total_entries() < config.max_entries && saturating_add(store.total_bytes(), size) <= config.max_bytes;
}

}  // namespace

std::expected<void, protocol::StateStoreError> Velkor::store_custody_record(const CustodyEntry& entry) {
  const std::string json = reliability::custody::custody_record_json(entry);
  return store_protocol_state(kCustodyRecordCategory, entry.message.id.to_string(), as_bytes(json));
}

void Velkor::persist_custody_record(const CustodyEntry& entry) {
  if (auto stored = store_custody_record(entry); !stored) {
    log::warn(kCustodianLogTarget, "Failed to persist a custody record",
              {log::field("message_id", entry.message.id.to_string()), log::field("error", stored.error().display())});
  }
}

void Velkor::delete_custody_record(const platform::codec::Uuid& id) {
  if (!has_protocol_state_storage()) return;
  discard_custody_record(protocol_state_storage(), id.to_string());
}

void Velkor::restore_custody_records(protocol::LaunchDeleteBudget& pool) {
  if (!storage_->state) return;
  protocol::ProtocolStateStorage& storage = *storage_->state;
  auto listed = list_protocol_state_keys(kCustodyRecordCategory);
  if (!listed) {
    log::warn(kCustodianLogTarget, "Failed to list custody records", {log::field("error", listed.error().display())});
    return;
  }
  if (listed->empty()) return;

  const protocol::CustodyConfig& config = custody_->config();
  const std::uint64_t cap = std::max(saturating_mul(kRestoreKeysPerEntry, config.max_entries), std::uint64_t{1});
  const std::span<const std::string> keys(listed->data(), std::min<std::uint64_t>(listed->size(), cap));
  // The whole remaining budget, spent one unit per delete, shared with the
  // read path's own deletes of unusable records.
  protocol::DeleteShare share = pool.take_whole_remaining(true);
  std::uint64_t deferred = 0;
  auto delete_or_defer = [&](std::string_view key) {
    if (share.admit()) {
      discard_custody_record(storage, key);
      return true;
    }
    ++deferred;
    return false;
  };

  if (!config.enabled) {
    std::uint64_t erased = 0;
    for (const std::string& key : keys) erased += delete_or_defer(key) ? 1 : 0;
    if (erased != 0 || deferred != 0) {
      log::info(kCustodianLogTarget, "Erased custody records left by a launch with custody enabled",
                {log::field("erased", erased), log::field("deferred", deferred)});
    }
    return;
  }

  const std::int64_t now_ms = clock_->now_unix_millis();
  const auto hold_ms = clamp_cast<std::int64_t>(config.hold_ms);
  // Unusable records are deleted when the budget allows and otherwise left
  // for a later launch, uncounted.
  auto drop = [&](std::string message, std::string_view key, log::Field detail) {
    log::warn(kCustodianLogTarget, std::move(message), {log::field("key", key), std::move(detail)});
    if (share.admit()) discard_custody_record(storage, key);
  };
  std::uint64_t expired = 0;
  std::vector<CustodyRecord> candidates;
  for (const std::string& key : keys) {
    auto read = read_protocol_state_record(kCustodyRecordCategory, key, &share);
    if (!read) {
      log::debug(kCustodianLogTarget, "Custody record could not be read; leaving it",
                 {log::field("key", key), log::field("error", read.error().display())});
      continue;
    }
    if (!read->present()) continue;
    auto record = CustodyRecord::from_json(as_text(*read->value()));
    if (!record) {
      drop("Dropping a corrupted custody record", key, log::field("error", record.error().display()));
      continue;
    }
    if (record->version != reliability::custody::kCustodyRecordVersion) {
      drop("Dropping a custody record of an unknown version", key,
           log::field("version", std::uint64_t{record->version}));
      continue;
    }
    if (const std::string message_id = record->message.id.to_string(); key != message_id) {
      drop("Dropping a custody record filed under another id", key, log::field("message_id", message_id));
      continue;
    }
    if (saturating_sub(now_ms, record->accepted_at_ms) > hold_ms) {
      expired += delete_or_defer(key) ? 1 : 0;
      continue;
    }
    candidates.push_back(std::move(*record));
  }

  std::ranges::sort(candidates, reliability::custody::custody_restore_order);
  std::uint64_t restored = 0;
  for (CustodyRecord& candidate : candidates) {
    // Already held: the stored record is that frame's own and stays.
    if (custody_->holds(candidate.message.id)) continue;
    const std::uint64_t size = reliability::custody::custody_footprint(candidate.message);
    if (!fits_quotas(*custody_, candidate.depositor, size)) {
      delete_or_defer(candidate.message.id.to_string());
      continue;
    }
    // Restored idle: no hand-over queued, no neighbour tried.
    CustodyEntry entry;
    entry.message = std::move(candidate.message);
    entry.depositor = std::move(candidate.depositor);
    entry.custody_class = std::move(candidate.custody_class);
    entry.accepted_at_ms = candidate.accepted_at_ms;
    entry.size = size;
    custody_->insert(std::move(entry));
    ++restored;
  }
  log::info(kCustodianLogTarget, "Restored custody records",
            {log::field("restored", restored), log::field("expired", expired), log::field("deferred", deferred)});
}

}  // namespace velkor::engine
