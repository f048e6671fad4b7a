// What peers advertise with their key packages: the per-version peer sets
// the send, group and sync paths consult, and the "peer_capabilities"
// record that carries them over a restart.
#include <algorithm>
#include <cctype>

#include "data_sync/data_sync.h"
#include "engine/mls/key_package_payload.h"
#include "engine/mls/mls_state.h"
#include "engine/mls/peer_capability_record.h"
#include "engine/velkor.h"
#include "platform/log/log.h"
#include "protocol/log_targets.h"
#include "transport/transport_manager.h"

namespace velkor::engine {

namespace log = platform::log;

namespace {

// A peer that seals in JSON while its answer to our push is on its way
// gets the push once in this long.
constexpr std::uint64_t kAdvertRepushNanos = 10'000'000'000;

bool lists(const Bytes& versions, std::uint8_t version) {
  return std::find(versions.begin(), versions.end(), version) != versions.end();
}

// Adds the peer; a set already holding kCapabilitySetCap peers is emptied
// first.
void add_capable_peer(PeerSet& set, std::string_view peer) {
  if (set.contains(peer)) return;
  if (set.size() >= kCapabilitySetCap) set.clear();
  set.emplace(peer);
}

void set_capable_peer(PeerSet& set, std::string_view peer, bool capable) {
  if (capable) {
    add_capable_peer(set, peer);
  } else if (const auto found = set.find(peer); found != set.end()) {
    set.erase(found);
  }
}

void remove_peer(PeerSet& set, std::string_view peer) { set_capable_peer(set, peer, false); }

// 64 hexadecimal digits, in lower case; none otherwise.
std::optional<std::string> storable_nostr_key(const std::optional<std::string>& key) {
  if (!key || key->size() != 64) return std::nullopt;
  std::string lower;
  lower.reserve(64);
  for (const char c : *key) {
    if (std::isxdigit(static_cast<unsigned char>(c)) == 0) return std::nullopt;
    lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return lower;
}

}  // namespace

void Velkor::apply_capability_advert(std::string_view sender, const KeyPackagePayload& payload,
                                     bool signature_verified) {
  PeerCapabilitySets& sets = mls_->capabilities;
  if (config_.wire_v1_enabled) transports_->set_wire_v1_peer(std::string(sender), lists(payload.wire_versions, 1));
  set_capable_peer(sets.envelope_v1_peers, sender,
                   config_.encryption.sealed_envelope_enabled && lists(payload.env_versions, 1));
  set_capable_peer(sets.rich_peers, sender, config_.encryption.rich_payload_enabled && lists(payload.rich_versions, 1));
  set_capable_peer(sets.ctrl_v2_peers, sender, lists(payload.ctrl_versions, 2));

  const auto data_capable = [&](std::uint8_t version) {
    return config_.data_layer_enabled && lists(payload.data_versions, version);
  };
  if (data_capable(1)) {
    if (!sets.data_peers[0].contains(sender) && sets.data_peers[0].size() >= kCapabilitySetCap) {
      // The document-sync peer state of every peer starts over.
      for (std::size_t i = 0; i < 6; ++i) sets.data_peers[i].clear();
      sets.attested_data_v2_peers.clear();
      sets.attested_data_v6_peers.clear();
      data_sync_->forget_peer_tables();
    }
    sets.data_peers[0].emplace(sender);
  } else {
    // Without version 1 the peer takes part in no document sync.
    data_sync_->drop_peer(sender);
  }
  for (std::uint8_t version = 2; version <= 6; ++version) {
    set_capable_peer(sets.data_peers[version - 1], sender, data_capable(version));
  }
  remove_peer(sets.attested_data_v6_peers, sender);
  set_capable_peer(sets.data_peers[6], sender, data_capable(7));
  remove_peer(sets.attested_data_v2_peers, sender);
  remove_peer(sets.attested_rich_peers, sender);

  std::optional<std::string> nostr_key = payload.nostr_pubkey;
  if (!signature_verified) {
    if (payload.nostr_pubkey) {
      log::debug(kDispatchLogTarget, "Ignoring nostr_pubkey from an unsigned key package",
                 {log::field("sender", sender)});
    }
    nostr_key.reset();
    PeerCapabilityLookup stored = load_peer_capabilities(sender);
    if (auto* found = std::get_if<PeerCapabilityLookup::Found>(&stored.result)) nostr_key = found->record.nostr_pubkey;
  }
  transports_->set_nostr_peer_key(sender, nostr_key);

  PeerCapabilityRecord record{.env_versions = capability_list_head(payload.env_versions),
                              .rich_versions = capability_list_head(payload.rich_versions),
                              .data_versions = capability_list_head(payload.data_versions),
                              .attested_rich_versions = {},
                              .attested_data_versions = {},
                              .ctrl_versions = capability_list_head(payload.ctrl_versions),
                              .nostr_pubkey = storable_nostr_key(nostr_key),
                              .wire_versions = capability_list_head(payload.wire_versions)};
  if (record.is_empty()) {
    if (has_protocol_state_storage()) (void)protocol_state_storage().delete_record(kPeerCapabilitiesCategory, sender);
    return;
  }
  persist_peer_capabilities(sender, record);
}

// The side that joined from our Welcome need not have our key package:
// the session formed from its own, and our push of ours may have been lost
// over a lossy air (or never reached it whole). It then sends the longer
// forms for the whole session, as nothing else carries our advert. The
// push goes out again as the same frame, so that what each delivers adds
// up at the peer's link.
void Velkor::note_envelope_form(std::string_view sender, bool json_envelope) {
  if (!json_envelope || !config_.encryption.sealed_envelope_enabled) return;
  if (!mls_->capabilities.envelope_v1_peers.contains(sender)) return;
  const auto push = mls_->key_package_pushes.find(sender);
  if (push != mls_->key_package_pushes.end() &&
      clock_->now_monotonic().nanos_since(push->second.pushed_at) < kAdvertRepushNanos) {
    return;
  }
  log::debug(kDispatchLogTarget, "The peer seals in the JSON envelope form without our advert; pushing our key package again",
             {log::field("peer_id", sender)});
  push_key_package_again(sender);
}

PeerCapabilityLookup Velkor::load_peer_capabilities(std::string_view peer_id) {
  if (!has_protocol_state_storage()) return {PeerCapabilityLookup::Absent{}};
  auto read = read_protocol_state_record(kPeerCapabilitiesCategory, peer_id, nullptr);
  if (!read) return {PeerCapabilityLookup::Unreadable{}};
  if (std::holds_alternative<protocol::ProtocolStateRead::KeyUnavailable>(read->outcome)) {
    return {PeerCapabilityLookup::Unreadable{}};
  }
  if (!read->present()) return {PeerCapabilityLookup::Absent{}};
  const Bytes& value = *read->value();
  auto record =
      read_peer_capability_record(std::string_view(reinterpret_cast<const char*>(value.data()), value.size()));
  if (!record) return {PeerCapabilityLookup::Absent{}};
  return {PeerCapabilityLookup::Found{std::move(*record)}};
}

void Velkor::persist_peer_capabilities(std::string_view peer_id, const PeerCapabilityRecord& record) {
  if (!has_protocol_state_storage()) return;
  const std::string text = write_peer_capability_record(record);
  const ByteView value = as_bytes(text);
  if (auto stored = store_protocol_state(kPeerCapabilitiesCategory, peer_id, value); !stored) {
    log::warn(kStorageLogTarget, "Failed to persist peer capabilities",
              {log::field("peer_id", peer_id), log::field("error", stored.error().display())});
  }
}

}  // namespace velkor::engine

namespace velkor::engine {

void Velkor::record_attested_capability(std::string_view peer_id, const Bytes& versions, bool data) {
  PeerCapabilitySets& sets = mls_->capabilities;
  const std::uint8_t needed = data ? 2 : 1;
  if (peer_id == local_user_id_ || !lists(versions, needed)) return;
  if ((data ? sets.data_peers[1] : sets.rich_peers).contains(peer_id)) return;
  if (data && config_.data_layer_enabled) {
    add_capable_peer(sets.attested_data_v2_peers, peer_id);
    if (lists(versions, 6)) add_capable_peer(sets.attested_data_v6_peers, peer_id);
  } else if (!data && config_.encryption.rich_payload_enabled) {
    add_capable_peer(sets.attested_rich_peers, peer_id);
  }
  PeerCapabilityLookup stored = load_peer_capabilities(peer_id);
  if (std::holds_alternative<PeerCapabilityLookup::Unreadable>(stored.result)) {
    log::warn(kStorageLogTarget, "Peer capability record unreadable this session; not persisting the attested capability",
              {log::field("peer_id", peer_id)});
    return;
  }
  PeerCapabilityRecord record;
  if (auto* found = std::get_if<PeerCapabilityLookup::Found>(&stored.result)) record = std::move(found->record);
  (data ? record.attested_data_versions : record.attested_rich_versions) = capability_list_head(versions);
  persist_peer_capabilities(peer_id, record);
}

void Velkor::record_attested_data_capability(std::string_view peer_id, const Bytes& versions) {
  record_attested_capability(peer_id, versions, true);
}

void Velkor::record_attested_rich_capability(std::string_view peer_id, const Bytes& versions) {
  record_attested_capability(peer_id, versions, false);
}

}  // namespace velkor::engine
