// The closed table of protocol-state record categories: each has a fixed
// index, a name that crosses the storage interface, and a fixed decision
// whether its records are sealed. Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace velkor::protocol {

enum class ProtocolStateCategory : std::uint8_t {
  PendingMessages = 0,
  PendingMessageEntries = 1,
  PendingDecryptEntries = 2,
  CustodyEntries = 3,
  Outbox = 4,
  MediaDescriptors = 5,
  PeerKeyPackages = 6,
  PeerCapabilities = 7,
  SessionStates = 8,
  WelcomeLifecycles = 9,
  BlockedUsers = 10,
  BothCreateAwaitingDecrypt = 11,
  LamportClock = 12,
  DedupSeenIds = 13,
  NostrWatermark = 14,
  NostrKeyPackageSlots = 15,
  NostrDiscoveryClaim = 16,
  ProtocolStateAdoption = 17,
  DataDocs = 18,
  DataDeltaLog = 19,
  DataSpaces = 20,
  DataSync = 21,
  DataDocMeta = 22,
  InboundChunks = 23,
};

inline constexpr std::size_t kProtocolStateCategoryCount = 24;

// "pending_messages", "outbox", ...
std::string_view category_name(ProtocolStateCategory category);
// Exact byte match of the whole name; anything else has no category.
std::optional<ProtocolStateCategory> category_from_name(std::string_view name);
// Whether records of the category are sealed before they leave the engine.
bool is_sealed(ProtocolStateCategory category);
// A name outside the table is plain.
bool is_sealed_category_name(std::string_view name);

}  // namespace velkor::protocol
