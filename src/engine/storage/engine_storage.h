// What the engine keeps for protocol-state persistence: the attached
// storages, the record key, and the marks that decide when the Lamport
// clock, the Nostr watermark and the seen ids are written again. Guarded by
// the engine's protocol lock like the rest of Velkor.
#pragma once

#include <cstdint>
#include <optional>

#include "mls/storage/mls_storage_backend.h"
#include "platform/time/clock.h"
#include "protocol/storage/protocol_state_storage.h"
#include "protocol/storage/record_key.h"

namespace velkor::engine {

// The Lamport clock is written again once it has moved this far.
inline constexpr std::uint64_t kLamportPersistStep = 64;
// The seen ids are written again once more than this many were recorded…
inline constexpr std::uint32_t kDedupPersistCount = 31;
// …or this long after the last write, when any were recorded.
inline constexpr std::uint64_t kDedupPersistIntervalMs = 5000;

struct EngineStorage {
  mls::SharedMlsStorage secure;
  protocol::SharedProtocolStateStorage state;
  protocol::RecordKeySlot record_key;
  std::uint64_t last_persisted_lamport = 0;
  std::optional<std::int64_t> last_persisted_watermark;
  platform::time::Instant dedup_persisted_at;
};

}  // namespace velkor::engine
