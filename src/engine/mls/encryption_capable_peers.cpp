// Peers that proved they run encryption (a verified control signature) and
// peers held to the freshness-bound signature: in memory for the gates,
// and one record per peer in the secure storage so a restart keeps both.
#include <string>
#include <utility>
#include <vector>

#include "core/path_component.h"

#include "engine/inbound/inbound_state.h"
#include "engine/mls/mls_state.h"
#include "engine/storage/engine_storage.h"
#include "engine/velkor.h"
#include "mls/storage/mls_namespaces.h"
#include "platform/json/reader.h"
#include "platform/json/record_reader.h"
#include "platform/json/writer.h"
#include "platform/log/log.h"
#include "protocol/log_targets.h"

namespace velkor::engine {

namespace log = platform::log;
namespace json = platform::json;

namespace {

// The stored value for one peer, whose id is the storage key and not a field. Writers fill in all
// three fields each time, because a write replaces the whole record.
struct EncryptionCapableEntry {
  // Wall-clock time of the write that produced the record. The restore below does not use it.
  std::int64_t last_seen_ms = 0;
  bool ctrl_freshness_proved = false;
  std::int64_t last_reset_ms = 0;  // 0: no session reset acted on
};

// Bit n of the mask stands for name n, so 0b001 requires last_seen_ms alone. A record holding just
// that field reads back with no freshness proof and no reset. The order of the names must match
// the indexes used in read_encryption_capable_entry.
constexpr json::RecordShape<3> kEncryptionCapableEntryShape{
    .type_name = "struct EncryptionCapableEntry",
    .names = {"last_seen_ms", "ctrl_freshness_proved", "last_reset_ms"},
    .required_mask = 0b001,
    .min_elements = 1};

std::string encryption_capable_entry_json(const EncryptionCapableEntry& entry) {
  json::Writer out;
  out.begin_object();
  out.key("last_seen_ms").i64(entry.last_seen_ms);
  out.key("ctrl_freshness_proved").boolean(entry.ctrl_freshness_proved);
  out.key("last_reset_ms").i64(entry.last_reset_ms);
  out.end_object();
  return out.take();
}

// Fails on bad JSON, on a missing last_seen_ms and on a member of the wrong type; the caller then
// skips the record.
std::expected<EncryptionCapableEntry, json::JsonError> read_encryption_capable_entry(ByteView bytes) {
  auto value = json::parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!value) return std::unexpected(std::move(value.error()));
  EncryptionCapableEntry entry;
  auto read =
      json::read_record(*value, kEncryptionCapableEntryShape,
                        [&entry](std::size_t index, const json::Value& member) -> std::expected<void, json::JsonError> {
                          if (index == 0) return json::assign(entry.last_seen_ms, json::read_i64(member));
                          if (index == 1) return json::assign(entry.ctrl_freshness_proved, json::read_bool(member));
                          return json::assign(entry.last_reset_ms, json::read_i64(member));
                        });
  if (!read) return std::unexpected(std::move(read.error()));
  return entry;
}

}  // namespace

// Returns whether the peer is in the in-memory set after the call, not whether it was added just
// now. An empty id and our own id are turned away. Known peers are looked up before the cap is
// tested, so they still get true when the set is full.
bool Velkor::mark_encryption_capable(std::string_view peer_id) {
  if (peer_id.empty() || peer_id == local_user_id_) return false;
  if (inbound_->encryption_capable.contains(peer_id)) return true;
  if (inbound_->encryption_capable.size() >= kEncryptionCapablePeersCap) {
    log::debug(kProtocolLogTarget, "Encryption-capability set at capacity; peer falls back to the session-state check",
               {log::field("peer_id", peer_id), log::field("cap", kEncryptionCapablePeersCap)});
    return false;
  }
  inbound_->encryption_capable.insert(peer_id);
  log::debug(kProtocolLogTarget, "Peer marked encryption-capable", {log::field("peer_id", peer_id)});
  // The size equals the cap right after the insert that fills the set, so this warning marks that
  // moment; later peers get the debug line above instead.
  if (inbound_->encryption_capable.size() == kEncryptionCapablePeersCap) {
    log::warn(kProtocolLogTarget,
              "Encryption-capability set reached capacity; further peers fall back to the session-state check. "
              "Expected only under a forged-sender flood.",
              {log::field("cap", kEncryptionCapablePeersCap)});
  }
  return true;
}

// Marks the peer in memory, then writes its record unless capable_persisted shows that one is
// already stored. Repeated calls for a known peer therefore cost no storage write. Without secure
// storage only the memory mark is made.
void Velkor::record_encryption_capable_peer(std::string_view peer_id) {
  if (!mark_encryption_capable(peer_id)) return;
  if (mls_->capable_persisted.contains(peer_id) || !storage_->secure) return;
  const auto reset = mls_->last_reset_ms.find(peer_id);
  const std::string entry =
      encryption_capable_entry_json({.last_seen_ms = clock_->now_unix_millis(),
                                     .ctrl_freshness_proved = inbound_->control_freshness.contains(peer_id),
                                     .last_reset_ms = reset == mls_->last_reset_ms.end() ? 0 : reset->second});
  if (auto stored = storage_->secure->store(mls::kNsEncryptionCapablePeers, peer_id, as_bytes(entry)); !stored) {
    log::warn(kProtocolLogTarget, "Failed to persist encryption-capability record",
              {log::field("peer_id", peer_id), log::field("error", stored.error().display())});
    return;
  }
  // Noted only after a successful store, so after a failure the next call for this peer tries
  // again.
  mls_->capable_persisted.emplace(peer_id);
}

