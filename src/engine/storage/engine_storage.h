// What the engine keeps for protocol-state persistence: the attached
// storages, the record key, and the marks that decide when the Lamport
// clock, the Nostr watermark and the seen ids are written again. Guarded by
// the engine's protocol lock like the rest of Velkor.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mls/storage/mls_storage_backend.h"
#include "platform/crypto/secret_bytes.h"
#include "platform/time/clock.h"
#include "protocol/storage/delete_budget.h"
#include "protocol/storage/protocol_state_storage.h"
#include "protocol/storage/record_key.h"

namespace velkor::engine {

// The Lamport clock is written again once it has moved this far.
inline constexpr std::uint64_t kLamportPersistStep = 64;
// The seen ids are written again once more than this many were recorded…
inline constexpr std::uint32_t kDedupPersistCount = 31;
// …or this long after the last write, when any were recorded.
inline constexpr std::uint64_t kDedupPersistIntervalMs = 5000;

// A restore visits at most this many listed keys of one category per launch.
inline constexpr std::size_t kRestoreListingCap = 16384;

// The four delete pools of one initialisation, fresh each launch: A for the
// pending messages, B for the pending decryptions, custody and seen ids, C
// shared in order by the session, key-package, capability, Welcome and
// media restores, D for the outbox.
struct LaunchBudgets {
  protocol::LaunchDeleteBudget a;
  protocol::LaunchDeleteBudget b;
  protocol::LaunchDeleteBudget c;
  protocol::LaunchDeleteBudget d;
};

// One of the key-package slots this device publishes on the Nostr relays.
struct NostrPublicationSlot {
  std::string slot_id;
  std::string package_id;
  friend bool operator==(const NostrPublicationSlot&, const NostrPublicationSlot&) = default;
};

// The username this device claims in the Nostr directory, the claims it
// still owes a retraction, and whether the claim went out in this run.
struct DiscoveryClaim {
  std::optional<std::string> claim;
  std::vector<std::string> retracting;
  bool published = false;
  friend bool operator==(const DiscoveryClaim&, const DiscoveryClaim&) = default;
};

struct EngineStorage {
  mls::SharedMlsStorage secure;
  protocol::SharedProtocolStateStorage state;
  protocol::RecordKeySlot record_key;
  std::uint64_t last_persisted_lamport = 0;
  std::optional<std::int64_t> last_persisted_watermark;
  platform::time::Instant dedup_persisted_at;
  // Set once the telemetry scrub secret is known to be in the secure storage.
  bool scrub_secret_persistent = false;
  // Set once a stored Nostr signing secret is installed on the Nostr link.
  bool nostr_secret_installed = false;
  // A signing secret in use that could not be stored: reused by the next
  // attempt so the Nostr identity holds for the launch.
  std::optional<platform::crypto::SecretBytes> held_nostr_secret;
  std::vector<NostrPublicationSlot> publication_slots;  // at most 5
  DiscoveryClaim discovery_claim;
};

}  // namespace velkor::engine
