// Velkor: the core protocol object. It owns the configuration, the links'
// manager, the reliability structures, file transfers and mesh services,
// runs the Stopped/Running/Paused states and the host-driven process tick,
// and raises protocol events through its shared state. Not internally
// locked: the host-API object serialises every call under its protocol
// lock; only the shared state is reached by other threads (callbacks).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <set>
#include <vector>

#include "core/message.h"
#include "data_sync/data_sync_port.h"
#include "datastore/data_engine_port.h"
#include "platform/codec/uuid.h"
#include "platform/crypto/buffered_random.h"
#include "platform/crypto/secret_bytes.h"
#include "platform/time/clock.h"
#include "engine/decryption/decryption_state.h"
#include "engine/engine_config.h"
#include "engine/groups/group_records.h"
#include "engine/inbound/ack_proof_source.h"
#include "engine/inbound/dispatch_outcome.h"
#include "engine/links/links_state.h"
#include "engine/mls/mls_handle.h"
#include "engine/media/media_send_options.h"
#include "engine/outbound/hand_over.h"
#include "engine/outbound/outbound_state.h"
#include "engine/outbound/send_options.h"
#include "engine/vocabulary.h"
#include "mls/storage/mls_storage_backend.h"
#include "protocol/decryption_queue/persist_pending_decrypt.h"
#include "protocol/media/data_purpose.h"
#include "protocol/pending_session/pending_message.h"
#include "protocol/protocol_error.h"
#include "protocol/protocol_event.h"
#include "protocol/shared_state.h"
#include "protocol/storage/record_store.h"
#include "sealed/security_warning.h"
#include "services/engine_port.h"

namespace velkor::core {
class SenderHashMemo;
}
namespace velkor::delivery {
class Outbox;
class PeerTransportOutcomes;
class SentAcks;
class SentConnectionRequests;
class UnroutedAcks;
struct OutboxEntry;
struct ResendRecord;
}  // namespace velkor::delivery
namespace velkor::file_transfer {
class FileTransferManager;
struct FileChunk;
struct MediaChunkSections;
}
namespace velkor::services {
class ServiceRegistry;
}
namespace velkor::datastore {
class DataStore;
}
namespace velkor::data_sync {
class DataSync;
}
namespace velkor::reliability {
class AckManager;
class Deduplicator;
class RetryQueue;
struct MeshRelayState;
struct QueuedRelayFrame;
struct RelayRole;
struct SeenKey;
}  // namespace velkor::reliability
namespace velkor::reliability::custody {
class CustodyStore;
class CustodyReceipts;
struct CustodyEntry;
}  // namespace velkor::reliability::custody
namespace velkor::transport {
class NostrTransport;
class TransportManager;
struct MeshNeighbor;
}
namespace velkor::protocol {
struct WelcomeLifecycleRecord;
struct MediaTransferDescriptor;
struct DataPurpose;
enum class WelcomeState : std::uint8_t;
enum class SessionState : std::uint8_t;
}
namespace velkor::mls {
struct WelcomeMessage;
struct GroupRoster;
struct KeyPackageBundle;
struct SessionSealing;
class IdentityKeyPair;
enum class GroupRole : std::uint8_t;
}
namespace velkor::group_mesh {
struct GroupCopySeal;
struct GroupMeshState;
struct GroupMlsMessagePayload;
struct GroupRenamePayload;
struct PendingCommit;
struct PendingGroupMessage;
struct RelayBroadcastEntry;
enum class GroupSite : std::uint8_t;
}
namespace velkor::sealed {
struct EncryptedMessage;
class GroupId;
}
namespace velkor::telemetry {
class TelemetryPipe;
class TelemetryPipeHandle;
struct UploadEndpoint;
enum class TelemetryOs : std::uint8_t;
}
namespace velkor::transport {
struct TransportSnapshot;
}

