// What the engine keeps once MLS is part of it: the manager slot, the key
// packages pushed to and received from peers, the peers' advertised
// capabilities and the bookkeeping of the encryption-capable records.
// Guarded by the engine's protocol lock; only the manager has a lock of its
// own, taken under the protocol lock.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "engine/mls/mls_handle.h"
#include "mls/control/ack_key_cache.h"
#include "platform/base/bytes.h"
#include "platform/time/clock.h"

namespace velkor::engine {

using PeerSet = std::set<std::string, std::less<>>;

inline constexpr std::size_t kPeerKeyPackagesCap = 1000;
inline constexpr std::size_t kKeyPackagePushesCap = 1000;
inline constexpr std::size_t kCapabilitySetCap = 1000;
// The longest a peer's key package is used, and the lifetime of one that
// names none.
inline constexpr std::uint64_t kMaxKeyPackageLifetimeMs = 2'592'000'000;
inline constexpr std::string_view kPeerKeyPackagesCategory = "peer_key_packages";
inline constexpr std::string_view kPeerCapabilitiesCategory = "peer_capabilities";

// A peer's key package as this device keeps it until a session uses it.
struct ReceivedKeyPackage {
  Bytes key_package_data;
  std::uint64_t local_expires_at_ms = 0;
  friend bool operator==(const ReceivedKeyPackage&, const ReceivedKeyPackage&) = default;
};

// A signed key-package message as it went out to one peer, kept so that a
// push of the same package and advert sends it again unchanged
// (engine/mls/key_package_frame.h).
struct KeyPackageFrame;

// The last successful push of the local key package to a peer, the frame
// that carried it, and when a frame from the peer last came: one that came
// after the push shows a peer in reach that has not answered yet, unless
// the peer acknowledged that frame (it heard the push and does not answer).
// A neighbour whose state showed an answer under way (a session, or its
// key package) when its push fell due is judged again only once the wait
// has passed anew since then.
struct KeyPackagePush {
  platform::time::Instant pushed_at;
  std::uint32_t repush_count = 0;
  std::optional<platform::time::Instant> heard_at = std::nullopt;
  std::shared_ptr<const KeyPackageFrame> frame = nullptr;
  bool frame_acknowledged = false;
  std::optional<platform::time::Instant> judged_at = std::nullopt;
};

// Peers by the versions they can take; each set holds at most
// kCapabilitySetCap peers.
struct PeerCapabilitySets {
  PeerSet envelope_v1_peers;
  PeerSet rich_peers;
  PeerSet ctrl_v2_peers;
  std::array<PeerSet, 7> data_peers;  // data_v1_peers … data_v7_peers
  PeerSet attested_rich_peers;
  PeerSet attested_data_v2_peers;
  PeerSet attested_data_v6_peers;
  // Peer -> Nostr key from the restored records, kept with the restored
  // state (so a rolled-back initialisation drops them) until the Nostr
  // link, built after the restore, takes them.
  std::map<std::string, std::string, std::less<>> restored_nostr_keys;
};

struct MlsState {
  MlsManagerHandle manager;  // empty until initialised
  // Read by the relay and gateway address-binding checks.
  bool address_known = false;
  // While false, the next neighbour discovery first lists the groups.
  bool groups_listed = false;
  // Peers whose encryption-capable record was written in this run.
  PeerSet capable_persisted;
  // Peer -> signed time of the last session reset acted on.
  std::map<std::string, std::int64_t, std::less<>> last_reset_ms;
  std::map<std::string, ReceivedKeyPackage, std::less<>> peer_key_packages;
  std::map<std::string, KeyPackagePush, std::less<>> key_package_pushes;
  std::optional<platform::time::Instant> pool_warning_at;
  PeerCapabilitySets capabilities;
  // The acknowledgement keys agreed with peers.
  mls::control::AckKeyCache ack_keys;
  // When the gateway's binding-mismatch and refusal warnings last fired.
  std::optional<platform::time::Instant> gateway_binding_warned_at;
  std::optional<platform::time::Instant> gateway_refusal_warned_at;
};

}  // namespace velkor::engine
