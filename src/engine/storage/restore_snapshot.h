// What an initialisation may have to put back: a copy of every structure
// the start-up restores fill, taken before anything changes, with the
// identity fields, both storage slots and the record key as they were.
// Owned by the initialisation under the engine's protocol lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "delivery/outbox.h"
#include "engine/inbound/inbound_state.h"
#include "engine/mls/mls_state.h"
#include "engine/pending_session/pending_session_queue.h"
#include "engine/sessions/session_layer_state.h"
#include "mls/storage/mls_storage_backend.h"
#include "platform/crypto/secret_bytes.h"
#include "platform/time/clock.h"
#include "protocol/decryption_queue/decryption_queue.h"
#include "protocol/media/media_transfer_descriptor.h"
#include "protocol/storage/protocol_state_storage.h"
#include "reliability/custody/custody_store.h"
#include "reliability/deduplicator.h"

namespace velkor::engine {

struct RestoreSnapshot {
  PendingSessionQueue pending_session;
  protocol::DecryptionQueue decryption_queue;
  reliability::custody::CustodyStore custody;
  reliability::Deduplicator deduplicator;
  delivery::Outbox outbox;
  std::map<std::string, protocol::MediaTransferDescriptor, std::less<>> media_descriptors;
  std::uint64_t lamport_clock = 0;
  std::uint64_t last_persisted_lamport = 0;
  platform::time::Instant dedup_persisted_at;
  sealed::BoundedPeerSet encryption_capable;
  sealed::BoundedPeerSet control_freshness;
  PeerSet capable_persisted;
  std::map<std::string, std::int64_t, std::less<>> last_reset_ms;
  std::map<std::string, ReceivedKeyPackage, std::less<>> peer_key_packages;
  PeerCapabilitySets capabilities;
  std::set<std::string, std::less<>> blocked_users;
  std::set<std::string, std::less<>> confirmed_sessions;
  std::set<std::string, std::less<>> both_create_awaiting_decrypt;
  std::map<std::string, protocol::WelcomeLifecycleRecord, std::less<>> welcome_lifecycles;
  std::string local_user_id;
  std::string configured_user_id;
  bool address_known = false;
  mls::SharedMlsStorage secure;
  protocol::SharedProtocolStateStorage state;
  std::optional<platform::crypto::SecretBytes> record_key;
};

}  // namespace velkor::engine
