// Key-package publication over Nostr: up to five slots, each keeping one of
// this device's key packages published under its address, so that a peer
// that knows only the address can open a session. A pass runs at most once
// a minute: failed publications are spaced by the shared backoff, slots
// whose package is gone get a fresh one under the same slot id, a fresh
// package that could not be published is reclaimed, and failures raise a
// security warning at most every 300 s.
#include <type_traits>

#include "engine/mls/key_package_payload.h"
#include "engine/mls/mls_state.h"
#include "engine/nostr_directory/directory_state.h"
#include "engine/nostr_directory/publication_backoff.h"
#include "engine/storage/engine_storage.h"
#include "engine/storage/nostr_records.h"
#include "engine/velkor.h"
#include "mls/identity_keys.h"
#include "mls/manager/mls_manager.h"
#include "platform/codec/uuid.h"
#include "platform/log/log.h"
#include "protocol/log_targets.h"
#include "mls/control/control_signature.h"
#include "transport/nostr_link/nostr_transport.h"
#include "transport/transport_manager.h"

namespace velkor::engine {

namespace log = platform::log;

namespace {

constexpr std::uint64_t kExhaustionWarningIntervalNanos = 300'000'000'000;

}  // namespace

// Builds the prefixed payload, wraps it in a message from the local user, signs that message and
// serialises it. Signing has to come after the content is complete and before the serialisation,
// because the signature is placed in the message itself and the bytes are taken from there.
std::expected<Bytes, ProtocolError> Velkor::published_key_package_bytes(const mls::KeyPackageBundle& bundle) {
  std::string content(kKeyPackageMessagePrefix);
  content += write_key_package_payload(build_key_package_payload(bundle, false));
  auto message =
      build_message_with_app(local_user_id_, std::move(content), core::MessagePriority::Low, std::nullopt, config_.app_id);
  if (!message) return std::unexpected(std::move(message.error()));
  // The older signed payload carries no signing time, so a record that
  // stays published for days is not stale when a peer finds it.
  auto signer = control_signer();
  if (!signer) return std::unexpected(std::move(signer.error()));
  if (auto signed_frame = mls::control::sign_control_message_with(*message, *signer,
                                                                     mls::control::ControlPayloadVersion::V1);
      !signed_frame) {
    return std::unexpected(ProtocolError::internal(signed_frame.error().display()));
  }
  auto bytes = transport::serialize_for_transport(*message);
  if (!bytes) return std::unexpected(transport::to_protocol_error(bytes.error()));
  return std::move(*bytes);
}

void Velkor::refresh_nostr_key_package_slots() {
  const std::shared_ptr<transport::NostrTransport> link = transports_->nostr_link();
  // These checks come before the time stamp, so a pass that finds the link, cold contact or the
  // manager not ready does not use up the minute, and the first call after they are ready can run
  // at once.
  if (!link || !link->is_cold_contact_enabled() || !mls_->manager) return;
  if (!directory_pass_due(directory_->last_publication_pass, clock_->now_monotonic())) return;
  // Stamped before the work, so a pass in which slots fail also waits a minute for its successor.
  directory_->last_publication_pass = clock_->now_monotonic();
  const platform::time::Instant now = clock_->now_monotonic();

  for (const std::string& slot_id : link->take_failed_key_package_slots()) {
    // Forgetting the slot lets the loop below hand out its live package again.
    directory_->published_slots.erase(slot_id);
    // An existing entry is left as it is, so its streak goes on. A fresh one starts at 0 failures
    // and is raised to 1, which gives no delay: the slot is retried in this same pass. A second
    // failure within the streak waits 60 s.
    auto [entry, created] =
        directory_->publication_backoff.try_emplace(slot_id, PublicationBackoff{now, now, 0});
    record_publication_failure(entry->second, now);
  }

  // One MLS operation under the manager's read lock; its failure as text.
  const auto with_manager = [&](auto&& operation) {
    using Result = decltype(operation(std::declval<mls::MlsManager&>()));
    using Value = typename Result::value_type;
    // The lock is held for one operation and released on return, so it is not held while a package
    // is signed and queued.
    auto guard = mls_->manager->read();
    if (!guard) return std::expected<Value, std::string>(std::unexpected(std::string("MLS lock poisoned")));
    Result result = operation(***guard);
    if (!result) return std::expected<Value, std::string>(std::unexpected(result.error().display()));
    // A void result has no value to move out, and the compile-time branch keeps the dereference
    // from being compiled for it.
    if constexpr (std::is_void_v<Value>) {
      return std::expected<Value, std::string>();
    } else {
      return std::expected<Value, std::string>(std::move(*result));
    }
  };
  const auto publish = [&](const std::string& slot_id, const mls::KeyPackageBundle& bundle) -> std::expected<void, ProtocolError> {
    auto bytes = published_key_package_bytes(bundle);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    link->queue_key_package_publication(slot_id, std::move(*bytes));
    // This marks the hand-over to the link, not a relay's acceptance; a failure shows up in a
    // later pass through the failed slots taken above.
    directory_->published_slots.insert(slot_id);
    return {};
  };

  std::vector<NostrPublicationSlot>& slots = storage_->publication_slots;
  std::uint32_t failed = 0;
  bool changed = false;
  const auto fail = [&](std::size_t index, const std::string& error) {
    log::warn(kProtocolLogTarget, "Failed to refresh a Nostr key-package publication slot",
              {log::field("slot_index", std::uint64_t{index}), log::field("error", error)});
    ++failed;
  };
  for (std::size_t index = 0; index < kMaxPublicationSlots; ++index) {
    // Read anew in each round because the loop appends. With 2 slots kept, rounds 0 and 1 refresh
    // them and round 2 adds a third, which lets round 3 add a fourth. If round 2 fails, the count
    // stays 2 and rounds 3 and 4 are skipped, so a pass tries at most one failing addition.
    const std::size_t count = slots.size();
    if (index > count) continue;
    std::string slot_id;
    if (index == count) {
      slot_id = platform::codec::Uuid::v4().to_string();
    } else {
      slot_id = slots[index].slot_id;
      const auto backoff = directory_->publication_backoff.find(slot_id);
      if (backoff != directory_->publication_backoff.end() && backoff->second.next_attempt > now) continue;
      // A failed look-up is not the same as a missing package: the slot is kept for a later pass
      // instead of being given a new package while the old one may still be good.
      auto live = with_manager([&](mls::MlsManager& manager) { return manager.load_live_key_package(slots[index].package_id); });
      if (!live) {
        fail(index, live.error());
        continue;
      }
      if (*live) {
        // The set starts empty at launch, so a live package kept from an earlier run is published
        // once again in this one.
        if (directory_->published_slots.contains(slot_id)) continue;
        if (auto published = publish(slot_id, **live); !published) fail(index, published.error().display());
        continue;
      }
    }
    // Reached by a new slot and by one whose package is no longer live.
    auto fresh = with_manager([](mls::MlsManager& manager) { return manager.generate_publication_key_package(); });
    if (!fresh) {
      fail(index, fresh.error());
      continue;
    }
    if (auto published = publish(slot_id, *fresh); !published) {
      // No slot refers to this package yet, so without the reclaim it would stay in the manager
      // with nothing to lead back to it.
      auto reclaimed = with_manager([&](mls::MlsManager& manager) { return manager.reclaim_key_package(fresh->package_id); });
      if (!reclaimed) {
        log::warn(kProtocolLogTarget, "Failed to reclaim an unpublished Nostr key package",
                  {log::field("package_id", fresh->package_id), log::field("error", reclaimed.error())});
      }
      fail(index, published.error().display());
      continue;
    }
    // The slot is recorded only after its package was handed over, so the list never names one
    // that was just reclaimed.
    NostrPublicationSlot slot{.slot_id = std::move(slot_id), .package_id = fresh->package_id};
    if (index == count) {
      slots.push_back(std::move(slot));
    } else {
      slots[index] = std::move(slot);
    }
    changed = true;
  }

  // The first failure warns at once. If passes keep failing every 60 s, those at 60 to 240 s stay
  // quiet and the one at 300 s warns again.
  if (failed > 0 && (!directory_->exhaustion_warned_at ||
                     now.nanos_since(*directory_->exhaustion_warned_at) >= kExhaustionWarningIntervalNanos)) {
    directory_->exhaustion_warned_at = now;
    sealed::emit_security_warning(security_warning_sink(), local_user_id_,
                                  protocol::SecurityWarningCode::NostrKeyPackageSlotExhausted,
                                  "could not refill " + std::to_string(failed) +
                                      " Nostr key-package publication slot(s); cold contact over Nostr is degraded "
                                      "until it succeeds");
  }
  // Backoff entries whose slot id is not in the list would never be consulted again, so they are
  // dropped to keep the map from growing.
  std::erase_if(directory_->publication_backoff, [&](const auto& entry) {
    return std::ranges::none_of(slots, [&](const NostrPublicationSlot& slot) { return slot.slot_id == entry.first; });
  });
  // Publishing a live package again alters neither its slot id nor its package id, so only a new
  // or refilled slot needs a write.
  if (changed && has_protocol_state_storage()) {
    if (auto stored = store_protocol_state(kSlotsCategory, "current", as_bytes(write_publication_slots(slots))); !stored) {
      log::warn(kProtocolLogTarget, "Failed to persist Nostr publication slots",
                {log::field("error", stored.error().display())});
    }
  }
}

}  // namespace velkor::engine
