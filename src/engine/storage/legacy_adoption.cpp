// Adoption of the protocol state earlier versions kept in the secure
// storage: each record of the ten old categories is written through the
// record store (sealed where its category is) and only then deleted from
// the secure storage, at most 16384 keys per category and launch. A record
// the protocol-state storage already holds wins over its old twin. The
// marker is written after a run that left nothing behind.
#include <array>

#include "engine/storage/engine_storage.h"
#include "engine/storage/record_clearers.h"
#include "engine/velkor.h"
#include "platform/log/log.h"
#include "protocol/log_targets.h"
#include "protocol/storage/record_store.h"

namespace velkor::engine {

namespace log = platform::log;

namespace {

// The marker lives in a category of its own, outside the ten adopted ones, so a run never treats
// it as a record to adopt.
constexpr std::string_view kAdoptionCategory = "protocol_state_adoption";
constexpr std::string_view kAdoptionMarker = "v1";
constexpr std::size_t kAdoptionKeysPerLaunch = 16384;
// Each name serves as the category on both sides: it is listed in the secure storage and written
// under the same name in the protocol state.
constexpr std::array<std::string_view, 10> kLegacyCategories = {
    "blocked_users",     "outbox",           "pending_messages", "session_states",
    "welcome_lifecycles", "peer_key_packages", "peer_capabilities", "media_descriptors",
    "both_create_awaiting_decrypt", "lamport_clock"};

}  // namespace

// One run's tally, shared by all ten categories. A single category setting partial is enough to
// withhold the marker, and nothing sets it back to false.
struct LegacyAdoptionRun {
  std::uint64_t adopted = 0;
  bool partial = false;
  std::vector<ProtocolEvent> events;
};

// Needs both storages; with either absent it returns without a marker, so a later launch can still
// adopt. A missing or corrupted marker starts a run, while another read error skips it, since the
// work may already be done.
void Velkor::adopt_legacy_protocol_state() {
  if (!storage_->state || !storage_->secure) return;
  auto marker = storage_->state->load(kAdoptionCategory, kAdoptionMarker);
  if (marker && *marker) return;
  if (!marker && marker.error().kind != StateStoreError::Kind::NotFound &&
      marker.error().kind != StateStoreError::Kind::Corrupted) {
    log::warn(kStorageLogTarget, "Could not read the protocol-state adoption marker; skipping adoption",
              {log::field("error", marker.error().display())});
    return;
  }
  LegacyAdoptionRun run;
  for (const std::string_view category : kLegacyCategories) adopt_legacy_category(category, run);
  // Sent before the partial check, so the host hears of lost records even when the run has to be
  // repeated.
  emit_or_hold_restore_events(std::move(run.events));
  if (run.partial) {
    log::warn(kStorageLogTarget, "Pre-split protocol state only partially adopted; will retry on the next launch",
              {log::field("adopted", run.adopted)});
    return;
  }
  // The marker's value is empty; only its presence counts. If this store fails, the next launch
  // runs again, and records already adopted are passed over because they are present.
  if (auto stored = store_protocol_state(kAdoptionCategory, kAdoptionMarker, {}); !stored) {
    log::warn(kStorageLogTarget, "Failed to record the protocol-state adoption marker",
              {log::field("error", stored.error().display())});
    return;
  }
  if (run.adopted > 0) {
    log::info(kStorageLogTarget, "Adopted pre-split protocol state from secure storage",
              {log::field("count", run.adopted)});
  }
}

void Velkor::adopt_legacy_category(std::string_view category, LegacyAdoptionRun& run) {
  mls::MlsStorageBackend& secure = *storage_->secure;
  auto listed = secure.list_keys(category);
  if (!listed) {
    log::warn(kStorageLogTarget, "Failed to list legacy protocol state",
              {log::field("key_type", category), log::field("error", listed.error().display())});
    run.partial = true;
    return;
  }
  const std::vector<std::string>& keys = *listed;
  // With 20000 keys listed, the first 16384 are visited and 3616 wait. Setting partial withholds
  // the marker, without which the next launch would not come back for them.
  if (keys.size() > kAdoptionKeysPerLaunch) {
    log::warn(kStorageLogTarget,
              "Legacy protocol state listed more entries than any legitimate run can produce; adopting a prefix and "
              "retrying the rest next launch",
              {log::field("key_type", category), log::field("listed", std::uint64_t{keys.size()}),
               log::field("cap", std::uint64_t{kAdoptionKeysPerLaunch})});
    run.partial = true;
  }
  // legacy_state_lost_event may yield nothing for a key, in which case the loss produces no event.
  const auto note_lost = [&](const std::string& key) {
    if (auto event = legacy_state_lost_event(category, key)) run.events.push_back(std::move(*event));
  };
  const std::size_t visit = std::min(keys.size(), kAdoptionKeysPerLaunch);
  for (std::size_t i = 0; i < visit; ++i) {
    const std::string& key = keys[i];
    // The current record is looked at before the old one, because its state decides whether the
    // old one may be written at all.
    auto probe = read_protocol_state_record(category, key, nullptr);
    if (!probe) {
      log::warn(kStorageLogTarget, "Failed to probe protocol state during adoption",
                {log::field("key_type", category), log::field("error", probe.error().display())});
      run.partial = true;
      continue;
    }
    // A record exists here but cannot be read now. Storing the old twin would overwrite it, so the
    // key is left for a later launch.
    if (std::holds_alternative<protocol::ProtocolStateRead::KeyUnavailable>(probe->outcome)) {
      log::warn(kStorageLogTarget, "Protocol state record unreadable this session; deferring adoption of its legacy twin",
                {log::field("key_type", category)});
      run.partial = true;
      continue;
    }
    if (probe->present()) continue;
    // A dropped record does not block adoption: the old twin may take its place. Only when there
    // is no twin either is the state reported as lost.
    const bool dropped = std::holds_alternative<protocol::ProtocolStateRead::Dropped>(probe->outcome);
    auto legacy = secure.load(category, key);
    if (!legacy) {
      log::warn(kStorageLogTarget, "Failed to read legacy protocol state",
                {log::field("key_type", category), log::field("error", legacy.error().display())});
      run.partial = true;
      continue;
    }
    if (!*legacy) {
      if (dropped) note_lost(key);
      continue;
    }
    const Bytes& value = **legacy;
    // The limit itself is still accepted; one byte more is not. An oversized record could not be
    // adopted on a later launch either, so it is reported and deleted without marking the run
    // partial.
    if (value.size() > protocol::kProtocolStateValueLimit) {
      log::warn(kStorageLogTarget, "Dropping oversized legacy protocol state record",
                {log::field("key_type", category), log::field("len", std::uint64_t{value.size()})});
      note_lost(key);
      (void)secure.delete_key(category, key);
      continue;
    }
    // The store must succeed before the old copy is deleted. If the process stops between the two,
    // both copies exist, and the next run skips the key because the new one is present.
    if (auto stored = store_protocol_state(category, key, value); !stored) {
      log::warn(kStorageLogTarget, "Failed to adopt legacy protocol state record",
                {log::field("key_type", category), log::field("error", stored.error().display())});
      run.partial = true;
      continue;
    }
    // A failed delete does not make the run partial: the value is already adopted, and the
    // leftover twin loses to it.
    if (auto deleted = secure.delete_key(category, key); !deleted) {
      log::debug(kStorageLogTarget, "Failed to delete adopted legacy protocol state record",
                 {log::field("key_type", category), log::field("error", deleted.error().display())});
    }
    ++run.adopted;
  }
}

}  // namespace velkor::engine