namespace velkor::engine {

// The most users one device may block.
inline constexpr std::size_t kMaxBlockedUsers = 10'000;

// Events held while the engine is not running: at most this many are kept.
inline constexpr std::size_t kHeldEventCap = 8192;

// The gate of the process tick's hand-over and custody sweep.
inline constexpr std::uint64_t kSweepIntervalSecs = 60;

// Acknowledgement waits reported as timed out are forgotten this long after
// their last send.
inline constexpr std::uint64_t kTimedOutAckRetentionMs = 300'000;

// Media transfers idle longer than this (an inbound one without a new
// chunk, an outbound one without an acknowledged chunk) are given up.
inline constexpr std::chrono::seconds kStaleTransferLimit{300};

struct EngineStorage;
struct LaunchBudgets;
struct LegacyAdoptionRun;
struct RestoreSnapshot;
struct NostrPublicationSlot;
struct DiscoveryClaim;
struct LegacyPendingQueueRead;
struct MediaState;
struct HeldChunkRestore;
struct OutboundMedia;
struct InboundState;
struct PendingSessionQueue;
struct MlsState;
struct SessionLayerState;
struct KeyPackagePayload;
struct DirectoryState;
struct PeerCapabilityRecord;
struct PeerCapabilityLookup;
struct ReceivedKeyPackage;
struct AddressDeclaration;
struct TelemetryState;

class Velkor final : public protocol::PendingDecryptPersistence,
                     public services::ServiceEnginePort,
                     public datastore::DataEnginePort,
                     public data_sync::DataSyncPort {
  // Map: declarations are grouped by road, the folder of src/engine that
  // defines them, in this order in both sections: top level, telemetry/,
  // outbound/, sealing/, decryption/, pending_session/, relay/, inbound/,
  // links/, peers/, services/, data/, mls/, sessions/, groups/, media/,
  // storage/, nostr_directory/. Accessors sit with the road they serve, the
  // components' at top level.
 public:
  // top level (src/engine/*.cpp): construction, events, run states, the process tick and configuration updates
  // Validates the configuration and builds every component in a fixed
  // order; the new engine is Stopped with every collection empty. Starts no
  // thread, touches no link or storage and raises no event.
  static std::expected<std::unique_ptr<Velkor>, ProtocolError> create(
      EngineConfig config, std::shared_ptr<const platform::time::Clock> clock);
  // The ids of the frames built from now on come from `source`, so that a
  // test can run a case again with the same ids; none goes back to the
  // system source. Not reachable through the C interface.
  void draw_message_ids_from(std::shared_ptr<platform::crypto::RandomSource> source);
  // Flushes what protocol state is unsaved; never throws.
  ~Velkor() override;
  Velkor(const Velkor&) = delete;
  Velkor& operator=(const Velkor&) = delete;

  // Appends a listener to the shared state; it stays for the engine's life.
  void on_event(EventListener listener);
  // Strict form: a poisoned shared state is "Shared state mutex poisoned".
  std::expected<SharedStateLock::Guard, ProtocolError> lock_shared_state();
  // Delivers to every listener now; dropped when the shared state is poisoned.
  void emit_event(ProtocolEvent event);
  // Now when Running, otherwise held (up to kHeldEventCap, then counted).
  void emit_or_defer_event(ProtocolEvent event);
  // Raises the held events in order and reports the overflow once.
  void emit_restore_events();
  const std::shared_ptr<SharedStateLock>& shared_state() const { return shared_; }

  std::expected<void, ProtocolError> start();
  std::expected<void, ProtocolError> stop();
  std::expected<void, ProtocolError> pause();
  std::expected<void, ProtocolError> resume();
  // One tick: does nothing unless Running; then every periodic duty once.
  std::expected<void, ProtocolError> process();
  // Stopped when the shared state is poisoned.
  LifecycleState run_state();

  const ProtocolConfig& config() const { return config_; }
  // Each update validates a full copy of the live configuration and changes
  // nothing when a rule fails. The acknowledgement and retry updates
  // rebuild their component; the retries it had scheduled carry over into
  // the new queue (dropping them would lose the delivery tracking of every
  // message in flight).
  std::expected<void, ProtocolError> update_ack_config(std::uint64_t default_timeout_ms,
                                                       std::uint64_t max_pending_acks);
  std::expected<void, ProtocolError> update_retry_config(const RetryConfig& retry);
  // The deduplicator keeps the ids it can; the seen ids become due for
  // persisting again.
  std::expected<void, ProtocolError> update_dedup_config(const DedupConfig& dedup);
  std::expected<void, ProtocolError> update_relay_config(const RelaySettings& relay);

  // The level is stored as present and at most 100; the links' metrics
  // carry it where a link reports no level of its own.
  void set_battery_state(std::uint8_t level, bool charging);
  std::optional<std::uint8_t> battery_level() const { return battery_level_; }
  bool is_charging() const { return charging_; }

  const std::string& local_user_id() const override { return local_user_id_; }
  transport::TransportManager& transport_manager() { return *transports_; }
  reliability::AckManager& ack_manager() { return *ack_manager_; }
  reliability::RetryQueue& retry_queue() { return *retry_queue_; }
  reliability::Deduplicator& deduplicator() { return *deduplicator_; }
  reliability::MeshRelayState& mesh_relay() { return *mesh_relay_; }
  file_transfer::FileTransferManager& file_transfers() { return *file_transfers_; }
  services::ServiceRegistry& services() { return *services_; }
  // The data layer: documents in spaces, their records and removals.
  datastore::DataStore& data_store() { return *data_; }
  // Document sync: frames, replication scope, interest and version offers.
  data_sync::DataSync& data_sync() { return *data_sync_; }
  delivery::Outbox& outbox() { return *outbox_; }
  delivery::PeerTransportOutcomes& transport_outcomes() { return *transport_outcomes_; }
  delivery::UnroutedAcks& unrouted_acks() { return *unrouted_acks_; }
  // The requests sent in the last 30 minutes; an answer from a peer removes
  // that peer's records (`remove_recipient`).
  delivery::SentConnectionRequests& sent_connection_requests() { return *sent_connection_requests_; }
  // Frames held here for absent recipients.
  reliability::custody::CustodyStore& custody() { return *custody_; }
  // The custodians holding this device's outbox messages, and until when.
  reliability::custody::CustodyReceipts& custody_receipts() { return *custody_receipts_; }
  protocol::DecryptionQueue& decryption_queue() { return *decryption_queue_; }
  sealed::SecurityWarnings& security_warnings() { return security_warnings_; }
  // The raw telemetry scrub secret: never handed to the host.
  const platform::codec::Uuid& scrub_secret() const { return scrub_secret_; }
  std::uint32_t dedup_dirty_count() const { return dedup_dirty_count_; }
  std::uint64_t held_event_count() const { return held_events_.size(); }

  // telemetry/: telemetry pipes, their dispatch and sampling, and the MLS records
  // Connects a pipe: the dispatch (settings copy, the pipe's sink and
  // enabled flag, the salt) in the shared state and the engine, the routing
  // hook and candidate capture flag, and a fresh sampling baseline. A
  // poisoned shared state installs nothing.
  std::expected<void, ProtocolError> install_telemetry_dispatch(const protocol::TelemetrySettings& settings,
                                                                std::shared_ptr<telemetry::TelemetryPipe> pipe);
  // The same with any sink and enable flag; `pipe`, when given, is the one
  // the sampling wakes when an internet-capable link comes up.
  std::expected<void, ProtocolError> install_telemetry_dispatch(const protocol::TelemetrySettings& settings,
                                                                std::shared_ptr<protocol::TelemetrySink> sink,
                                                                std::shared_ptr<std::atomic<bool>> enabled,
                                                                std::shared_ptr<telemetry::TelemetryPipe> pipe);
  // Enabling: validates the settings, shuts down the pipe already running
  // (3 s budget), builds the pipe with its uploader and worker thread,
  // installs its dispatch, and hands it the storage and install id when
  // MLS initialisation has provided them. `app_state`: 0 foreground, 1
  // background, 2 neither.
  std::expected<void, ProtocolError> enable_telemetry_core(const protocol::TelemetrySettings& settings,
                                                           telemetry::TelemetryOs os, std::uint16_t os_major,
                                                           std::uint8_t app_state);
  // Takes the dispatch and hook away and hands back the enabled pipe's
  // handle (nullptr when none); its worker runs until it is shut down.
  std::shared_ptr<telemetry::TelemetryPipeHandle> detach_telemetry();
  // The enabled pipe's handle, or nullptr.
  std::shared_ptr<telemetry::TelemetryPipeHandle> telemetry_handle() const;
  // The pseudonym of "telemetry:install-id" under the scrub secret once it
  // is established (restored or stored); none before.
  std::optional<std::string> telemetry_install_id() const;
  // Where pipes enabled from now on post their batches (tests aim it at a
  // local server; the hosted service otherwise).
  void set_telemetry_upload_endpoint(std::function<telemetry::UploadEndpoint()> factory);
  // Link and device changes and the periodic metrics snapshot; the tick's last duty.
  void sample_telemetry();
  // The MLS records of the session code, and their common tail (verbosity,
  // repeat filter, enabled flag, sink).
  void emit_mls_telemetry(protocol::MlsRecord record);
  void emit_mls_telemetry_encrypt(std::string_view peer);
  void emit_mls_telemetry_kind3(std::string_view peer, std::optional<std::string_view> group, bool no_pairing);
  void emit_mls_telemetry_kind4(std::string_view peer, std::string_view group);
  void emit_mls_telemetry_session(std::string_view peer, std::string_view group, protocol::MlsContext context);
  // `kind` is a category of `classify_decrypt_failure`.
  void emit_mls_decrypt_failure(std::string_view peer, std::string_view group, std::uint8_t kind);

  // outbound/: messages built, handed to the links, acknowledged, kept in the outbox and retried
  // A user's direct message: checks in a fixed order (nothing changes on a
  // refusal), the payload path, the message build and the handover. A send
  // error of the links defers the message and still succeeds.
  std::expected<platform::codec::Uuid, ProtocolError> send_message_core(std::string_view recipient,
                                                                        std::string content,
                                                                        SendMessageOptions options);

  // Forwards `original` to `recipient` like a new message: its content,
  // content type and media metadata (key material included) with the next
  // forward information. Refuses a stopped or paused engine, an invalid or
  // blocked recipient, reserved content, file chunks and a forward count
  // over 100 before anything is built.
  std::expected<platform::codec::Uuid, ProtocolError> forward_message_core(
      const core::Message& original, std::string_view recipient, std::optional<core::MessagePriority> priority);

  // The three builders of every message the engine originates: own user id
  // as sender, the configured app id unless one is given, the initial TTL
  // and the next Lamport value. The clock does not move when a build fails.
  std::expected<core::Message, ProtocolError> build_outbound_message(std::string_view recipient, std::string content,
                                                                     core::MessagePriority priority,
                                                                     std::optional<platform::codec::Uuid> reply_to,
                                                                     std::optional<std::string> app_id);
  std::expected<core::Message, ProtocolError> build_message_with_app(std::string_view recipient, std::string content,
                                                                     core::MessagePriority priority,
                                                                     std::optional<platform::codec::Uuid> reply_to,
                                                                     std::optional<std::string> app_id);
  // An absent priority means medium.
  std::expected<core::Message, ProtocolError> build_control_message(std::string_view recipient, std::string content,
                                                                    std::optional<core::MessagePriority> priority,
                                                                    std::optional<platform::codec::Uuid> reply_to,
                                                                    std::optional<std::string> app_id);
  std::uint64_t lamport_clock() const { return lamport_clock_; }

  // What text the message carries, or that it waits for a session.
  std::expected<PayloadDecision, ProtocolError> choose_payload_path(PayloadRequest request);

  // Hands a finished frame to the links with the steps `how` asks for
  // around it. Fails only when the claim is refused or a step after
  // acceptance fails; a refusal by the links comes back in the result.
  std::expected<HandedOver, ProtocolError> hand_over(const core::Message& message, const HandOver& how);
  // The seen key of a message this device sends: its own user id and `id`.
  reliability::SeenKey own_seen_key(const platform::codec::Uuid& id);
  // Hands a finished message to the links: the direct mesh link to the
  // recipient first, then transport selection; a refusal defers it.
  std::expected<platform::codec::Uuid, ProtocolError> send_via_transports(core::Message message);
  // The same on the one link the host named.
  std::expected<platform::codec::Uuid, ProtocolError> send_via_forced_transport(core::Message message,
                                                                                protocol::TransportType kind);
  // Raises "protocol.message.sent" under the shared-state lock.
  std::expected<void, ProtocolError> emit_message_sent(const core::Message& message);
  // Outbox entry, acknowledgement wait, and neighbour carry when recent
  // history says the link cannot reach the recipient.
  std::expected<void, ProtocolError> after_transport_accept(const core::Message& message,
                                                            protocol::TransportType used);
  // "protocol.transport.switched" when a link was used and it differs from
  // the previous one.
  std::expected<void, ProtocolError> report_transport_switch(std::optional<protocol::TransportType> previous,
                                                             std::optional<protocol::TransportType> used);
  // Registers the acknowledgement wait (true) unless none is wanted or one
  // is pending (false); an eviction raises "protocol.ack.evicted".
  std::expected<bool, ProtocolError> register_for_ack(const core::Message& message);
  // The limit error register_for_ack would return for the message now,
  // decided before any frame leaves so that a refused send never goes out;
  // ack_room_for_new_wait answers the same for a message not built yet.
  std::expected<void, ProtocolError> ack_room_for(const core::Message& message) const;
  std::expected<void, ProtocolError> ack_room_for_new_wait() const;
  // Keeps one of the engine's own messages off the links while the
  // acknowledgement register is full: outbox entry and retry with attempt 0.
  void hold_for_ack_room(const core::Message& message);
  // Keeps a refused message for later: outbox entry, neighbour carry, retry
  // with attempt 0. Returns the retry's Unix milliseconds, if one was queued.
  std::optional<std::int64_t> defer_after_send_error(const core::Message& message,
                                                     std::optional<protocol::TransportType> transport);
  // Copies to directly linked neighbours; the number that took one.
  std::uint32_t hand_to_neighbors(const core::Message& message);
  // Whether an available link may still reach the peer, or a direct mesh
  // link exists.
  bool may_reach_recipient(std::string_view peer);
  // Installs the document-sync body reader neighbour carry consults; without
  // one no carried copy asks for custody.
  void set_sync_body_custody_check(SyncBodyCustodyCheck check) { outbound_.sync_body_custody_check = std::move(check); }

  // At most this many queued messages are resent per tick.
  static constexpr std::size_t kRetriesPerTick = 20;
  // Tick step: resends the due retry-queue entries within the per-tick
  // limit and the retry budget; fails only when an acknowledgement wait
  // cannot be registered (the message went out).
  std::expected<void, ProtocolError> process_retry_queue();
  // Tick step: overdue acknowledgements are queued again, re-parked or
  // given up; fails only on a poisoned shared state.
  std::expected<void, ProtocolError> process_ack_timeouts();
  // One outbox message of a flush, on the hint's link when given: the link
  // used, or none when it was queued again with the same back-off attempt
  // (or failed, too large for every link that could take it). Its
  // acknowledgement wait counts the resends links took; the link failure
  // counts stay untouched.
  std::optional<protocol::TransportType> flush_send(core::Message message, std::uint32_t attempt,
                                                     std::optional<protocol::TransportType> hint);
  // Transmissions of the message that links took: its outbox entry's count.
  std::uint32_t transmissions_taken(const core::Message& message) const;
  // After a resend a link took (`new_wait`: its acknowledgement wait was
  // just registered): the wait restarts counting the resends links took
  // before it, and the outbox entry counts one more transmission.
  void count_taken_resend(const core::Message& message, protocol::TransportType used, bool new_wait);
  // The wait's count of resends toward the retry limit; at the limit the
  // wait is lengthened by the back-off a further resend would have had.
  void count_ack_resends(const platform::codec::Uuid& message_id, std::uint32_t resends);
  // A message sealed for a confirmed session gets a fresh ciphertext when
  // seals_anew_at_resend holds (`anew`, when the caller already asked) and
  // a link (`link`, or any) can take it now; a group copy by its group's
  // rule.
  void reseal_for_resend(core::Message& message, std::optional<protocol::TransportType> link,
                         std::optional<bool> anew);
  // Hands a resend over (`link`, or any), sealed anew where
  // reseal_for_resend says. Bytes the links find too large give way at once
  // to those of the outbox entry, which a link took before, while its peer
  // can still open them.
  std::expected<HandedOver, ProtocolError> hand_over_resend(core::Message& message,
                                                            std::optional<protocol::TransportType> link,
                                                            std::optional<bool> anew = std::nullopt);
  // Whether a resend seals the message anew: its stored frame would no
  // longer open at the peer, or links took it for half of the retry
  // schedule without an answer (a file chunk: while its recipient answered
  // no chunk of its transfer since it went out).
  bool seals_anew_at_resend(const core::Message& message);
  // Whether a sealed frame must be sealed anew to open at its peer: its
  // session or epoch is gone, or the peer's out-of-order window has passed
  // it. Never for a plain frame.
  bool needs_new_seal(const core::Message& message);
  // Whether the peer can still open a frame sent before: a group copy by
  // its group's rule, any other until needs_new_seal holds.
  bool opens_at_peer(const core::Message& frame);
  // Whether the peer's last session message already could not open for a
  // reason a drifted session explains, with none of its messages opened
  // since; remembers this one otherwise.
  bool drifted_again(std::string_view sender);
  // Records how far the peer may have got once a link took a sealed frame.
  void note_released_frame(const core::Message& message);
  // Whether `link` (or, without one, any link) would take a frame for the peer now.
  bool link_takes_frames_for(std::string_view peer, std::optional<protocol::TransportType> link) const;
  // Maintenance step: gives up outbox entries past their lifetime (and forgets parked
  // recipients left without entries).
  void expire_outbox_lifetimes();
  // Offers every waiting message again (20 now, the rest queued): held
  // acknowledgements, parked recipients, the retry queue and the outbox.
  void flush_outbox();
  // Takes a parked peer's live outbox messages out of the acknowledgement
  // waits and the retry queue so a flush sends them at once.
  void release_parked_messages(std::string_view peer_id);
  // Takes a returning peer's messages whose acknowledgement is overdue out
  // of their waits and the retry queue, so that the flush on its discovery
  // sends them at once instead of at their back-off.
  void release_overdue_messages(std::string_view peer_id);
  // A new message for a recipient whose queued messages wait their turn
  // joins them (stored outbox entry, retry queue in turn) rather than
  // overtake them; false when none waits and it goes out now, the storage's
  // error (nothing queued) when its record cannot be stored.
  std::expected<bool, ProtocolError> wait_in_turn(const core::Message& message);
  // Tokens left in the retry budget.
  double retry_tokens() const { return outbound_.retry_tokens; }

  // A control message of the engine's own: built (medium priority when none
  // is given), signed, its outbox record stored (a failed write fails the
  // call and nothing is sent), sent with transport selection only or queued
  // behind its recipient's waiting messages; a refusal defers it for a
  // retry. Raises neither the sent nor the deferred event. A copy of
  // `resend`, when given, is kept with its outbox entry, and `seal` (a group
  // copy's) until the message leaves the outbox.
  std::expected<platform::codec::Uuid, ProtocolError> send_internal_message(
      std::string_view recipient, std::string content, std::optional<core::MessagePriority> priority,
      const delivery::ResendRecord* resend = nullptr,
      std::shared_ptr<const group_mesh::GroupCopySeal> seal = nullptr);
  // The three peer notices: recipient and blocked checks, then their own
  // checks, then an internal send at low priority.
  std::expected<platform::codec::Uuid, ProtocolError> send_typing_indicator(std::string_view recipient,
                                                                            std::string_view conversation_id,
                                                                            bool is_typing);
  std::expected<platform::codec::Uuid, ProtocolError> send_presence_update(std::string_view recipient,
                                                                           PresenceStatus status);
  std::expected<platform::codec::Uuid, ProtocolError> send_read_receipt(std::string_view recipient,
                                                                        std::vector<std::string> message_ids);

  // Builds the acknowledgement frame of a received message and routes or
  // holds it; fails only on an invalid own user id or app id. `unopened`: a
  // sealed frame handled without opening, acknowledged without a proof.
  std::expected<void, ProtocolError> build_ack_message(const core::Message& received, protocol::TransportType inbound,
                                                       bool unopened = false);
  // The acknowledgement of the frame `ack_for` from `recipient`, answered
  // on the link it came over and proved as `source` allows; the same frame
  // as the acknowledgement of an earlier copy of it, while remembered.
  std::expected<void, ProtocolError> send_delivery_ack(std::string_view recipient, std::string ack_for,
                                                       std::uint32_t hop_count, protocol::TransportType inbound,
                                                       const AckProofSource& source);
  // ack_proofs.cpp: proofs of receipt between keyed engines.
  // Adds to the finished frame the proof `source` allows: a tag when a key
  // is agreed with its recipient, else a signature; none without MLS or
  // when not provable.
  void prove_acknowledgement(core::Message& ack, const AckProofSource& source);
  // Whether a received acknowledgement proves that its sender made it. An
  // acknowledger that is no address can prove nothing and needs not.
  enum class AckProofCheck : std::uint8_t { NotNeeded, Proven, Missing, Invalid };
  AckProofCheck check_acknowledgement_proof(const core::Message& ack, std::string& error);
  // The acknowledgement key agreed with `peer`: kept, else agreed from
  // `offered_key` when it is the peer's key, else (`look_in_session`) from
  // the peer's leaf in the session with it; null without MLS or any key.
  const platform::crypto::SecretBytes* ack_key_with(std::string_view peer, std::optional<ByteView> offered_key,
                                                    bool look_in_session);
  // Routes the frame, or holds it until the next carrier edge.
  void send_or_hold_ack(core::Message frame, protocol::TransportType inbound);
  // True when a link took the frame or at least one neighbour carries it.
  bool route_acknowledgement(const core::Message& frame, protocol::TransportType inbound);
  void queue_unrouted_ack(core::Message frame, protocol::TransportType inbound, platform::time::Instant queued_at);

  void outbox_insert(const platform::codec::Uuid& message_id, delivery::ResendRecord record);
  std::optional<delivery::ResendRecord> take_resend_record(const core::Message& message, bool is_chunk);
  void outbox_upsert(const core::Message& message, protocol::TransportType transport, std::uint32_t attempts);
  // Evicts at most one least recently sent entry of a full map (an ordinary
  // one raises "protocol.message.failed"), then gives the message an entry.
  void enforce_outbox_capacity(const core::Message& message);
  // Gives up on a message: settles it and counts a delivery failure on the
  // entry's last transport.
  std::optional<delivery::OutboxEntry> retire_outbound_message(const platform::codec::Uuid& message_id,
                                                               std::string_view reason);
  // Removes the message from the retry queue, the acknowledgement waits and
  // every outbox place.
  std::optional<delivery::OutboxEntry> settle_message(const platform::codec::Uuid& message_id);
  // Resend record, custody receipts, entry and persisted record.
  std::optional<delivery::OutboxEntry> clear_outbox_record(const platform::codec::Uuid& message_id);

  // The four handshake messages: user-id rules, blocked check (and for a
  // request the first text's 4096-byte limit) before anything is built,
  // then an internal send at high priority. Only a sent request is
  // registered.
  std::expected<platform::codec::Uuid, ProtocolError> send_connection_request(
      std::string_view recipient, std::string_view sender_name, std::optional<ByteView> key_package,
      std::optional<std::string_view> initial_message);
  std::expected<platform::codec::Uuid, ProtocolError> accept_connection_request(std::string_view requester,
                                                                                std::string_view accepted_by_name,
                                                                                std::optional<ByteView> key_package);
  std::expected<platform::codec::Uuid, ProtocolError> cancel_connection_request(std::string_view recipient);
  std::expected<platform::codec::Uuid, ProtocolError> reject_connection_request(std::string_view requester);

  // Removes the request's record; its recipient when the record was at most
  // 1800 s old. Called where a message is given up on (outbox eviction).
  std::optional<std::string> take_sent_record(const platform::codec::Uuid& message_id);
  // The WARN line and "protocol.connection.request_undeliverable" for a
  // request given up on; `reason` is the event's reason code.
  void report_undeliverable_connection_request(std::string recipient, std::string message_id,
                                               std::string_view reason, std::string_view log_line);

  // A host link's report that a frame could not be delivered: a relay that
  // pushed a direct message on, an unreachable recipient (the message is
  // parked), a failed connection request or Welcome, or nothing. Fails only
  // with the Welcome handling's error.
  std::expected<void, ProtocolError> handle_host_send_failure(std::string_view message_id,
                                                              std::optional<std::string_view> reason,
                                                              std::optional<protocol::TransportType> transport);
  // The same for a report that names no link.
  std::expected<void, ProtocolError> handle_send_failure_any_transport(std::string_view message_id,
                                                                       std::optional<std::string_view> reason);
  // A link dropped a queued frame it can never carry, or every link that
  // could take a resend refused it as too large: an outbound message of ours
  // is given up with "protocol.message.failed" and the link's reason.
  void fail_unsendable_message(const platform::codec::Uuid& message_id, std::string_view reason);
  // Takes the message out of the acknowledgement waits and the retry queue,
  // counts the park and queues the outbox entry's message again after the
  // park's interval (not when a relay stores it, nor from the second park
  // while the retry budget is on).
  void park_unreachable_dm(const platform::codec::Uuid& message_id, std::string_view recipient,
                           std::uint32_t attempts, bool stored);
  // Recipient → how often a direct message to it was parked.
  const std::map<std::string, std::uint32_t, std::less<>>& parked_peers() const { return outbound_.parked_peers; }
  // Drops the park counts of recipients without an outbox entry.
  void prune_parked_peers();

  // The user-id rules, then the blocked-users set: the first checks of
  // every message sent to one peer on the engine's own behalf.
  std::expected<void, ProtocolError> check_peer_recipient(std::string_view peer) const;

  // The outbox entry still resent from the outbox, if any.
  const delivery::OutboxEntry* outbox_entry_for(const platform::codec::Uuid& message_id) const;
  // Re-offers the peer's unacknowledged outbox entries (with the outbox flush).
  void flush_outbox_for_peer(std::string_view peer_id, std::optional<protocol::TransportType> preferred);

  // sealing/: direct messages sealed under a one-to-one session
  // "__MLS_ENC__" and the envelope: base64 of the binary form for a peer
  // that reads it (with the switch on), else the JSON form.
  std::expected<std::string, ProtocolError> encode_sealed_content(std::string_view recipient,
                                                                  const sealed::EncryptedMessage& envelope);
  // Encrypts only under a session that is confirmed; otherwise
  // SessionNotReady with the peer's state (or MlsNotInitialized).
  std::expected<sealed::EncryptedMessage, ProtocolError> encrypt_for_peer(std::string_view recipient,
                                                                          ByteView plaintext);
  // The confirmed-session fast path: the existing session only; a session
  // gone from MLS storage leaves the cache and answers SessionNotReady.
  std::expected<sealed::EncryptedMessage, ProtocolError> encrypt_for_confirmed_peer(std::string_view recipient,
                                                                                    ByteView plaintext);
  // The strict seal: encrypt_for_peer's envelope as sealed content.
  std::expected<std::string, ProtocolError> seal_for_peer(std::string_view recipient, ByteView plaintext);
  // The tolerant seal: starts establishment when no session exists.
  std::expected<std::string, ProtocolError> seal_with_establishment(std::string_view recipient, ByteView plaintext);
  // Proves a joined session to the Welcome's sender with the sealed marker
  // "__MLS_ENC_CONFIRM__"; never queued, failures only logged.
  void send_encrypted_confirmation(std::string_view peer);

  // decryption/: inbound sealed traffic: Welcomes, parked undecryptable messages, re-keys and resets
  // The inbound "__MLS_WELCOME__" handler: join, or settle a session both
  // sides created; never fails.
  void handle_session_welcome(std::string_view sender, std::string_view payload);
  // What joining the peer's session from its Welcome settles: the session
  // confirmed, what waited for it released, and the peer shown by a sealed
  // confirmation that this side holds it. False when the confirmation could
  // not be stored; the confirmation pass redoes it then.
  bool settle_joined_session(std::string_view peer, std::string_view group_id);
  // settle_joined_session redone by the confirmation pass for a session
  // joined from the peer's Welcome that is still pending.
  bool resettle_joined_session(std::string_view peer);
  // After a decryption from the peer: may confirm its session, releasing
  // what waited for it.
  void confirm_session_on_decrypt(std::string_view sender, std::string_view group_id);
  // Replays the peer's parked undecryptable messages, oldest first.
  void drain_pending_decrypts(std::string_view sender);
  // Tick step: drops at most 256 parked messages past their time.
  void expire_pending_decrypts(std::int64_t now_unix_nanos);
  // Discards the peer's parked messages with their records; how many.
  std::size_t drop_pending_decrypts_for_peer(std::string_view peer);
  // The acknowledgement a parked message did not get on arrival.
  void send_deferred_ack(const core::Message& message, std::optional<protocol::TransportType> transport,
                         bool unopened);
  // Parks a message that arrived before its sender's session, with the
  // link it came on; nothing while the drain replays parked messages.
  void park_pending_decrypt(std::string_view sender, const core::Message& message,
                            std::optional<protocol::TransportType> transport);

  // Admits a re-key the host asked for: one per peer per 30 s (wall clock).
  bool rekey_window_open(std::string_view peer_id);
  // Admits a re-key that frames of the peer force: 30 s after any re-key,
  // and on a wait doubling with each forced one up to 4 minutes
  // (engine/decryption/rekey_window.h).
  bool forced_rekey_window_open(std::string_view peer_id);
  // The peer's window put to `admit`; a peer admitted while 1000 others
  // have one empties the table first.
  bool admit_rekey(std::string_view peer_id, bool (*admit)(RekeyWindow&, std::int64_t));
  // Sends the key package with the reset flag, then tears the session down.
  std::expected<void, ProtocolError> trigger_session_rekey(std::string_view peer_id, std::string_view reason);
  // Deletes the local session if there is one.
  void teardown_session(std::string_view peer_id);
  void rekey_after_desync(std::string_view peer_id);
  // A session message from a peer re-keyed earlier, for which no session
  // exists here: the peer missed the re-key's key package, which goes to it
  // again (admitted as a forced re-key).
  void repeat_rekey_advert(std::string_view peer_id);
  // A session with the peer was confirmed: its outbox messages sealed under
  // an earlier session are sent again now, sealed anew, whatever their
  // back-off.
  void resend_after_new_session(std::string_view peer_id);
  // The host's re-key request: true when triggered, false inside the window.
  std::expected<bool, ProtocolError> rekey_session(std::string_view peer_id);
  // A key package asking for a session reset, acted on once per signed time.
  void process_session_reset(std::string_view sender, bool session_reset,
                             std::optional<std::int64_t> signed_timestamp);

  // pending_session/: messages parked until their recipient's session can seal them
  // Parks a message the payload path could not seal yet: per recipient at
  // most 64 messages and 2 MiB, in all 4096 and 16 MiB (the oldest give
  // way, reported failed); persisted; the id it waits under. The request's
  // id and queue time are kept when given (a flush re-queueing it).
  std::expected<platform::codec::Uuid, ProtocolError> queue_pending_message(const PayloadRequest& request);
  // Runs the recipient's parked messages through the payload path again;
  // what cannot go yet returns to the head of its list.
  void flush_pending_messages(std::string_view recipient);
  // Recipients with messages parked here.
  std::vector<std::string> peers_with_pending_messages() const;
  // Gives up at most 64 messages parked longer than the lifetime.
  void expire_pending_session_messages(std::int64_t now_unix_nanos);
  // The globally oldest parked message (queue time, then id text) and its recipient.
  std::optional<std::pair<std::string, protocol::PendingMessage>> pop_oldest_pending_message();
  std::optional<protocol::PendingMessage> remove_pending_message_at(std::string_view recipient, std::size_t index);
  // Writes the message's record; nothing without storage; a failure is
  // logged and returned.
  std::expected<void, ProtocolError> persist_pending_message(std::string_view recipient,
                                                             const protocol::PendingMessage& message);
  // Forgets the recipient's parked messages, deletes their records, then
  // reports each failed with `reason`; the number failed.
  std::size_t fail_pending_session_messages(std::string_view recipient, std::string_view reason);
  // Recomputes the earliest deadline of the parked messages.
  void pending_session_next_expiry();
  std::optional<std::int64_t> next_pending_expiry() const;
  const PendingSessionQueue& pending_session_queue() const { return *pending_session_; }

  // relay/: frames carried for others: admission, forwarding, custody and the relay role
  // Set by the relay-role decision of the tick.
  bool is_relay() const;

  // The receive core's step for a frame addressed to someone else: taken
  // on for forwarding as a copy one hop further along, held back by a
  // spread delay, or refused (logged and counted only). The neighbour that
  // handed it over is its transport peer id, when the link proved one.
  // `key` is the frame's seen key, its sender and id.
  void admit_for_relay(core::Message frame, const reliability::SeenKey& key);

  // Tick duty: queued relay frames whose hold-back passed go to a few
  // neighbours, a held frame's redelivery to the neighbour it was queued
  // for; frames five seconds overdue are offered to custody.
  void forward_queued_frames(platform::time::Instant now);
  // A held frame's redelivery was dropped untried: the neighbour it was
  // queued for may be tried again.
  void release_forward_hold(const reliability::QueuedRelayFrame& entry);
  // Whether the battery the links report allows carrying traffic for
  // others (true when no level is known).
  bool may_carry_traffic();
  // A frame the forwarding queue gave up: taken into custody (persisted,
  // answered with a receipt), absorbed or refused.
  void deposit_for_custody(reliability::QueuedRelayFrame frame);
  // Tells the depositor that the frame is held here, when it advertises
  // custody and MLS is up; counted as sent or not sent.
  void send_custody_receipt(std::string_view depositor, const platform::codec::Uuid& held);
  // The receipt itself: built, signed, marked seen and handed to the
  // depositor's direct link, once.
  void transmit_custody_receipt(std::string_view depositor, const platform::codec::Uuid& held);
  bool advertises_custody(std::string_view peer_id) const;
  // Peers whose capability advert lists data version 7 (custody).
  std::set<std::string, std::less<>>& custody_capable_peers();

  // Drops every held frame, its queued redeliveries, the counters and the
  // custodian records, then deletes the held frames' records and every
  // other listed custody record. A failed delete is reported as
  // "failed to delete every custody record: {}" once all were tried.
  std::expected<void, ProtocolError> erase_custody();

  // inbound/: the receive core: frames accepted, gated, dispatched and delivered
  void handle_presence(std::string_view sender, std::string_view payload);
  void handle_connection_rejected(std::string_view sender);
  void handle_connection_cancelled(std::string_view sender);
  DispatchOutcome handle_encrypted_payload(std::string_view sender, std::string_view payload,
                                           const core::Message& message,
                                           std::optional<protocol::TransportType> transport);
  // What a failed decryption of the message's envelope (group `group_id`)
  // leads to: log, telemetry, event, parking or re-key, and the answer.
  DispatchOutcome answer_decrypt_failure(std::string_view sender, const core::Message& message,
                                         std::string_view group_id, std::optional<protocol::TransportType> transport,
                                         const mls::MlsError& error);

  // The next user message accepted for this node: first the ready queue,
  // then the links' frames one by one, each relayed, settled, refused,
  // consumed or delivered on the way. None when no frame is left or the
  // shared state is poisoned. Nothing a peer sends makes it throw.
  std::optional<core::Message> receive_message_core();
  // The same step for a host that takes delivered messages from their
  // events alone: a delivered message's content moves into its event
  // rather than being copied. True when a message was delivered or a ready
  // one dropped (more may follow); false when nothing is left.
  bool receive_into_events();
  // From now on, records the senders inbound frames prove (decrypted in
  // their session or a verified control signature)…
  void watch_sender_authentication();
  // …and hands them over, ending the watch.
  std::set<std::string, std::less<>> take_authenticated_senders();
  // Closes the books on the message an acknowledgement frame names.
  void settle_acknowledgement(const core::Message& ack);
  // Routes control messages through the gates to their handlers; a missing
  // transport means the message was replayed with no link behind it.
  DispatchOutcome dispatch_inbound_message(const core::Message& message,
                                           std::optional<protocol::TransportType> transport);
  // Whether a plaintext frame from the sender is acceptable.
  bool inbound_plaintext_allowed(std::string_view sender);
  // "PLAINTEXT_RECEIVE_REJECTED" once per peer.
  void warn_plaintext_receive_rejected(std::string_view peer_id, std::string_view detail);
  // Adds the sender to the watched set of proved senders, when watched.
  void note_authenticated_sender(std::string_view sender);
  // Pushed by the replay of messages that waited for a session.
  void push_ready_message(core::Message message);

  // links/: what the links report: neighbours, presence, and the gateway's and relay's capabilities
  // A link reports the peer reachable: it is remembered as seen and its
  // waiting outbox messages are offered again. Ignores this device and
  // blocked users.
  void handle_neighbor_discovered(std::string_view peer_id, std::optional<protocol::TransportType> hint);
  // A peer the relay (Internet) or the gateway (Reticulum) reports online
  // or gone: its link history on that kind, and when online its outbox and
  // the discovery pass; then "protocol.presence.updated". Ignores an empty
  // id, this device and blocked users.
  void on_peer_presence(std::string_view peer_id, bool online, std::optional<std::uint64_t> last_seen_ms,
                        PresenceSource source);
  // The relay's report: on_peer_presence with the Internet as source.
  void handle_peer_presence(std::string_view peer_id, bool online, std::optional<std::uint64_t> last_seen_ms);
  // Drops what the engine keeps about a peer's links.
  void forget_peer_link_state(std::string_view peer_id);
  // A frame (a whole message or one BLE fragment) came straight from the
  // peer, so the air between the two carries again: a Welcome of a session
  // with it that waits out a long backoff, waits for the peer to show up or
  // was given up goes out now, and the key package it never answered is
  // offered again soon. Ignores this device, blocked users and confirmed
  // sessions; cheap enough for every frame.
  void note_frame_from_peer(std::string_view peer_id);
  // The peers the Internet and Reticulum bridges should watch for
  // presence: recipients of outbox messages not awaiting an
  // acknowledgement, each once.
  std::vector<std::string> presence_watchlist() const;
  // Replaces the capabilities the Reticulum gateway declared: names of 1 to
  // 128 bytes, the first 64 places (a repeated name takes one too).
  void set_gateway_capabilities(const std::vector<std::string>& names);
  // Forgets them when the gateway's carrier drops.
  void clear_gateway_capabilities();
  const std::set<std::string, std::less<>>& gateway_capabilities() const { return links_.gateway_capabilities; }
  // Replaces the capabilities the Internet relay advertised, by the same
  // rules as the gateway's.
  void set_relay_capabilities(const std::vector<std::string>& names);
  // Forgets them (the Internet link went down).
  void clear_relay_capabilities();
  const std::set<std::string, std::less<>>& relay_capabilities() const { return links_.relay_capabilities; }
  // Peers seen directly, with the monotonic instant each was last seen.
  std::map<std::string, platform::time::Instant, std::less<>>& known_peers() { return known_peers_; }

  // peers/: blocked users and what unblocking resets
  bool is_user_blocked(std::string_view user) const { return blocked_users_.contains(user); }

  // The users whose traffic is refused, in ascending byte order.
  std::vector<std::string> blocked_users() const;
  // Refuses an invalid id, the own id and a new id past kMaxBlockedUsers
  // (InvalidConfig); blocking a blocked id only stores a record an earlier
  // call failed to store. Raises "protocol.user.blocked". A failed write
  // is returned (Internal) with the user blocked for this run.
  std::expected<void, ProtocolError> block_user(std::string_view user_id);
  // Refuses only an invalid id; unblocking an unblocked id only deletes a
  // record an earlier call failed to delete. Raises
  // "protocol.user.unblocked". A failed delete is returned (Internal) with
  // the user unblocked for this run.
  std::expected<void, ProtocolError> unblock_user(std::string_view user_id);

  // services/: mesh services offered to and asked of peers
  // services::ServiceEnginePort
  bool send_service_message(const services::OutboundServiceMessage& message) override;
  void raise_service_event(const services::ServiceEvent& event) override;

  // Replaces a registration of the same id.
  void register_service(services::LocalService service);
  // True when a registration of that id was removed.
  bool unregister_service(std::string_view service_id);
  // Queries the known peers (through the registry's fan-out); the query id,
  // also when there is no peer or some sends failed.
  std::string discover_services(std::optional<std::string_view> service_id);
  // The provider is checked as a user id; registry refusals are Service
  // errors; a send failure is returned as the send gives it. The request id.
  std::expected<std::string, ProtocolError> send_service_request(std::string_view provider,
                                                                 std::string_view service_id,
                                                                 std::string_view method, std::string_view body);
  // As above for the requester; the id of the message carrying the response.
  std::expected<std::string, ProtocolError> respond_to_service_request(std::string_view request_id,
                                                                       std::string_view requester,
                                                                       std::string_view service_id,
                                                                       std::string_view status,
                                                                       std::string_view body);

  // data/: the ports of the data layer and of document sync
  // datastore::DataEnginePort
  protocol::SharedProtocolStateStorage data_fallback_storage() override;
  const protocol::RecordKeySlot& data_record_key() const override;
  void raise_data_event(ProtocolEvent event) override;
  std::expected<void, ProtocolError> erase_data_custody() override;
  void push_data_change(std::string_view space, std::string_view doc, ByteView delta,
                        std::optional<std::string_view> origin) override;
  void push_or_offer_data(std::string_view space, std::optional<std::string_view> origin,
                          std::string_view cause) override;
  void forget_sync_state() override;

  // data_sync::DataSyncPort
  platform::time::Instant monotonic_now() const override;
  bool sync_running() override;
  void send_peer_sync_frame(std::string_view peer, std::string frame) override;
  std::optional<std::vector<std::string>> group_members_of_space(std::string_view space) override;
  bool peer_syncs_documents(std::string_view peer) const override;
  bool peer_advertised_data_level(std::string_view peer, unsigned level) const override;
  bool peer_supports_data_v3(std::string_view peer) const override;
  bool peer_is_data_capable(std::string_view peer) const override;
  bool peer_carries_group_attachments(std::string_view peer) const override;
  void forget_data_capability(std::string_view peer) override;
  std::expected<void, ProtocolError> carry_document_bytes(std::string_view peer, ByteView bytes,
                                                          const protocol::DataPurpose& purpose) override;
  bool outbound_transfer_in_progress(std::string_view peer, const protocol::DataPurpose& purpose) const override;

  // mls/: the MLS manager: identity, key packages, capabilities and control signatures
  // Loads or mints the identity, takes the address as the local user id,
  // attaches both storages and installs the manager. A second call does
  // nothing. Raises "protocol.identity.ready" at once.
  std::expected<void, ProtocolError> initialize_mls(mls::SharedMlsStorage secure_storage,
                                                    protocol::SharedProtocolStateStorage state_storage,
                                                    protocol::SecureStorageKind kind = protocol::SecureStorageKind::Host);
  // Empty until initialised.
  const MlsManagerHandle& mls_manager() const;
  // Set once the local user id is the identity's address.
  bool address_known() const;
  MlsState& mls_state() { return *mls_; }
  // The key in "__ctrl_pk" must derive to the claimed sender; a mismatch
  // warns once per sender.
  std::expected<void, ProtocolError> verify_control_sender(std::string_view claimed_sender, ByteView public_key);
  // True when the peer is in the encryption-capable set afterwards.
  bool mark_encryption_capable(std::string_view peer_id);
  // The local key package and capability advert, signed, to the peer, as a
  // new message.
  std::expected<void, ProtocolError> send_key_package(std::string_view peer, bool session_reset);
  // Whether a push may send the message of the peer's last push again. A
  // re-push of a push the peer never answered does, while that message
  // carries the current package and advert, is not a reset and is less
  // than an hour old: what the peer holds of it then counts toward the
  // copy. Any other push is a new message, since a peer that answered may
  // have used up its copy, and a copy would be taken for a duplicate.
  enum class KeyPackageFrameUse { New, SameWhileUnchanged };
  std::expected<void, ProtocolError> push_key_package(std::string_view peer, bool session_reset,
                                                      KeyPackageFrameUse use);
  // Marks the push to `peer` as heard when `message_id` is the frame it
  // carries: the peer's own acknowledgement, so a frame from it no longer
  // hurries the next push.
  void note_key_package_acknowledged(std::string_view peer, const platform::codec::Uuid& message_id);
  // The signed "__MLS_KEY_PKG__" control message carrying `payload` to the peer.
  std::expected<core::Message, ProtocolError> build_key_package_frame(std::string_view peer,
                                                                     const KeyPackagePayload& payload);
  // The key package and this device's capability advert (and its Nostr key
  // when the Nostr link exists), as pushed to peers and published.
  KeyPackagePayload build_key_package_payload(const mls::KeyPackageBundle& bundle, bool session_reset) const;
  // A key package to each listed peer not pushed to yet.
  void backfill_rich_capability(const std::vector<std::string>& peers) override;
  // The inbound "__MLS_KEY_PKG__" handler; `payload` follows the prefix.
  void handle_key_package_message(std::string_view sender, std::string_view payload, bool signature_verified,
                                  std::optional<std::int64_t> signed_timestamp);
  // Keeps the peer's key package in memory and in its record.
  void store_peer_key_package(std::string_view sender, ByteView key_package, std::uint64_t remaining_lifetime_ms);
  // The peer's stored key-package record, if one is readable.
  // An expired one is deleted instead, when `share` admits it.
  std::optional<ReceivedKeyPackage> load_peer_key_package(std::string_view peer_id,
                                                          protocol::DeleteShare* share = nullptr);
  // Reads the stored key package into the kept ones unless it is there.
  void cache_peer_key_package(std::string_view peer_id);
  // Forgets the peer's kept key package and deletes its record.
  void delete_peer_key_package_record(std::string_view peer_id);
  // The advert of a key-package payload into the capability sets and record.
  void apply_capability_advert(std::string_view sender, const KeyPackagePayload& payload, bool signature_verified);
  // A sealed frame from `sender` opened; `json_envelope` when it came in
  // the JSON envelope form. A peer that takes the binary form and still
  // seals for us in JSON never got our advert: our key package goes to it
  // again.
  void note_envelope_form(std::string_view sender, bool json_envelope);
  PeerCapabilityLookup load_peer_capabilities(std::string_view peer_id);
  void persist_peer_capabilities(std::string_view peer_id, const PeerCapabilityRecord& record);
  // Capabilities a group commit or group Welcome authenticated for a
  // member: data version 2 (and 6), rich version 1. Nothing for the local
  // user or a peer that advertised them; the attested sets start over when
  // a new peer would pass 1000; a record unreadable this launch is left
  // alone.
  void record_attested_data_capability(std::string_view peer_id, const Bytes& versions);
  void record_attested_rich_capability(std::string_view peer_id, const Bytes& versions);

  // Imports the peer's key package into the manager; a package outside its
  // validity window by this device's clock warns (once per peer) and, when
  // expired, is forgotten with its record.
  std::expected<void, ProtocolError> import_peer_key_package(const MlsManagerHandle& manager, std::string_view peer_id,
                                                             ByteView key_package);
  // The host's own Welcome processing and decryption.
  std::expected<mls::GroupRoster, ProtocolError> mls_process_welcome_core(const mls::WelcomeMessage& welcome);
  std::expected<std::optional<Bytes>, ProtocolError> mls_decrypt_from_user_core(
      const sealed::EncryptedMessage& envelope, std::string_view sender);
  // The host's manual session operations: each a guarded MLS-manager call
  // and the bookkeeping that keeps the session state in step with it.
  // Creating records the session Pending but sends nothing: the Welcome is
  // the host's to deliver.
  std::expected<mls::WelcomeMessage, ProtocolError> mls_create_session_core(std::string_view peer_id);
  std::expected<mls::GroupRoster, ProtocolError> mls_join_session_core(const mls::WelcomeMessage& welcome);
  std::expected<std::optional<Bytes>, ProtocolError> mls_decrypt_core(const sealed::EncryptedMessage& envelope);
  std::expected<void, ProtocolError> mls_import_key_package_core(std::string_view user_id, ByteView key_package);
  // After a manual decryption that yielded plaintext: may confirm the
  // peer's session and then sends what waited for it.
  void confirm_session_after_decrypt(std::string_view peer_id);
  // After a manually applied Welcome: the inviter speaks MLS, its session
  // is confirmed, and what waited in both directions goes through.
  void confirm_session_after_welcome(std::string_view peer_id);
  // The relay's and the gateway's answers to the address declaration.
  void handle_relay_address_declared(std::string_view declared);
  void handle_relay_declaration_refused(std::string_view reason);
  void handle_gateway_address_declared(std::string_view declared);
  void handle_gateway_declaration_refused(std::string_view reason);
  // The address, public key and signature over the gateway's 32-byte challenge.
  std::expected<AddressDeclaration, ProtocolError> build_gateway_address_declaration(ByteView challenge);

  // Adds the control signature; without an MLS manager the frame goes out
  // unsigned (and is logged so).
  std::expected<void, ProtocolError> sign_control_message(core::Message& message);

  // Whether initialize_mls has installed the MLS manager.
  bool mls_initialized() const;
  // Whether a one-to-one session with the peer exists; none without MLS.
  std::expected<bool, ProtocolError> mls_has_session(std::string_view peer_id);
  // Whether this side joined its session with the peer from the peer's
  // Welcome rather than created it; an error counts as no.
  bool session_joined_by_welcome(std::string_view peer_id);
  // Gate bookkeeping of a verified control frame: the peer runs encryption
  // (and, after a version-2 signature, is held to it); each fact is written
  // to the secure storage once per run.
  void record_encryption_capable_peer(std::string_view peer_id);
  // The identity key pair control signatures are made with.
  std::expected<mls::IdentityKeyPair, ProtocolError> control_signer();
  void persist_control_freshness(std::string_view peer_id);
  // Stores the peer's entry with the signed time of the session reset acted on.
  void persist_spent_reset_mark(std::string_view peer_id, std::int64_t reset_ms);
  bool is_encryption_capable(std::string_view peer_id) const;
  bool holds_control_freshness(std::string_view peer_id) const;
  // A new gateway carrier may warn at once about a refused or mismatched
  // address declaration: both gateway warning timers are cleared.
  void reset_gateway_warning_limits();

  // The encryption-capable and freshness-proved peers of earlier runs, at
  // most 16384 records looked at; nothing is deleted.
  void restore_encryption_capable_peers();
  // Pool C: the capability sets, session peers first; never fails.
  void restore_peer_capabilities(protocol::LaunchDeleteBudget& pool, const MlsManagerHandle& manager);

  // sessions/: one-to-one sessions: establishment, Welcome lifecycles and confirmations
  SessionLayerState& session_layer() { return *sessions_; }
  // A new Welcome lifecycle in Created; refused while the peer's current
  // one is still active (Created, SendAttempted, Failed).
  std::expected<void, ProtocolError> create_welcome_lifecycle(std::string_view peer_id, std::string_view group_id,
                                                              const core::Message& welcome_message,
                                                              std::string_view source_event);
  // Moves the peer's lifecycle along a legal move and stores it; moving to
  // the current state changes nothing.
  std::expected<void, ProtocolError> transition_welcome_lifecycle(std::string_view peer_id,
                                                                  protocol::WelcomeState target,
                                                                  std::string_view source_event);
  // A failed Welcome send or an unconfirmed one (reason Timeout): retried
  // with backoff, given back when no link could carry it, given up once the
  // retries or the deadline are spent. True only when it was already Sent.
  std::expected<bool, ProtocolError> handle_welcome_send_failure(std::string_view peer_id,
                                                                 protocol::DeliveryFailureCode reason,
                                                                 std::optional<std::string_view> reason_text,
                                                                 bool no_carrier, std::string_view source_event);
  // The peer was reported out of reach: the Welcome sleeps 15 s, doubling
  // per park up to 600 s, and the send that did not arrive is not counted.
  std::expected<void, ProtocolError> handle_recipient_unreachable(std::string_view peer_id,
                                                                  std::optional<std::string_view> reason_text);
  // Puts the peer's Welcome to sleep for `delay_secs`; always false.
  std::expected<bool, ProtocolError> park_welcome(std::string_view peer_id, protocol::DeliveryFailureCode reason,
                                                  std::optional<std::string_view> error_text, std::uint32_t delay_secs);
  std::uint64_t welcome_retry_delay_ms(std::string_view peer_id, std::uint32_t attempt) const;
  // The Welcome was given up: the session with the peer failed.
  void fail_messages_after_welcome_exhausted(std::string_view peer_id);
  // Builds and signs the Welcome frame once, creates the lifecycle and makes
  // the first attempt; true only when the lifecycle is already Sent.
  std::expected<bool, ProtocolError> send_session_welcome(std::string_view peer_id,
                                                          const mls::WelcomeMessage& welcome);
  // One delivery attempt: parks without a link, gives up past the deadline,
  // otherwise counts and hands the frame to the links. True only when Sent.
  std::expected<bool, ProtocolError> attempt_welcome_send(std::string_view peer_id, std::string_view source_event);
  // Creates the session from the peer's key package and sends the Welcome;
  // none when a session already existed.
  std::expected<std::optional<mls::WelcomeMessage>, ProtocolError> establish_secure_session_core(
      std::string_view peer_id);
  // The send roads' establishment start: succeeds when a session exists, was
  // created (SessionNotReady instead while auto_establish_sessions is on, so
  // the message is queued), or an expired key package was discarded.
  std::expected<void, ProtocolError> ensure_session_for_send(const MlsManagerHandle& manager,
                                                             std::string_view recipient);
  // How far the session with the peer has come.
  std::expected<protocol::EstablishmentState, ProtocolError> classify_peer_session(std::string_view peer_id);
  // Whether the peer's session is confirmed and present; a stored
  // confirmation without a group is cleared.
  std::expected<bool, ProtocolError> reconcile_persisted_session(std::string_view peer_id);
  // Peers with an unconfirmed Welcome lifecycle created in the last 14 days.
  std::vector<std::string> unconfirmed_welcome_peers() const;
  // Deletes the session group and everything the session layer keeps for it.
  std::expected<void, ProtocolError> mls_delete_session(std::string_view peer_id);
  // The periodic confirmation pass: due confirmation retries, then probes,
  // then the key-package re-push for peers whose messages still wait.
  void process_session_confirmations(std::string_view trigger);
  // Prunes the probe schedule to the pending sessions and probes the due ones.
  void send_confirmation_probes(std::string_view trigger);
  // The periodic Welcome pass: unconfirmed sends time out, due retries go out
  // (20 of each per call); only a time-out's error is returned.
  std::expected<void, ProtocolError> process_welcome_timeouts();
  // Pushes the local key package again to a peer that answered the last push
  // with no Welcome, on an interval doubling from 30 s to 600 s (at most 10 s
  // once a frame came from the peer after a push it did not acknowledge).
  void repush_key_package(std::string_view peer_id);
  // Pushes the local key package again to every neighbour in reach that has
  // answered neither with its own nor with a session: 5 s apart for the
  // first eight pushes, then on a wait doubling up to 600 s (at most 10 s
  // once a frame came from the neighbour after a push it did not
  // acknowledge).
  void repush_key_package_to_silent_neighbors();
  // Sends the key package to the peer again (the same message while it is
  // unchanged) and counts the push; a refusal is logged and counted at the
  // next push.
  void push_key_package_again(std::string_view peer_id);
  // Sends one "__MLS_CONFIRM_PROBE__" to the peer, replacing its previous
  // probe, and holds the next one back at least 5 s.
  void send_confirmation_probe(std::string_view peer_id, std::string_view trigger);
  // Forgets the peer's confirmation retry and probe schedule, settling its
  // latest probe.
  void clear_confirmation_bookkeeping(std::string_view peer_id);
  // The peer whose Welcome lifecycle carries the frame with this id.
  std::optional<std::string> welcome_peer_for_frame(std::string_view message_id) const;
  // Whether the event may confirm the peer's session: only a decryption
  // while the both-create gate is up; acks, probes and retries only once
  // the peer's Welcome was at least handed to a link.
  bool source_event_may_confirm(std::string_view peer_id, std::string_view source_event) const;
  // Whether this side created the session with the peer and its Welcome is
  // still on the way (created, handed to a link or failed, not yet sent).
  bool own_welcome_in_flight(std::string_view peer_id) const;
  // The stored state, storing Pending when there is none.
  std::expected<protocol::SessionState, ProtocolError> ensure_session_pending(std::string_view peer_id,
                                                                              std::string_view source_event);
  // Applies an event to the peer's session; true when this call moved it
  // from Pending to Confirmed.
  std::expected<bool, ProtocolError> transition_session_state(std::string_view peer_id, std::string_view source_event);
  void clear_both_create_gate(std::string_view peer_id);
  // The stored session state; all three need protocol-state storage to
  // persist (MlsNotInitialized without), load (none without) and clear
  // (nothing to do without).
  std::expected<void, ProtocolError> persist_session_state(std::string_view peer_id, protocol::SessionState state,
                                                           std::string_view source_event);
  std::expected<std::optional<protocol::SessionState>, ProtocolError> load_session_state(std::string_view peer_id);
  std::expected<void, ProtocolError> clear_session_state(std::string_view peer_id);

  // The Welcome handling's result when the id carried a peer's Welcome;
  // none for any other frame.
  std::optional<std::expected<void, ProtocolError>> handle_welcome_send_report(
      std::string_view message_id, std::optional<std::string_view> code, bool relay_stored,
      std::optional<protocol::TransportType> transport);
  // A host link's confirmation that a frame went out: settles the Welcome
  // it carried, if any.
  std::expected<void, ProtocolError> handle_confirm_sent(std::string_view message_id);
  // Whether the frame was a confirmation probe in flight; a probe's failure
  // counts against the link it named and backs the peer's probes off.
  bool handle_probe_send_failure(const platform::codec::Uuid& message_id,
                                 std::optional<protocol::TransportType> transport);
  // Moves a probed peer's next probe 15 s on, doubling per failure up to 600 s.
  void schedule_peer_backoff(std::string_view peer);

  // groups/: group messaging: membership, commits, relays and epoch forks
  group_mesh::GroupMeshState& group_mesh() { return *group_mesh_; }
  // Whether the user is an admin: the recorded admins when any is
  // recorded, else the creator; false without metadata; GroupNotFound for a
  // group MLS does not hold.
  std::expected<bool, ProtocolError> is_group_admin(std::string_view group_id, std::string_view user_id);
  // The cached member list, else the roster's proven members (cached and
  // checked for unproven leaves).
  std::expected<std::vector<std::string>, ProtocolError> group_member_list(std::string_view group_id) override;
  bool internet_transport_available();
  // Forgets a carrier id of `sender` in the seen group ids and the
  // deduplicator, so a later copy is processed afresh.
  void forget_seen_message_id(std::string_view sender, std::string_view message_id);
  // Records a carrier id of `sender` as seen now; trims the seen ids when
  // they pass the cap.
  void note_seen_group_message_id(std::string_view sender, std::string_view message_id);
  // Ages out seen carrier ids and buffered traffic (300 s), keeps the
  // newest 10,000 ids and looks for epoch forks among expired commits.
  void prune_group_mesh_state();

  // Reads the roster, refreshes the cached member list and reports leaves
  // that do not prove their identity (rate-limited); the proven members.
  std::expected<std::vector<std::string>, ProtocolError> report_unproven_group_leaves(std::string_view group_id);
  // "GROUP_LEAF_IDENTITY_UNPROVEN" once per (group, peer, site) in 300 s;
  // true when raised now.
  bool emit_unproven_leaf_warning(std::string_view group_id, std::string_view peer_id, group_mesh::GroupSite site,
                                  std::string_view detail);
  // The warn line and "protocol.group.unauthorized_membership_change" once
  // per (group, sender, enforced) in 300 s.
  void report_unauthorized_membership_change(std::string_view group_id, std::string_view sender,
                                             std::vector<std::string> added, std::vector<std::string> removed,
                                             std::string_view reason, bool enforced);

  // A signed message to the local user on the Internet link only, without
  // acknowledgement or outbox; NotStarted unless Running.
  std::expected<platform::codec::Uuid, ProtocolError> send_relay_control_message(std::string content);
  // Registers the group (trimmed name, members, admin flag) with the
  // relay; false when switched off, without an Internet link or when the
  // frame was refused.
  std::expected<bool, ProtocolError> register_group_with_relay(std::string_view group_id,
                                                               std::optional<std::string_view> name,
                                                               const std::vector<std::string>& members);

  // The host's group queries and operations.
  std::expected<mls::GroupRoster, ProtocolError> create_group(std::string_view name);
  std::expected<std::vector<std::string>, ProtocolError> list_groups();
  // None for a group this device does not hold.
  std::expected<std::optional<mls::GroupRoster>, ProtocolError> group_info(std::string_view group_id);
  std::expected<std::map<std::string, mls::GroupRole>, ProtocolError> group_roles(std::string_view group_id);
  std::expected<mls::GroupRole, ProtocolError> member_role(std::string_view group_id, std::string_view user_id);
  std::expected<GroupRichReadiness, ProtocolError> group_rich_readiness(std::string_view group_id);
  // The rich rule on a member list: ready when rich payloads are on and
  // every other member advertised or was attested rich version 1.
  GroupRichReadiness rich_readiness_of(const std::vector<std::string>& members) const;
  // One encryption, then one copy per member; the ids of what was sent.
  std::expected<std::vector<platform::codec::Uuid>, ProtocolError> send_group_message(
      std::string_view group_id, std::string text, std::optional<core::MessagePriority> priority,
      std::optional<std::string> reply_to);
  std::expected<std::vector<platform::codec::Uuid>, ProtocolError> forward_message_to_group_core(
      const core::Message& original, std::string_view group_id, std::optional<core::MessagePriority> priority);
  std::expected<std::vector<platform::codec::Uuid>, ProtocolError> send_group_payload(GroupSendRequest request);
  // One "__GRP_MLS_MSG__" copy to every member but the local user; each
  // keeps `plaintext`, when given, to be sealed anew for its member, and
  // `seal`, the seal of `ciphertext` when known.
  GroupFanOut fan_out_group_message(const GroupCiphertext& ciphertext, const std::vector<std::string>& members,
                                    core::MessagePriority priority,
                                    std::optional<std::string_view> plaintext = std::nullopt,
                                    std::shared_ptr<const group_mesh::GroupCopySeal> seal = nullptr);
  // Where a group copy's ciphertext stands in the group's current epoch;
  // none for another epoch, or when MLS cannot say.
  std::optional<mls::SessionSealing> group_copy_sealing(const group_mesh::GroupMlsMessagePayload& payload);
  // Records how far the member may have got once a link took its group
  // copy or a neighbour was handed it to carry: from the copy's kept seal,
  // else (a copy not kept) from MLS. Nothing for other frames.
  void note_released_group_copy(const core::Message& message);
  // Whether the member can no longer open the copy: its epoch or group is
  // gone, or the member's window passed it.
  bool group_copy_unopenable(std::string_view member, const group_mesh::GroupMlsMessagePayload& payload);
  // For a group copy, whether its member can still open it; none for any
  // other frame.
  std::optional<bool> group_copy_opens(const core::Message& message);
  // For a group copy (true; false for any other frame): seals it anew for
  // its member when the stored one can no longer open there, or links took
  // it unanswered often enough (`taken_unanswered`), and `link` (or, without
  // one, any link) can take it now.
  bool reseal_group_copy(core::Message& message, std::optional<protocol::TransportType> link, bool taken_unanswered);
  // The copy's content encrypted again at the current generation, signed
  // anew; left as it is when the member left the group, a leaf joined since
  // the message was first sealed (or who could open it then is not known),
  // the group's budget of frames to one member is spent, its content is not
  // kept, or a step fails.
  void seal_group_copy_anew(core::Message& message, group_mesh::GroupMlsMessagePayload payload);
  // The member's rich versions ([1]) and data versions ([2] or [2, 6]) as
  // this device knows them from adverts and attestations.
  std::optional<Bytes> rich_versions_for_peer(std::string_view user_id) const;
  std::optional<Bytes> data_versions_for_peer(std::string_view user_id) const;
  // An admin adds the invitee: Welcome to the invitee, commit to the others.
  std::expected<void, ProtocolError> invite_to_group(std::string_view group_id, std::string_view invitee);
  // The inbound "__GRP_MLS_WELCOME__" handler; never fails.
  void handle_group_welcome(std::string_view message_id, std::string_view sender, std::string_view payload);
  // Receiving: one ciphertext decrypted into an outcome (each logged), and
  // the inbound handlers of group messages and commits.
  GroupDecryptOutcome decrypt_group_payload(std::string_view group_id, Bytes ciphertext, std::string_view sender);
  DispatchOutcome handle_group_mls_message(const core::Message& carrier, std::string_view sender,
                                           std::string_view payload, std::optional<protocol::TransportType> arrival);
  void handle_group_commit_message(std::string_view carrier_id, std::string_view sender, std::string_view payload);
  // Applies one commit and judges the membership change it made.
  GroupCommitOutcome process_group_commit(std::string_view sender, std::string_view payload);
  // Reports an applied change the committer was not entitled to.
  CommitAuthorization authorize_commit_delta(std::string_view group_id, std::string_view sender,
                                             const std::vector<std::string>& added,
                                             const std::vector<std::string>& removed, bool matched);
  // Makes the bytewise-first candidate admin when no admin is recorded.
  void auto_promote_admin(std::string_view group_id, std::vector<std::string> candidates);
  // Drops this device's bookkeeping of a group it is no longer in; raises
  // the relay-sync change with `relay_reason` when the relay knew it.
  void forget_local_group(std::string_view group_id, std::string_view relay_reason);
  // Traffic that waits for its group: stored under the buffers' limits,
  // retried once the group advanced (commits first), aged out by the
  // pruning pass.
  void buffer_pending_commit(std::string_view group_id, group_mesh::PendingCommit commit);
  void buffer_pending_group_message(std::string_view group_id, group_mesh::PendingGroupMessage message);
  bool is_group_message_pending(std::string_view group_id, std::string_view id) const;
  // Drops the buffered copy under the carrier id whose ciphertext differs
  // from `ciphertext` (its sender sealed it anew); whether one was there.
  bool drop_pending_sealed_otherwise(std::string_view carrier_id, std::string_view ciphertext);
  // Whether any buffered commit applied.
  bool drain_pending_commits(std::string_view group_id);
  void drain_pending_group_messages(std::string_view group_id);
  // Whether the buffered commit leads to an epoch this device reached by
  // another commit (made on a concurrent branch).
  bool is_concurrent_commit(std::string_view group_id, const group_mesh::PendingCommit& entry) const;
  // The senders of expired concurrent commits join the group's other
  // branch; the first news of one makes the group suspect of a fork.
  void report_concurrent_committers(std::string_view group_id, const std::vector<std::string>& committers);
  // The acknowledgement a buffered message did not get on arrival; nothing
  // for a frame that came over no link.
  void send_deferred_delivery_ack(std::string_view recipient, std::string_view carrier_id,
                                  std::optional<protocol::TransportType> arrival);
  // Records a suspected epoch fork of the group and tells the host.
  void detect_epoch_fork(std::string_view group_id);
  // A document-sync frame that arrived inside a group message.
  void handle_sync_frame_bytes(std::string_view group_id, std::string_view sender, std::string_view frame);
  // One relay broadcast of a group ciphertext, tracked until its delivery
  // report; its message id.
  std::expected<platform::codec::Uuid, ProtocolError> send_relay_broadcast(const GroupCiphertext& ciphertext,
                                                                          core::MessagePriority priority);
  // The "__GRP_RELAY_BCAST__" frame (its message id set) to the relay.
  std::expected<void, ProtocolError> send_relay_broadcast_frame(const GroupCiphertext& ciphertext);
  // The broadcast's per-member copies, under its message id.
  void downgrade_relay_broadcast(std::string_view message_id, const group_mesh::RelayBroadcastEntry& entry);
  // Switched on, the group synced, the relay capable and the link up.
  bool relay_broadcast_usable(std::string_view group_id);
  // Tick duties: unanswered registrations (30 s) and broadcasts (60 s).
  void retry_relay_registrations();
  void retry_relay_broadcasts();
  // Maintenance: the Internet link's edges.
  void track_internet_relay_link();
  // The host's relay-sync queries and the relay's delivery report.
  GroupRelaySync group_relay_sync_state(std::string_view group_id) const;
  std::expected<bool, ProtocolError> request_group_relay_registration(std::string_view group_id);
  std::expected<void, ProtocolError> internet_group_report_received(std::string_view report);
  // The relay's group notices, by prefix; `arrival` none when replayed.
  void handle_group_relay_notice(std::string_view sender, std::string_view content,
                                 std::optional<protocol::TransportType> arrival, bool signature_verified);
  void handle_relay_group_created(std::string_view payload, std::optional<protocol::TransportType> arrival);
  void handle_relay_member_added(std::string_view sender, std::string_view payload,
                                 std::optional<protocol::TransportType> arrival);
  void handle_relay_group_info(std::string_view payload);
  void handle_relay_user_groups(std::string_view payload);
  void handle_relay_group_error(std::string_view payload);
  void handle_relayed_group_message(std::string_view payload);
  // Whether MLS holds the group (an unreadable answer counts as yes).
  bool group_held_under_mls(std::string_view group_id);
  // Offers the group's document versions to a peer that joined or was added.
  void offer_versions_on_contact(std::string_view group_id, std::string_view peer_id, std::string_view cause);
  // Managing a group. Roles and names: a metadata update on this device and
  // a notice to every other member, applied by receivers when the signed
  // sender is an admin there.
  std::expected<void, ProtocolError> set_member_role(std::string_view group_id, std::string_view user_id,
                                                     mls::GroupRole role);
  void handle_group_role_change(std::string_view message_id, std::string_view sender, std::string_view payload);
  std::expected<void, ProtocolError> rename_group(std::string_view group_id, std::string_view new_name);
  // The rename notice to every listed member but the local user.
  void send_group_rename_notice(const group_mesh::GroupRenamePayload& payload, const std::vector<std::string>& members);
  // The renamer of the held name, still an admin, sends that rename to
  // members added since.
  void share_own_rename(std::string_view group_id, const std::vector<std::string>& newcomers);
  // The shared admission of a received role change or rename: a repeated
  // carrier id is dropped silently, then the signed sender must be an admin
  // here (each refusal logged with its text); the group id once valid.
  struct AdminNoticeTexts {
    std::string_view verify_failed;
    std::string_view not_admin;
    std::string_view invalid_id;
  };
  std::optional<sealed::GroupId> admit_admin_notice(std::string_view message_id, std::string_view sender,
                                                    std::string_view group_id, const AdminNoticeTexts& texts);
  // `sent_at_ms`: the notice's signed time stamp, against which its rename
  // stamp is judged.
  void handle_group_rename(std::string_view message_id, std::string_view sender, std::string_view payload,
                           std::int64_t sent_at_ms);
  // Tells the other members, then drops the group on this device.
  std::expected<void, ProtocolError> leave_group(std::string_view group_id);
  // An admin commits one member's removal and tells everyone.
  std::expected<void, ProtocolError> remove_group_members(std::string_view group_id, std::string_view member);
  // A leave notice starts an election over who removes the leaver; the
  // maintenance pass hands the duty on while the leaver stays.
  void handle_group_leave_message(std::string_view message_id, std::string_view sender, std::string_view payload);
  void run_leave_elections();
  // "__GROUP_MEMBER_REMOVED__": acted upon only when signed by an admin.
  void handle_group_member_removed_notice(std::string_view sender, std::string_view payload,
                                          bool signature_verified);
  // Forgets the group's relay sync and pending registration; raises the
  // relay-sync change with `reason` when either was held.
  void end_relay_sync(std::string_view group_id, std::string_view reason);
  // The maintenance pass's repair of suspected epoch forks.
  void resolve_epoch_forks();
  // The roster's proven members, else the cached list, else none.
  std::vector<std::string> fresh_or_cached_members(std::string_view group_id);
  // The local MLS epoch of the group; none when it cannot be read.
  std::optional<std::uint64_t> local_group_epoch(std::string_view group_id);

  // data_sync::DataSyncPort
  std::expected<void, ProtocolError> send_directed_replication_frame(std::string_view group_id,
                                                                     std::optional<std::string_view> member,
                                                                     std::string_view frame) override;

  // media/: file and media transfers: chunks sent and admitted, descriptors, stale transfers
  // Sets up an outbound transfer and sends its first window: the checks in
  // a fixed order (nothing is registered on a refusal), the transport and
  // window, the persisted descriptor. The file id is the result. The
  // document sync's entry is the same operation with a purpose.
  std::expected<std::string, ProtocolError> send_media_core(std::string_view recipient, ByteView bytes,
                                                            std::string_view file_name,
                                                            core::ContentType content_type, MediaSendOptions options,
                                                            std::optional<protocol::DataPurpose> purpose);
  std::expected<std::string, ProtocolError> send_document_transfer(std::string_view recipient, ByteView bytes,
                                                                   std::string_view file_name,
                                                                   core::ContentType content_type,
                                                                   MediaSendOptions options,
                                                                   std::optional<protocol::DataPurpose> purpose);
  // The current link when it fits, else Internet, Wi-Fi Direct with a
  // direct link, BLE; "No available transport for media transfer".
  std::expected<protocol::TransportType, ProtocolError> choose_media_transport(std::string_view recipient);
  // One batch of a transfer's chunks as chunk messages on its link; a
  // sealing failure retires the transfer.
  std::expected<void, ProtocolError> send_media_chunks(const std::string& file_id,
                                                       const std::vector<std::uint32_t>& chunk_indexes);
  // Tick step: tops every transfer's window up; failures are logged.
  void pump_outbound_media();
  // Maintenance: gives up media transfers idle past the stale limit and
  // reports each to whoever waited for it.
  void expire_stale_media_transfers();
  void expire_stale_inbound_transfers();
  void forget_idle_inbound_contexts();
  void expire_stalled_outbound_media();
  // Aborts the transfer when it is still known and tells the host, unless
  // it belongs to the document layer or its send call failed.
  void retire_outbound_media(const std::string& file_id, std::string_view reason);
  // Removes the transfer with its chunk messages (from the outbox and the
  // retry queue too) and its descriptor, silently; none when unknown.
  std::optional<OutboundMedia> drop_outbound_media(const std::string& file_id);
  // Settlement of an acknowledged chunk message: the window reopens,
  // progress and "protocol.media.sent" for the host's files, and the
  // descriptor goes once every chunk is acknowledged.
  void settle_media_chunk_acknowledgement(const platform::codec::Uuid& message_id);
  // The transfer a chunk message belongs to, if it is tracked.
  std::optional<std::string> media_file_of_chunk_message(const platform::codec::Uuid& message_id) const;
  // Whether the recipient of a tracked chunk message acknowledged a chunk of
  // its transfer after the message first went out: it opens and keeps what
  // reaches it, so the chunk lacks frames rather than a key.
  bool chunk_transfer_answered_since_sent(const platform::codec::Uuid& message_id) const;
  // The back-off before resend `attempt` of a chunk message: the retry
  // schedule's, kept within what lets its recipient answer before the
  // transfer is given up.
  std::uint64_t chunk_retry_delay_ms(std::uint32_t attempt) const;
  // The admission of a decoded inbound chunk with what its sender declared;
  // true only when the chunk is held (stored, or it completed a file that
  // passed its checks), so that its sender never counts as delivered a
  // chunk refused, given up with its transfer, or left unstored.
  bool admit_inbound_chunk(std::string_view sender, std::string_view app_id, std::int64_t timestamp,
                           file_transfer::FileChunk chunk, file_transfer::MediaChunkSections declared);
  // A transfer holding every chunk: assembled, checked and reported; false
  // when the checks failed.
  bool finish_inbound_transfer(std::string_view sender, const std::string& file_id, const std::string& file_name);
  // Inbound chunks held in storage (media/held_chunks.cpp). Chunks are
  // stored only with a protocol-state storage and its record key.
  bool can_hold_chunks() const;
  // The record an accepted chunk is stored as: none when it need not be
  // (nothing to store it in, or its index is stored already); an error
  // (logged) when it cannot be written.
  std::expected<std::optional<Bytes>, std::string> held_chunk_record(std::string_view sender, std::string_view app_id,
                                                                     std::int64_t timestamp,
                                                                     const file_transfer::FileChunk& chunk,
                                                                     const file_transfer::MediaChunkSections& declared) const;
  // False (logged) when the storage refused it.
  bool store_held_chunk(std::string_view sender, const std::string& file_id, std::uint32_t chunk_index,
                        ByteView record);
  // The records of a transfer that ended; when one cannot be deleted, the
  // transfer is marked ended in storage so no start takes it up again.
  void forget_held_chunks(std::string_view sender, const std::string& file_id);
  // The mark, in the protocol-state storage or, when that refuses it, in
  // the secure storage (a bounded number there); logged when neither takes it.
  void mark_transfer_ended(const std::string& file_id, const std::string& mark);
  bool mark_transfer_ended_securely(const std::string& mark);
  // Maintenance: the records of transfers that ended go, and those whose
  // delete failed before are tried again.
  void forget_held_chunks_of_ended_transfers();
  // False (logged, and kept for a later try) when the storage refused it.
  bool delete_held_record(const std::string& key);
  void delete_undeleted_held_records();
  // Initialisation, while it may still fail: the stored chunks read, and
  // what ended transfers left deleted; nothing in the engine changes.
  HeldChunkRestore read_held_chunks();
  std::vector<std::string> list_secure_ended_marks();
  // Once the initialisation succeeded: the chunks read back into their
  // assemblies, with the contexts their chunk 0 declared; a whole file is
  // delivered.
  void take_up_held_chunks(HeldChunkRestore found);

  // The link an outbound media transfer pins the message to, if any.
  std::optional<protocol::TransportType> pinned_transport_for(const platform::codec::Uuid& message_id) const;

  // The stored descriptor of a pending outbound media transfer; a later
  // write replaces it; a failure is logged and returned. Clearing also drops
  // it from the in-memory table and deletes the record even when the table
  // did not hold it.
  std::expected<void, ProtocolError> persist_media_descriptor(const protocol::MediaTransferDescriptor& descriptor);
  void clear_media_descriptor(std::string_view file_id);
  // Drops the descriptor of a transfer a restart interrupted (one with no
  // transfer under way), so it is announced no more; false when there is none.
  bool forget_interrupted_media(std::string_view file_id);
  MediaState& media_state() { return *media_; }
  // Start step: restored descriptors with a purpose are dropped, the
  // others raise "protocol.media.resend_required".
  void settle_restored_media_descriptors();

  // storage/: protocol-state records: writes, restores and legacy adoption
  // Installs the secure storage and the protocol-state storage, then
  // establishes the record key in the secure storage; its failure (the slot
  // left empty) is returned.
  std::expected<void, ProtocolError> attach_storages(mls::SharedMlsStorage secure_storage,
                                                     protocol::SharedProtocolStateStorage state_storage,
                                                     protocol::SecureStorageKind kind);
  bool has_protocol_state_storage() const override;
  const protocol::RecordKeySlot& record_key() const;
  // REQUIRES: has_protocol_state_storage().
  protocol::ProtocolStateStorage& protocol_state_storage();
  // The one write path; succeeds doing nothing without storage.
  std::expected<void, protocol::StateStoreError> store_protocol_state(std::string_view category,
                                                                      std::string_view key_id, ByteView value);
  // The one read path; Absent without storage.
  std::expected<protocol::ProtocolStateRead, protocol::StateStoreError> read_protocol_state_record(
      std::string_view category, std::string_view key_id, protocol::DeleteShare* share);
  // The category's keys in the storage's order; NotFound and no storage
  // give none.
  std::expected<std::vector<std::string>, protocol::StateStoreError> list_protocol_state_keys(
      std::string_view category);
  // Writers: failures are logged and the unsaved state stays for a retry.
  void persist_lamport_clock(std::uint64_t clock);
  // Persists once the clock moved 64 or more (wrapping) past the last write.
  void maybe_persist_lamport_clock(std::uint64_t clock);
  void persist_nostr_watermark(std::int64_t watermark);
  void persist_dedup_seen_ids();
  // Called after the deduplicator recorded an id: the seen ids are unsaved.
  void note_seen_id_recorded();
  // Tick duty: when ids are unsaved and more than 31 or 5 s since the last write.
  void persist_dedup_if_due();
  std::expected<void, ProtocolError> persist_welcome_lifecycle(const protocol::WelcomeLifecycleRecord& record);
  std::expected<void, ProtocolError> clear_welcome_lifecycle(std::string_view peer_id);

  // Nothing without storage, for a file chunk or a confirmation probe;
  // failures are logged.
  void persist_outbox_entry(const delivery::OutboxEntry& entry);
  // The record of an ordinary entry the outbox let go of; a failure is logged.
  void delete_outbox_record(const platform::codec::Uuid& message_id);
  // Before a new message goes to any link: the record of the entry it will
  // get (an unsent one) when it asks for an acknowledgement and is
  // storable, saying a link took it where one is about to be asked
  // (`to_links_now`: it then counts as taken should this life end before
  // the answer); true when one was written, the storage's error when it
  // failed.
  std::expected<bool, ProtocolError> store_outbox_record_before_send(const core::Message& message,
                                                                     bool to_links_now);
  // Budget D alone: at most 2000 keys walked and 500 entries kept; fails
  // only when the listing fails.
  std::expected<void, ProtocolError> restore_outbox(protocol::LaunchDeleteBudget& budget);
  // Budget A: records and the old per-recipient queues (migrated to records)
  // back into the pending-session queue within its limits; fails only when
  // a listing fails.
  std::expected<void, ProtocolError> restore_pending_messages(protocol::LaunchDeleteBudget& budget);
  // One old per-recipient queue; an undecodable one is deleted (charged to
  // `share`) and reported Dropped.
  LegacyPendingQueueRead read_legacy_pending_queue(std::string_view recipient, protocol::DeleteShare& share);
  // Takes the recipient's migrated messages out of the queue again (and
  // their new records, when `clear_records`); the old queue stays on disk.
  void roll_back_legacy_migration(std::string_view recipient,
                                  const std::map<std::string, std::string, std::less<>>& migrated_ids,
                                  bool clear_records);
  // Budget B, strict: parked undecryptable messages back into the
  // decryption queue with their first arrival times.
  void restore_pending_decrypts(protocol::LaunchDeleteBudget& pool);
  // Adds the stored peers to the both-create gate.
  void restore_both_create_gate();
  // A usual share of budget C: the 16 most recently queued descriptors
  // younger than the outbox lifetime; fails only when the listing fails.
  std::expected<void, ProtocolError> restore_media_descriptors(protocol::LaunchDeleteBudget& budget);

  // The initialisation's changes after the identity is known: this device's
  // address, both storages with the record key, then everything restored;
  // the held chunks are read into `held`, to be taken up on success. The
  // caller rolls them back when this fails or throws.
  std::expected<void, ProtocolError> adopt_identity_and_restore(const std::string& address,
                                                                mls::SharedMlsStorage secure_storage,
                                                                protocol::SharedProtocolStateStorage state_storage,
                                                                protocol::SecureStorageKind kind,
                                                                const MlsManagerHandle& manager,
                                                                HeldChunkRestore& held);
  // The core restore of an initialisation: every persisted category in its
  // fixed order; the first listing failure, a poisoned MLS lock or a failed
  // session listing ends it with that error.
  std::expected<void, ProtocolError> restore_persisted_records(LaunchBudgets& budgets,
                                                               const MlsManagerHandle& manager);
  // Fails only when the listing fails (NotFound is an empty listing).
  std::expected<void, ProtocolError> restore_blocked_users();
  // Pool C: the confirmed set from the stored states of the manager's
  // sessions; a missing or undecodable state is stored again as Pending.
  std::expected<void, ProtocolError> restore_session_states(protocol::LaunchDeleteBudget& pool,
                                                            const MlsManagerHandle& manager);
  // Pool C: the kept key packages of peers without a session, at most 1000.
  std::expected<void, ProtocolError> restore_peer_key_packages(protocol::LaunchDeleteBudget& pool,
                                                               const MlsManagerHandle& manager);
  // Pool C: the map emptied, then refilled with the repaired records.
  std::expected<void, ProtocolError> restore_welcome_lifecycles(protocol::LaunchDeleteBudget& pool);

  // Moves the records earlier versions kept in the secure storage into the
  // protocol-state storage; never fails, retried until a run leaves nothing.
  void adopt_legacy_protocol_state();
  // The telemetry scrub secret from the secure storage, or a new one stored
  // there; skipped once it is known to be stored.
  void restore_scrub_secret();
  bool scrub_secret_persistent() const;
  // Loads or creates the stored Nostr signing secret and installs it on the
  // Nostr link; nothing without a Nostr link or once installed.
  void load_nostr_signing_secret();
  // The receive watermark back into the Nostr link.
  void restore_nostr_watermark();
  // Both of the above, once the host attached the Nostr link.
  void restore_nostr_state();
  // An inbound Nostr event's time: moves the link's watermark and writes it
  // once it is 300 s past the stored one.
  void note_nostr_event_time(std::int64_t created_at);
  // Writes the link's watermark when it differs from the one last written
  // (stop, pause and the release flush).
  void persist_moved_nostr_watermark();

  // Events a restore settled: raised now when Running, otherwise held like
  // emit_or_defer_event's.
  void emit_or_hold_restore_events(std::vector<ProtocolEvent> events);
  // Held frames: the record is written when a frame is taken (the caller
  // keeps the frame held when this fails) and deleted when it leaves.
  std::expected<void, protocol::StateStoreError> store_custody_record(
      const reliability::custody::CustodyEntry& entry);
  void delete_custody_record(const platform::codec::Uuid& id);
  // Writes the taken frame's record; a failure is logged and the frame
  // stays held.
  void persist_custody_record(const reliability::custody::CustodyEntry& entry);

  // The value the clock was last persisted at (moves without storage too).
  std::uint64_t lamport_persisted() const;

  void clear_pending_message_record(std::string_view message_id);
  void clear_pending_decrypt_record(std::string_view message_id) override;
  std::expected<void, ProtocolError> store_pending_decrypt_record(std::string_view key, std::string value) override;
  void emit_event_batch(std::vector<ProtocolEvent> events) override;
  void flush_protocol_state_on_release() noexcept;
  // Restores that need no MLS session. The Lamport clock's answers the
  // clock to run with (never below `current`) and marks it persisted; the
  // others draw their deletes from `pool`.
  std::uint64_t restore_lamport_clock(std::uint64_t current);
  void restore_seen_ids(protocol::LaunchDeleteBudget& pool);
  // Refills the custody store from the stored records, oldest first, within
  // its quotas (nothing is evicted) and the pool's remaining deletes.
  void restore_custody_records(protocol::LaunchDeleteBudget& pool);

  void restore_publication_slots();
  void restore_discovery_claim();
  const std::vector<NostrPublicationSlot>& publication_slots() const;
  const DiscoveryClaim& discovery_claim() const;

  // nostr_directory/: username resolution, key-package publication and the username claim
  // Queues a look-up of the normalised name at the Nostr link: true when a
  // new look-up was queued, false when one for that name is waiting or
  // running already; either way one "protocol.username.resolved" answers.
  std::expected<bool, ProtocolError> resolve_username(std::string_view username);
  // The host took the query of a waiting look-up: a resolution opens.
  void on_discovery_query_minted(std::string_view query_id, std::string_view username);
  // One opened discovery record (or retraction) by the event's author.
  void on_discovery_record(std::string_view query_id, std::string_view author, ByteView content);
  // Answers the resolution with what it gathered; nothing when unknown.
  void finish_username_resolution(std::string_view query_id);
  // Answers resolutions and waiting look-ups older than 30 s.
  void expire_username_lookups();
  // Answers every resolution and waiting look-up (the engine stops).
  void answer_username_lookups_on_stop();

  // The publication pass (at most once per 60 s): up to five slots, each
  // keeping one key package published under this device's address.
  void refresh_nostr_key_package_slots();
  // The claim pass (at most once per 60 s): the configured username claimed
  // while discovery is on, withdrawn otherwise, owed retractions resent.
  void maintain_username_claim();
  void persist_discovery_claim();
  // Whether the username was owed a retraction (it no longer is).
  bool forget_owed_retraction(std::string_view username);
  bool discovery_backoff_active(std::string_view username, platform::time::Instant now) const;
  // A key-package record a look-up of `queried_address` found: dispatched
  // as received over the Nostr link when it is that address's own signed
  // key-package message; other records are dropped at debug level.
  std::expected<void, ProtocolError> handle_published_key_package(ByteView plaintext,
                                                                  std::string_view queried_address);

  // The bytes of one key-package publication: this device's signed
  // "__MLS_KEY_PKG__" message to itself, under the older signed payload.
  std::expected<Bytes, ProtocolError> published_key_package_bytes(const mls::KeyPackageBundle& bundle);
  // This device's signed discovery record of `username`, as JSON.
  std::expected<std::string, ProtocolError> signed_discovery_record(const std::string& username,
                                                                    const transport::NostrTransport& link);
  // An empty answer to a look-up that never reached a relay, its name
  // taken off the link's queue.
  void answer_waiting_username_lookup(const std::string& username);

 private:
  Velkor(EngineConfig config, std::shared_ptr<const platform::time::Clock> clock);

  // top level (src/engine/*.cpp): construction, events, run states, the process tick and configuration updates
  void sweep_if_due();
  void run_periodic_maintenance();

  // Raises "protocol.security.warning".
  sealed::SecurityWarningSink security_warning_sink() const;

  // Start's offers to the peers of the listed one-to-one spaces.
  void offer_document_versions_on_start();

  // telemetry/: telemetry pipes, their dispatch and sampling, and the MLS records
  // Hands the enabled pipe the protocol-state storage with its record key
  // (when both are there) and the install id; run by enabling and again by
  // MLS initialisation, so a pipe enabled first gains them then.
  void attach_telemetry_state();
  // The "mls.initialized" record of an initialisation.
  void emit_mls_initialized();
  protocol::MlsRecord make_mls_record(protocol::MlsRecordKind kind, protocol::MlsContext context,
                                      std::optional<std::string_view> peer,
                                      std::optional<std::string_view> group) const;
  void reset_sampling_baseline();
  protocol::DeviceState current_device_state(const transport::TransportSnapshot& snapshot) const;

  // outbound/: messages built, handed to the links, acknowledged, kept in the outbox and retried
  // Retry pass pieces: the number of entries this pass may pop (refilling
  // the budget), and one due entry's resend.
  std::size_t retry_pass_limit();
  std::expected<void, ProtocolError> resend_due_entry(core::Message message, std::uint32_t attempt, bool anew);
  // Acknowledgement time-out below and at the retry limit.
  std::expected<void, ProtocolError> retry_timed_out(const platform::codec::Uuid& message_id, std::uint32_t attempts);
  std::expected<void, ProtocolError> give_up_timed_out(const platform::codec::Uuid& message_id, std::uint32_t attempts);

  std::expected<core::Message, ProtocolError> build_message(std::string_view recipient, std::string content,
                                                            core::MessagePriority priority,
                                                            std::optional<platform::codec::Uuid> reply_to,
                                                            std::optional<std::string> app_id);
  // The two verdicts of a host failure report that park a direct message.
  void handle_unreachable_report(const platform::codec::Uuid& message_id,
                                 std::optional<protocol::TransportType> transport, bool relay_stored);
  void handle_relay_pushed_report(std::string_view message_id, std::optional<protocol::TransportType> transport,
                                  bool stored);
  // The custody class a carried copy of the message asks for, if any.
  std::optional<std::string_view> custody_class_for(const core::Message& message) const;

  // Whether the peer's direct messages are parked as unreachable.
  bool is_parked_recipient(std::string_view peer_id) const;

  // relay/: frames carried for others: admission, forwarding, custody and the relay role
  void evaluate_relay_role();

  // Relay road pieces: the battery bias factor the relay role recorded,
  // one due frame's fan-out, a frame nobody took this tick, and the
  // custody hand-over toward a newly discovered neighbour.
  float relay_bias_factor() const;
  void forward_one(reliability::QueuedRelayFrame entry, const std::vector<transport::MeshNeighbor>& neighbors,
                   std::uint64_t fan_out);
  void requeue_or_drop(reliability::QueuedRelayFrame entry);
  void hand_held_frames_to(std::string_view peer);

  // inbound/: the receive core: frames accepted, gated, dispatched and delivered
  // Whether a message the receive core delivers is still wanted after its
  // event: handed back to the caller, or carried by the event alone.
  enum class DeliveredMessage : std::uint8_t { Returned, EventOnly };
  std::optional<core::Message> receive_step(DeliveredMessage delivered);
  // One frame through the receive core's steps, `key` its seen key (the
  // sender it claims and its id); the message when it is delivered to the
  // application (emptied into its event when EventOnly).
  std::optional<core::Message> accept_inbound_frame(core::Message frame, const reliability::SeenKey& key,
                                                    protocol::TransportType transport, DeliveredMessage delivered);
  struct GateFlags {
    bool signature_verified = false;
    bool signed_fresh = false;
  };
  // None when a gate refused the message.
  std::optional<GateFlags> pass_control_gates(const core::Message& message,
                                              std::optional<protocol::TransportType> transport);
  std::optional<GateFlags> check_control_freshness(const core::Message& message, bool version_two);
  DispatchOutcome route_control_message(const core::Message& message,
                                        std::optional<protocol::TransportType> transport, GateFlags flags);
  void handle_confirmation_probe(std::string_view sender);
  void handle_confirmation_ack(std::string_view sender);
  void handle_connection_request(std::string_view sender, std::string_view payload);
  void handle_connection_accepted(std::string_view sender, std::string_view payload);
  void handle_typing_indicator(std::string_view sender, std::string_view payload);
  void handle_read_receipt(std::string_view sender, std::string_view payload);
  void dispatch_service_route(const core::Message& message);
  void handle_custody_receipt_route(const core::Message& message, std::string_view payload);
  // Delivers under the shared-state lock; dropped without a word when it is poisoned.
  void deliver_event_quietly(ProtocolEvent event);
  // Acknowledges a received frame; a failure, also a thrown one, is logged
  // with `failure_text` and leaves the frame accepted.
  void acknowledge_received(const core::Message& message, protocol::TransportType transport,
                            std::string_view failure_text, bool unopened = false);
  // Forgets a refused frame's seen key so a resend is judged afresh.
  void forget_refused(const reliability::SeenKey& key);
  // Delivery: the received event, then the acknowledgement; false (the
  // frame, seen under `key`, neither acknowledged nor remembered) when the
  // event could not be raised. EventOnly moves the message's members,
  // except the sender, into the event.
  bool deliver_received(core::Message& message, const reliability::SeenKey& key, protocol::TransportType transport,
                        DeliveredMessage delivered);

  // links/: what the links report: neighbours, presence, and the gateway's and relay's capabilities
  // Forgets the peers not seen for more than 30 minutes.
  void evict_stale_known_peers();

  // Discovery's last step: the local key package to a peer not pushed to yet.
  void offer_key_package_on_discovery(std::string_view peer_id);
  // Discovery's document-sync steps: the peer's one-to-one space, then the
  // groups it shares with this device (listed once per run).
  void offer_document_versions_on_discovery(std::string_view peer_id);

  // peers/: blocked users and what unblocking resets
  // What unblocking a user resets so that the next contact starts from a
  // clean key exchange; every failure is logged and skipped
  // (engine/peers/unblock_reset.cpp).
  void reset_peer_state_on_unblock(std::string_view user_id);
  // Stores (blocked) or deletes the user's block record; a failure is
  // logged, remembered in unsaved_block_changes_ and returned.
  std::expected<void, ProtocolError> store_block_change(std::string_view user_id, bool blocked);
  // The Nostr link (when there is one) forgets the user's Nostr key.
  void forget_nostr_peer_key(std::string_view user_id);

  // mls/: the MLS manager: identity, key packages, capabilities and control signatures
  void restore_peer_capability_sets(const std::string& peer, const PeerCapabilityRecord& record);
  void record_attested_capability(std::string_view peer_id, const Bytes& versions, bool data_versions);

  // sessions/: one-to-one sessions: establishment, Welcome lifecycles and confirmations
  // Session-layer pieces: the group creation under the MLS read lock, the
  // SessionNotReady answer for a peer, and the in-memory state of a session
  // that is gone.
  std::expected<mls::WelcomeMessage, ProtocolError> create_mls_session(const MlsManagerHandle& manager,
                                                                      std::string_view peer_id);
  std::expected<void, ProtocolError> session_not_ready_for(std::string_view peer_id);
  void forget_session_layer_state(std::string_view peer_id);
  // Reachability of a peer with a Welcome lifecycle (engine/sessions/welcome_reachability.cpp):
  // discovery re-arms a waiting Welcome and rebuilds an expired one, as a
  // frame from the peer does for one whose retry is not coming soon; an
  // online report re-sends a Sent but unconfirmed one at most once per
  // throttle window and makes the peer's probe due; an absence report parks
  // a waiting one while no mesh link is up.
  void rearm_welcome_on_discovery(std::string_view peer_id);
  void rearm_welcome_on_frame(std::string_view peer_id);
  void rearm_welcome(std::string_view peer_id, std::string_view source_event);
  bool presence_resend_throttled(std::string_view peer_id);
  void resend_unconfirmed_welcome_on_presence(std::string_view peer_id);
  void reset_probe_schedule_on_presence(std::string_view peer_id);
  void park_welcome_on_absence(std::string_view peer_id);
  // Hand-over to document sync (engine/sessions/session_seams.cpp).
  void offer_document_versions_on_confirmation(std::string_view peer_id, std::string_view source_event);

  // media/: file and media transfers: chunks sent and admitted, descriptors, stale transfers
  // Cancels the peer's inbound assemblies with their contexts; how many.
  std::size_t cancel_inbound_transfers_from(std::string_view sender);
  // File and media chunks.
  // `transport`: the arrival link, none for a replayed chunk whose link was not recorded.
  ChunkOutcome handle_inbound_content(const core::Message& message, std::optional<protocol::TransportType> transport);
  ChunkOutcome handle_sealed_media_chunk(const core::Message& message,
                                         std::optional<protocol::TransportType> transport);
  // Chunk `index` of the transfer sealed for its recipient; chunk 0 also
  // carries the file's descriptions.
  std::expected<Bytes, ProtocolError> seal_media_chunk(const OutboundMedia& media, std::uint32_t index);
  // A sealed chunk message of a live transfer gets a fresh ciphertext, for
  // a resend whose stored one would not open. REQUIRES: its recipient's
  // session is confirmed.
  void reseal_media_chunk(core::Message& message);
  std::expected<std::vector<file_transfer::FileChunk>, ProtocolError> prepare_media_chunks(
      std::string_view file_id, std::string_view file_name, ByteView bytes, std::uint64_t chunk_size) const;
  bool document_transfer_admissible(std::string_view sender, const file_transfer::FileChunk& chunk,
                                    const protocol::DataPurpose& purpose);
  void report_inbound_failure(std::string_view sender, const std::string& file_id, const std::string& file_name,
                              const std::optional<protocol::DataPurpose>& purpose, std::string_view reason);
  // Seams toward the data layer (fetch registry, interest, arrivals).
  bool data_layer_fetch_pending(std::string_view sender, std::string_view hash) const;
  bool data_layer_doc_in_interest(std::string_view sender, std::string_view doc) const;
  void note_data_layer_fetch_activity(std::string_view sender, std::string_view hash);
  void on_data_transfer_arrived(std::string_view sender, const protocol::DataPurpose& purpose, Bytes bytes);
  // Attachment bytes over what the host may be handed (4194304): refused,
  // and their fetch ends "buffer_budget_exhausted".
  void refuse_oversized_attachment(std::string_view sender, std::string_view hash, std::uint64_t bytes);
  void on_data_transfer_failed(std::string_view sender, const protocol::DataPurpose& purpose,
                               std::string_view reason);

  // storage/: protocol-state records: writes, restores and legacy adoption
  // The roll-back snapshot of an initialisation, and putting it back (the
  // record key taken since is zeroed).
  std::unique_ptr<RestoreSnapshot> take_restore_snapshot() const;
  void roll_back_initialisation(RestoreSnapshot& snapshot);
  void adopt_legacy_category(std::string_view category, LegacyAdoptionRun& run);
  // Replaces both scrub-secret copies, wiping the old bytes.
  void install_scrub_secret(ByteView secret);
  // A session without a usable stored state: stored Pending, logged so.
  void bootstrap_pending_session(std::string_view peer);

  ProtocolConfig config_;
  std::shared_ptr<const platform::time::Clock> clock_;
  // Ids of the frames the engine builds: one system draw per sixteen ids,
  // unless a test put a source of its own in place.
  platform::crypto::BufferedRandom message_ids_buffered_;
  std::shared_ptr<platform::crypto::RandomSource> message_ids_source_;
  platform::crypto::RandomSource& message_ids_random() {
    return message_ids_source_ ? *message_ids_source_ : message_ids_buffered_;
  }
  std::string local_user_id_;
  std::shared_ptr<SharedStateLock> shared_;

  std::vector<ProtocolEvent> held_events_;
  std::uint64_t held_overflow_ = 0;

  std::unique_ptr<transport::TransportManager> transports_;
  std::unique_ptr<reliability::AckManager> ack_manager_;
  std::unique_ptr<reliability::RetryQueue> retry_queue_;
  std::unique_ptr<reliability::Deduplicator> deduplicator_;
  // The sender hashes of seen keys: this device's own and its peers'.
  std::unique_ptr<core::SenderHashMemo> sender_hashes_;
  std::unique_ptr<reliability::MeshRelayState> mesh_relay_;
  std::unique_ptr<reliability::RelayRole> relay_role_;
  std::unique_ptr<file_transfer::FileTransferManager> file_transfers_;
  std::unique_ptr<services::ServiceRegistry> services_;
  std::unique_ptr<datastore::DataStore> data_;
  std::unique_ptr<data_sync::DataSync> data_sync_;
  std::unique_ptr<reliability::custody::CustodyStore> custody_;
  std::unique_ptr<reliability::custody::CustodyReceipts> custody_receipts_;

  // Provisional until MLS initialisation restores or stores one.
  platform::codec::Uuid scrub_secret_;
  std::unique_ptr<TelemetryState> telemetry_;

  platform::time::Instant custody_sweep_at_;
  std::uint32_t dedup_dirty_count_ = 0;  // seen-id changes not yet persisted

  std::optional<std::uint8_t> battery_level_;
  bool charging_ = false;

  std::uint64_t lamport_clock_ = 0;
  std::unique_ptr<delivery::Outbox> outbox_;
  std::unique_ptr<delivery::PeerTransportOutcomes> transport_outcomes_;
  std::unique_ptr<delivery::UnroutedAcks> unrouted_acks_;
  std::unique_ptr<delivery::SentAcks> sent_acks_;
  std::unique_ptr<delivery::SentConnectionRequests> sent_connection_requests_;
  OutboundState outbound_;
  std::set<std::string, std::less<>> blocked_users_;
  // Users whose stored block record disagrees with blocked_users_ after a
  // failed write or delete; the next block or unblock of them stores again.
  std::set<std::string, std::less<>> unsaved_block_changes_;
  sealed::SecurityWarnings security_warnings_;
  std::unique_ptr<EngineStorage> storage_;
  std::unique_ptr<MediaState> media_;
  std::unique_ptr<InboundState> inbound_;
  std::unique_ptr<DirectoryState> directory_;
  std::unique_ptr<MlsState> mls_;
  std::unique_ptr<group_mesh::GroupMeshState> group_mesh_;
  std::unique_ptr<SessionLayerState> sessions_;
  std::unique_ptr<PendingSessionQueue> pending_session_;
  std::unique_ptr<protocol::DecryptionQueue> decryption_queue_;
  DecryptionState decryption_;
  std::map<std::string, platform::time::Instant, std::less<>> known_peers_;
  LinksState links_;
};

}  // namespace velkor::engine
