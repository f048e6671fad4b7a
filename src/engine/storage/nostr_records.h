// The JSON forms of the two Nostr directory records the engine keeps: the
// publication slots ("nostr_key_package_slots") and the discovery claim
// ("nostr_discovery_claim"), and the reader of a stored username that is
// accepted only in its normal form. Pure functions.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/storage/engine_storage.h"
#include "platform/json/json_error.h"
#include "platform/json/value.h"

namespace velkor::engine {

// At most this many publication slots are kept.
inline constexpr std::size_t kMaxPublicationSlots = 5;

// The protocol-state categories the two records are stored under.
inline constexpr std::string_view kSlotsCategory = "nostr_key_package_slots";
inline constexpr std::string_view kClaimCategory = "nostr_discovery_claim";

// An array of slots, each {"slot_id", "package_id"} or that pair as an array.
std::expected<std::vector<NostrPublicationSlot>, platform::json::JsonError> read_publication_slots(
    std::string_view text);

// [{"slot_id":…,"package_id":…}, …] in list order; [] when empty.
std::string write_publication_slots(const std::vector<NostrPublicationSlot>& slots);

// {"claim": username or null, "retracting": [usernames]}.
std::string persisted_discovery_claim_json(const DiscoveryClaim& claim);

struct PersistedDiscoveryClaim {
  std::optional<std::string> claim;
  std::vector<std::string> retracting;
};

// {"claim": username or null, "retracting": [usernames]}; a missing key is
// no claim or no retractions, a repeated key an error.
std::expected<PersistedDiscoveryClaim, platform::json::JsonError> read_discovery_claim(std::string_view text);

// JSON null is none; anything else must be a username in normal form.
std::expected<std::optional<std::string>, platform::json::JsonError> deserialize_optional_normalized_username(
    const platform::json::Value& value);

}  // namespace velkor::engine
