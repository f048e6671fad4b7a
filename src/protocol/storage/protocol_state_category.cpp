/*
 * Maps each category between its enum value, its storage name and its sealed-or-plain decision.
 * The enum value is the shared index: it picks the entry in the name table and the bit in the
 * mask, so the enum, kNames and kSealedMask have to change together.
 */
#include "protocol/storage/protocol_state_category.h"

#include <array>

namespace velkor::protocol {

namespace {

// Entry n is the name of enum value n. A list that is too short would still compile and leave
// empty names at the end.
constexpr std::array<std::string_view, kProtocolStateCategoryCount> kNames = {
    "pending_messages",        "pending_message_entries", "pending_decrypt_entries", "custody_entries",
    "outbox",                  "media_descriptors",       "peer_key_packages",       "peer_capabilities",
    "session_states",          "welcome_lifecycles",      "blocked_users",           "both_create_awaiting_decrypt",
    "lamport_clock",           "dedup_seen_ids",          "nostr_watermark",         "nostr_key_package_slots",
    "nostr_discovery_claim",   "protocol_state_adoption", "data_docs",               "data_delta_log",
    "data_spaces",             "data_sync",               "data_doc_meta",           "inbound_chunks",
};

// Bit n set: category n is sealed.
constexpr std::uint32_t kSealedMask = 0xFDA07F;

}  // namespace

std::string_view category_name(ProtocolStateCategory category) {
  // No range check: a value cast from a number of 24 or more would read past the table.
  return kNames[static_cast<std::size_t>(category)];
}

std::optional<ProtocolStateCategory> category_from_name(std::string_view name) {
  for (std::size_t index = 0; index < kNames.size(); ++index) {
    if (kNames[index] == name) return static_cast<ProtocolStateCategory>(index);
  }
  return std::nullopt;
}

bool is_sealed(ProtocolStateCategory category) {
  // Value 6 (PeerKeyPackages) shifts the mask to a set bit and is sealed; value 8 (SessionStates)
  // lands on a clear one and is plain.
  return ((kSealedMask >> static_cast<unsigned>(category)) & 1U) != 0;
}

bool is_sealed_category_name(std::string_view name) {
  const auto category = category_from_name(name);
  return category && is_sealed(*category);
}

}  // namespace velkor::protocol
