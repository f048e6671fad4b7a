// The Welcome lifecycles at start-up: the stored records come back into
// memory, and a record whose state only made sense while the engine ran
// (a send in flight, a failure without a retry, a deadline passed while
// stopped) is repaired so the periodic Welcome pass takes it up at once.
#include <vector>

#include "engine/sessions/session_layer_state.h"
#include "engine/storage/engine_storage.h"
#include "engine/storage/restore_log_lines.h"
#include "engine/velkor.h"
#include "platform/log/log.h"
#include "protocol/log_targets.h"
#include "protocol/session/welcome_lifecycle_record.h"

namespace velkor::engine {

namespace log = platform::log;
using protocol::WelcomeLifecycleRecord;
using protocol::WelcomeState;

namespace {

// A Failed record whose deadline passed gets this much time from now.
constexpr std::int64_t kWelcomeTtlRefreshNs = 300'000'000'000;

// One repair that was made. The state is copied when the repair is noted, because a later repair
// in the same pass may change the record again and each log line must show its own step.
struct WelcomeRepair {
  std::string_view action;
  WelcomeState state_after;
};

// Applies the repairs in their fixed order, each seeing the ones before;
// those applied, with the state each left.
std::vector<WelcomeRepair> repair_welcome_lifecycle(WelcomeLifecycleRecord& record, std::int64_t now_ns) {
  std::vector<WelcomeRepair> applied;
  // Reads the state at the moment of the call, so each repair has to change the record first and
  // note it afterwards.
  const auto note = [&](std::string_view action) { applied.push_back({action, record.state}); };
  // A send that was under way cannot be resumed after a restart, so it counts as failed and due
  // now. Setting the retry time here also keeps the next check from treating the record as out of
  // retries.
  if (record.state == WelcomeState::Created || record.state == WelcomeState::SendAttempted) {
    record.state = WelcomeState::Failed;
    record.next_retry_at_ns = now_ns;
    note("in_flight_to_failed_retry_now");
  }
  // A failed record without a retry time would never come due. If its retries were used up it ends
  // as Expired; for other reasons it becomes due now.
  if (record.state == WelcomeState::Failed && !record.next_retry_at_ns) {
    if (record.last_reason_code == protocol::DeliveryFailureCode::RetryExhausted) {
      record.state = WelcomeState::Expired;
      note("failed_no_retry_to_expired");
    } else {
      record.next_retry_at_ns = now_ns;
      note("failed_no_retry_to_failed_retry_now");
    }
  }
  // Runs after the two repairs above, so it also covers a record they just turned into Failed. A
  // SendAttempted record past its deadline therefore gets two repairs: failed with a retry now,
  // then a new deadline 300 seconds ahead.
  if (record.state == WelcomeState::Failed && record.expires_at_ns <= now_ns) {
    // The limit is compared before adding, since signed overflow is undefined; a clock too close
    // to the maximum gives INT64_MAX as the deadline.
    record.expires_at_ns = now_ns > INT64_MAX - kWelcomeTtlRefreshNs ? INT64_MAX : now_ns + kWelcomeTtlRefreshNs;
    note("ttl_refreshed_carrier_relative");
  }
  // Sent and Expired need no further attempt, so a leftover retry time is removed.
  if ((record.state == WelcomeState::Sent || record.state == WelcomeState::Expired) && record.next_retry_at_ns) {
    record.next_retry_at_ns.reset();
    note("terminal_clear_retry_schedule");
  }
  return applied;
}

}  // namespace

// Only a failed listing makes this return an error. A problem with a single record is logged or
// counted and the walk goes on, so one bad record cannot stop the start-up.
std::expected<void, ProtocolError> Velkor::restore_welcome_lifecycles(protocol::LaunchDeleteBudget& pool) {
  auto& lifecycles = sessions_->welcome_lifecycles;
  // Cleared before the storage check, so without a storage the map ends up empty rather than
  // keeping older entries.
  lifecycles.clear();
  if (!storage_->state) return {};
  auto listed = list_protocol_state_keys(protocol::kWelcomeLifecycleCategory);
  if (!listed) {
    return std::unexpected(ProtocolError::internal("Failed to list welcome lifecycles: " + listed.error().display()));
  }
  // One share serves the whole walk: the record reads and the deletion of mistyped records below
  // both draw on it.
  protocol::DeleteShare share = pool.take_share();
  std::uint64_t unavailable = 0;
  const std::vector<std::string>& keys = *listed;
  const std::size_t walk = std::min(keys.size(), kRestoreListingCap);
  for (std::size_t i = 0; i < walk; ++i) {
    const std::string& key = keys[i];
    auto read = read_protocol_state_record(protocol::kWelcomeLifecycleCategory, key, &share);
    if (!read) {
      log_unreadable_record(protocol::kWelcomeLifecycleCategory, key, read.error());
      ++unavailable;
      continue;
    }
    if (std::holds_alternative<protocol::ProtocolStateRead::KeyUnavailable>(read->outcome)) {
      ++unavailable;
      continue;
    }
    if (!read->present()) continue;
    auto record = WelcomeLifecycleRecord::from_json(as_text(*read->value()));
    if (!record) {
      log_mistyped_record(protocol::kWelcomeLifecycleCategory, key, record.error().display());
      // The result is ignored on purpose: a record that stays behind is simply met again at the
      // next launch. Without budget left it is not deleted at all.
      if (share.admit()) (void)storage_->state->delete_record(protocol::kWelcomeLifecycleCategory, key);
      continue;
    }
    const std::vector<WelcomeRepair> repairs = repair_welcome_lifecycle(*record, clock_->now_unix_nanos());
    for (const WelcomeRepair& repair : repairs) {
      log::warn(kSessionLogTarget, "welcome_lifecycle_repaired",
                {log::field("event", "welcome_lifecycle_repaired"), log::field("session_or_group_id", key),
                 log::field("repair_action", repair.action), log::field("state", protocol::state_name(repair.state_after)),
                 log::field("attempt", std::uint64_t{record->attempt})});
    }
    // Written back only when something changed, and before the record is moved into the map below.
    if (!repairs.empty()) {
      if (auto stored = persist_welcome_lifecycle(*record); !stored) {
        log::warn(kSessionLogTarget,
                  "Failed to persist a repaired Welcome lifecycle; the repair holds in memory and is re-derived on the "
                  "next launch",
                  {log::field("session_or_group_id", key), log::field("error", stored.error().display())});
      }
    }
    lifecycles.insert_or_assign(key, std::move(*record));
    log::info(kSessionLogTarget, "welcome_lifecycle_restored",
              {log::field("event", "welcome_lifecycle_restored"), log::field("session_or_group_id", key)});
  }
  if (unavailable > 0) {
    log::warn(kStorageLogTarget,
              "Welcome lifecycle records could not be read this session; left on disk for a later launch",
              {log::field("unavailable", unavailable)});
  }
  if (keys.size() > kRestoreListingCap) {
    log::warn(kStorageLogTarget,
              "Welcome lifecycle store listed more peers than any legitimate run can produce; ignoring the tail",
              {log::field("listed", std::uint64_t{keys.size()}), log::field("cap", std::uint64_t{kRestoreListingCap})});
  }
  if (share.exhausted) {
    log::warn(kStorageLogTarget,
              "Welcome lifecycle restore hit its share of the launch delete budget; the rest is left on disk for a "
              "later launch",
              {log::field("deleted", share.deleted), log::field("budget", protocol::LaunchDeleteBudget::kLaunchDeletes)});
  }
  return {};
}

}  // namespace velkor::engine