bool Velkor::is_encryption_capable(std::string_view peer_id) const {
  return inbound_->encryption_capable.contains(peer_id);
}

bool Velkor::holds_control_freshness(std::string_view peer_id) const {
  return inbound_->control_freshness.contains(peer_id);
}

// The peer must already be marked encryption-capable, otherwise nothing happens. The mark is set
// in memory first and the record is written only when insert returns true, so repeated proofs do
// not rewrite it. It stays in memory even if the store fails.
void Velkor::persist_control_freshness(std::string_view peer_id) {
  if (!inbound_->encryption_capable.contains(peer_id)) return;
  if (!inbound_->control_freshness.insert(peer_id) || !storage_->secure) return;
  const auto reset = mls_->last_reset_ms.find(peer_id);
  const std::string entry =
      encryption_capable_entry_json({.last_seen_ms = clock_->now_unix_millis(),
                                     .ctrl_freshness_proved = true,
                                     .last_reset_ms = reset == mls_->last_reset_ms.end() ? 0 : reset->second});
  if (auto stored = storage_->secure->store(mls::kNsEncryptionCapablePeers, peer_id, as_bytes(entry)); !stored) {
    log::warn(kProtocolLogTarget, "Failed to persist control-freshness ratchet",
              {log::field("peer_id", peer_id), log::field("error", stored.error().display())});
  }
}

// Takes the reset time from the argument and leaves the last_reset_ms map alone. The other writers
// in this code take that time from the map, so the caller must keep the map in step or a later
// write would put back the older value.
void Velkor::persist_spent_reset_mark(std::string_view peer_id, std::int64_t reset_ms) {
  if (!storage_->secure) return;
  const std::string entry =
      encryption_capable_entry_json({.last_seen_ms = clock_->now_unix_millis(),
                                     .ctrl_freshness_proved = inbound_->control_freshness.contains(peer_id),
                                     .last_reset_ms = reset_ms});
  if (auto stored = storage_->secure->store(mls::kNsEncryptionCapablePeers, peer_id, as_bytes(entry)); !stored) {
    log::warn(kSecurityLogTarget, "Failed to persist the spent-reset mark",
              {log::field("peer_id", peer_id), log::field("error", stored.error().display())});
  }
}

// Rebuilds the in-memory sets from the stored records, in two passes: the first loads and decodes,
// the second applies. A record that is invalid, unreadable or corrupted is skipped with a warning
// and left in storage, so one bad entry does not stop the others.
void Velkor::restore_encryption_capable_peers() {
  if (!storage_->secure) return;
  auto peers = storage_->secure->list_keys(mls::kNsEncryptionCapablePeers);
  if (!peers) {
    log::warn(kSecurityLogTarget, "Failed to list encryption-capability records, starting empty",
              {log::field("error", peers.error().display())});
    return;
  }
  std::vector<std::pair<std::string, EncryptionCapableEntry>> decoded;
  // At most kRestoreListingCap keys are loaded, which bounds the work at startup however long the
  // listing is.
  const std::size_t walk = std::min(peers->size(), kRestoreListingCap);
  for (std::size_t i = 0; i < walk; ++i) {
    const std::string& peer = (*peers)[i];
    if (!core::validate_identifier(peer, "User ID")) {
      log::warn(kSecurityLogTarget, "Skipping capability record with invalid peer ID", {log::field("peer_id", peer)});
      continue;
    }
    auto bytes = storage_->secure->load(mls::kNsEncryptionCapablePeers, peer);
    if (!bytes) {
      log::warn(kSecurityLogTarget, "Failed to load capability record",
                {log::field("peer_id", peer), log::field("error", bytes.error().display())});
      continue;
    }
    // The load succeeded but found no value under the listed key; there is nothing to restore.
    if (!*bytes) continue;
    auto entry = read_encryption_capable_entry(**bytes);
    if (!entry) {
      log::warn(kSecurityLogTarget, "Skipping corrupted capability record",
                {log::field("peer_id", peer), log::field("error", entry.error().display())});
      continue;
    }
    decoded.emplace_back(peer, *entry);
  }
  for (const auto& [peer, entry] : decoded) {
    // Noted before the mark, because a record exists in storage whether or not the peer fits into
    // the set; record_encryption_capable_peer then does not write it anew.
    mls_->capable_persisted.insert(peer);
    // Freshness and the reset time are restored only for a peer that was accepted, which keeps the
    // rule that a peer with control freshness is also encryption-capable.
    if (!mark_encryption_capable(peer)) continue;
    if (entry.ctrl_freshness_proved) inbound_->control_freshness.insert(peer);
    // Zero stands for no reset, and the writers turn a missing map entry back into 0, so it is not
    // put into the map.
    if (entry.last_reset_ms != 0) mls_->last_reset_ms.insert_or_assign(peer, entry.last_reset_ms);
  }
  if (peers->size() > kRestoreListingCap) {
    log::warn(kSecurityLogTarget,
              "Capability store listed more peers than any legitimate run can produce; ignoring the tail rather than "
              "pruning it, since a dropped record re-opens the plaintext gate",
              {log::field("listed", std::uint64_t{peers->size()}), log::field("cap", std::uint64_t{kRestoreListingCap})});
  }
  if (!decoded.empty()) {
    log::info(kSecurityLogTarget, "Restored encryption-capability records from storage",
              {log::field("count", std::uint64_t{decoded.size()})});
  }
}

}  // namespace velkor::engine
