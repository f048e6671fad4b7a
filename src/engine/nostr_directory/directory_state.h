// The engine's Nostr directory state: the username look-ups waiting at the
// Nostr link, the resolutions the host is running, the key-package
// publication slots' bookkeeping and the username claim's. Memory only
// (the slots and the claim themselves are kept with the engine's storage
// state); guarded by the engine's protocol lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "engine/nostr_directory/publication_backoff.h"
#include "mls/discovery_record.h"
#include "platform/time/clock.h"

namespace velkor::engine {

inline constexpr std::size_t kMaxOpenResolutions = 32;
inline constexpr std::size_t kMaxClaimsPerResolution = 32;
// A waiting look-up or an open resolution is answered once it is older.
inline constexpr std::uint64_t kUsernameLookupTimeoutNanos = 30'000'000'000;

// One username query the host is running.
struct UsernameResolution {
  std::string username;
  platform::time::Instant started_at;
  std::map<std::string, mls::DiscoveryRecordV1, std::less<>> claims;  // by author key text
  std::set<std::string, std::less<>> retracted_authors;
  std::uint32_t rejected = 0;
  std::uint32_t truncated = 0;
};

struct DirectoryState {
  // The user id the host configured, kept when initialisation replaces the
  // local user id by the address: the username the directory claims.
  std::string configured_user_id;

  // Normalised username -> when resolve_username queued it.
  std::map<std::string, platform::time::Instant, std::less<>> requested_lookups;
  // Query id -> resolution.
  std::map<std::string, UsernameResolution, std::less<>> resolutions;

  // Key-package publication: slots handed to the link since this launch
  // and not reported failed, their backoff by slot id, the last pass and
  // the last slot-exhaustion warning.
  std::set<std::string, std::less<>> published_slots;
  std::map<std::string, PublicationBackoff, std::less<>> publication_backoff;
  std::optional<platform::time::Instant> last_publication_pass;
  std::optional<platform::time::Instant> exhaustion_warned_at;

  // Username claim: the last pass and the backoff by discovery tag.
  std::optional<platform::time::Instant> last_claim_pass;
  std::map<std::string, PublicationBackoff, std::less<>> claim_backoff;
};

}  // namespace velkor::engine
