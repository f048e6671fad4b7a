// VelkorApi: the host-side engine object. It owns the core Velkor behind
// the protocol lock and beside it the state the host-facing methods keep
// for themselves: the event sink and queue, the host's transport
// callbacks, a mirror of the run state, the forced transport, the topology
// view, the link bridges' state. Thread-safe: every method may be called from any host thread; the
// protocol lock serialises the calls that reach the core. Lock order:
// protocol lock → shared state → event callback → event queue; the field
// locks of this object are taken alone or after the protocol lock, except
// telemetry_lifecycle, taken before it.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <type_traits>
#include <string>
#include <variant>
#include <vector>

#include "core/sync.h"
#include "engine/media/media_send_options.h"
#include "engine/outbound/send_options.h"
#include "ffi/api/event_sink.h"
#include "ffi/api/host_callbacks.h"
#include "ffi/api/host_records.h"
#include "ffi/api/protocol_lock.h"
#include "ffi/api/velkor_config.h"
#include "ffi/api/velkor_error.h"
#include "ffi/records/boundary_enums.h"
#include "ffi/records/link_records.h"
#include "ffi/records/message_records.h"
#include "ffi/records/mls_records.h"
#include "ffi/records/stats_records.h"
#include "ffi/records/telemetry_config_record.h"
#include "file_store/open/open_file_stores.h"
#include "mls/storage/mls_storage_backend.h"
#include "platform/base/bytes.h"
#include "platform/time/clock.h"
#include "protocol/establishment_state.h"
#include "protocol/storage/protocol_state_storage.h"
#include "protocol/topology.h"
#include "transport/router/dors_config.h"
#include "protocol/transport_type.h"

namespace velkor::engine {
class Velkor;
}
namespace velkor::transport {
class TransportManager;
}
namespace velkor::mls {
class MlsManager;
}
namespace velkor::telemetry {
class TelemetryPipeHandle;
}

namespace velkor::ffi {

class VelkorApi {
 public:
  // Maps the record onto the engine's configuration, validates it, builds
  // the core, registers the links whose switch is on (BLE, Wi-Fi Direct,
  // Internet, Reticulum, in that order) and installs the host event sink.
  static std::expected<std::shared_ptr<VelkorApi>, VelkorError> create(
      VelkorConfig config, std::shared_ptr<const platform::time::Clock> clock = platform::time::system_clock());
  ~VelkorApi();
  VelkorApi(const VelkorApi&) = delete;
  VelkorApi& operator=(const VelkorApi&) = delete;

  // ---- Protocol lock ----

  std::expected<ProtocolLock::Guard, VelkorError> lock_protocol(
      const std::source_location& site = std::source_location::current());
  ProtocolLock::Guard lock_protocol_recovering(const std::source_location& site = std::source_location::current());
  LockDiagnostics protocol_lock_diagnostics() const { return protocol_lock_.diagnostics(); }

  // The one way in for the host objects that share this engine (DataStore,
  // MeshServices): runs `body(core)` under the protocol lock, where
  // `body` answers std::expected<T, ProtocolError>. A poisoned lock is
  // LockPoisoned and runs nothing; a core error comes back through `convert`.
  template <typename F>
  auto run_shared(F&& body,
                  VelkorError (*convert)(const protocol::ProtocolError&) = &VelkorError::from_protocol_error,
                  const std::source_location& site = std::source_location::current())
      -> std::expected<typename std::invoke_result_t<F, engine::Velkor&>::value_type, VelkorError>;

  // ---- Events ----

  void set_event_callback(std::shared_ptr<EventCallback> callback);
  // The zeroed network-metrics event, to the host only.
  void emit_test_event();
  std::optional<std::string> poll_event();
  // Events the host layer raises itself: to the host only, never to the
  // core's listeners or telemetry. A failing host callback propagates.
  void dispatch_event(const protocol::ProtocolEvent& event);

  // ---- Run states and tick ----

  std::expected<void, VelkorError> start();
  std::expected<void, VelkorError> stop();
  std::expected<void, VelkorError> pause();
  std::expected<void, VelkorError> resume();
  std::expected<void, VelkorError> process();
  // False also when the protocol lock is poisoned.
  bool is_relay();
  // Never waits for the protocol lock.
  ProtocolState get_state() const;
  // Refuses every run after the built-in stores were given up.
  std::expected<void, VelkorError> ensure_stores_open(std::string_view method);

  // ---- MLS initialisation ----

  // Initialises MLS over the host's own storage (the export layer wraps the
  // host's providers), then binds every enabled link to the derived address
  // and re-installs the host's notifiers on them. Succeeds at once, without
  // touching either storage, when MLS is already initialised; only while
  // stopped.
  std::expected<void, VelkorError> initialize_mls(mls::SharedMlsStorage mls_storage,
                                                  protocol::SharedProtocolStateStorage state_storage);

  // ---- Identity ----

  // MlsNotInitialized before MLS initialisation; MLS failures as MlsError.
  std::expected<Bytes, VelkorError> get_identity_public_key();
  // Ed25519 signature (64 bytes) with the identity key. Refuses data that
  // begins like one of this identity's own signed records.
  std::expected<Bytes, VelkorError> sign_data(ByteView data);
  // Public key (32) ‖ signature (64) ‖ signed_data, with sign_data's refusal.
  std::expected<Bytes, VelkorError> identity_assertion(ByteView signed_data);
  std::expected<std::string, VelkorError> create_invite(std::optional<std::string_view> petname, bool sign);
  // Needs neither the protocol lock nor MLS.
  static std::expected<bool, VelkorError> verify_signature(ByteView public_key, ByteView data, ByteView signature);
  // The derived address once MLS is initialised.
  std::optional<std::string> local_address();
  // The Nostr link's public key as lower-case hex; none without that link.
  std::optional<std::string> nostr_get_public_key();

  // ---- Sessions and MLS by hand ----

  // None when a session already existed.
  std::expected<std::optional<WelcomeMessage>, VelkorError> establish_secure_session(std::string_view peer_id);
  // True when a re-key was started, false inside the peer's 30 s window.
  std::expected<bool, VelkorError> rekey_session(std::string_view peer_id);
  std::expected<protocol::EstablishmentState, VelkorError> get_establishment_state(std::string_view peer_id);
  // Only the key packages held in memory; false on a poisoned lock.
  bool has_pending_key_package(std::string_view peer_id);
  bool is_mls_initialized();
  // Group ids are checked before the protocol lock; core failures are
  // MlsError around the core error's text.
  // Creates the session and records it Pending; the Welcome is the host's
  // to deliver.
  std::expected<WelcomeMessage, VelkorError> mls_create_session(std::string_view user_id);
  std::expected<GroupDetails, VelkorError> mls_join_session(const WelcomeMessage& welcome);
  std::expected<GroupDetails, VelkorError> mls_process_welcome(const WelcomeMessage& welcome);
  // None when the message carried no application data.
  std::expected<std::optional<Bytes>, VelkorError> mls_decrypt(const EncryptedMessage& message);
  std::expected<std::optional<Bytes>, VelkorError> mls_decrypt_from_user(const EncryptedMessage& message);
  std::expected<void, VelkorError> mls_delete_session(std::string_view user_id);
  std::expected<void, VelkorError> mls_import_key_package(std::string_view user_id, ByteView key_package);
  // Straight to the MLS manager: a new session's Welcome is left pending for
  // the host; nothing is sent or recorded.
  std::expected<EncryptedMessage, VelkorError> mls_encrypt_for_user(std::string_view user_id, ByteView plaintext);
  std::expected<MlsKeyPackage, VelkorError> mls_generate_key_package();
  std::expected<MlsKeyPackage, VelkorError> mls_get_or_create_key_package();
  std::expected<void, VelkorError> mls_mark_key_package_synced(std::string_view package_id);
  std::expected<void, VelkorError> mls_clear_pending_welcome(std::string_view user_id);
  // Never failing: the empty answer on any failure.
  std::optional<WelcomeMessage> mls_get_pending_welcome(std::string_view user_id);
  std::vector<MlsKeyPackage> mls_get_pending_key_packages();
  bool mls_has_session(std::string_view user_id);
  std::vector<std::string> mls_list_sessions();

  // ---- Built-in file stores ----

  // Opens the sealed file stores under the two roots with the 32-byte key
  // and initialises MLS over them. Succeeds at once when MLS is already
  // initialised; only while stopped. The key is wiped on every path.
  std::expected<void, VelkorError> initialize_mls_with_file_stores(std::string_view mls_root,
                                                                   std::string_view state_root, Bytes store_key);
  // Gives the stores up for good (after stop()): every later write through
  // them fails, and this object cannot run again. Nothing open: no effect.
  std::expected<void, VelkorError> close_file_stores();

  // ---- Telemetry ----

  // Validates the settings before anything changes, then (under the
  // telemetry lifecycle lock) shuts down the running pipe with a 3 s
  // budget outside the protocol lock and starts the new one.
  std::expected<void, VelkorError> enable_telemetry(const TelemetryConfig& config, AppState app_state);
  // Detaches the pipe and shuts it down with a 3 s budget; without one, a
  // success that changes nothing.
  std::expected<void, VelkorError> disable_telemetry();
  // The running pipe's handle, or nullptr; takes only the telemetry_pipe
  // read lock.
  std::shared_ptr<telemetry::TelemetryPipeHandle> telemetry_pipe_handle();
  // The pseudonymous install id once MLS initialisation has established
  // the scrub secret.
  std::optional<std::string> telemetry_install_id();
  std::optional<TelemetryStats> telemetry_stats();

  // ---- Transport callbacks ----

  // Each keeps the callback (replacing the one of its kind) and installs
  // its notifier on the link of that kind, when one is registered.
  void set_ble_transport_callback(std::shared_ptr<BleTransportCallback> callback);
  void set_wifi_direct_transport_callback(std::shared_ptr<WifiDirectTransportCallback> callback);
  void set_reticulum_transport_callback(std::shared_ptr<ReticulumTransportCallback> callback);
  void set_nostr_transport_callback(std::shared_ptr<NostrTransportCallback> callback);
  // Installs every kept callback again (BLE, Wi-Fi Direct, Reticulum, Nostr)
  // on the links registered now. Must be called without the protocol lock.
  void install_transport_callbacks();

  // ---- Transport control ----

  std::expected<void, VelkorError> force_transport(protocol::TransportType type);
  void release_transport_lock();
  std::expected<void, VelkorError> remove_transport(protocol::TransportType type);
  // "Internet", "BLE", "WiFiDirect", "Reticulum", "Nostr" in the manager's order.
  std::vector<std::string> get_active_transports();
  // None without a link of that kind, and when the protocol lock is poisoned.
  std::optional<HostTransportMetrics> get_transport_metrics(protocol::TransportType type);
  // Kept for hosts built against it: ignores its arguments; the first call
  // in the process logs that it does.
  void update_transport_metrics(protocol::TransportType type, const HostTransportMetrics& metrics);
  bool should_escalate_to_wifi();
  // Written whole, without any check.
  std::expected<void, VelkorError> update_dors_config(const transport::router::DorsConfig& config);
  transport::router::DorsConfig get_dors_config();
  // Failing form: what send methods pass on as the message's forced link.
  std::expected<std::optional<protocol::TransportType>, VelkorError> read_forced_transport() const;

  // ---- Configuration, statistics and topology ----

  std::expected<void, VelkorError> update_ack_config(std::uint64_t default_timeout_ms, std::uint64_t max_pending_acks);
  std::expected<void, VelkorError> update_retry_config(const protocol::RetryConfig& retry);
  // Always leaves the deduplicator in the exact mode with the fixed Bloom
  // settings.
  std::expected<void, VelkorError> update_dedup_config(std::uint64_t max_tracked_messages,
                                                       std::uint64_t retention_time_secs);
  std::expected<void, VelkorError> update_relay_config(const protocol::RelaySettings& relay);
  std::expected<void, VelkorError> set_relay_priority(protocol::RelayPriority priority);
  // The live relay settings; the built-in ones when the protocol lock is
  // poisoned.
  protocol::RelaySettings relay_settings();
  std::expected<void, VelkorError> set_battery_state(std::uint8_t level, bool is_charging);
  std::optional<std::uint8_t> get_battery_level();
  bool get_is_charging();
  MeshRelayTunables get_mesh_relay_tunables();
  MeshRelayStats get_mesh_relay_stats();
  CustodyStats get_custody_stats();
  // Drops every frame held for others and deletes their stored records;
  // fails when a record could not be deleted.
  std::expected<void, VelkorError> erase_custody();
  DedupStats get_dedup_stats();
  std::uint64_t get_retry_queue_size();
  std::uint64_t get_pending_ack_count();

  std::vector<MessageStatsEntry> get_message_stats();
  std::uint8_t get_median_hops();
  std::uint64_t get_median_latency();
  float get_delivery_success_rate();
  std::expected<Topology, VelkorError> get_topology();

  // ---- Messaging (ids are 36-character lower-case UUID texts) ----

  std::expected<std::string, VelkorError> send_message(std::string_view recipient, std::string content,
                                                       core::MessagePriority priority,
                                                       std::optional<std::string> reply_to_msg);
  std::expected<std::string, VelkorError> send_message_rich(std::string_view recipient, std::string content,
                                                            RichMessageOptions options);
  std::expected<std::string, VelkorError> send_read_receipt(std::string_view recipient,
                                                            std::vector<std::string> message_ids);
  std::expected<std::string, VelkorError> send_presence_update(std::string_view recipient, PresenceStatus status);
  std::expected<std::string, VelkorError> send_typing_indicator(std::string_view recipient,
                                                                std::string_view conversation_id, bool is_typing);
  // Media sends: the transfer's file id. send_file sends content type file
  // without metadata.
  std::expected<std::string, VelkorError> send_file(std::string_view recipient, ByteView file_data,
                                                    std::string_view file_name);
  std::expected<std::string, VelkorError> send_media(std::string_view recipient, ByteView file_data,
                                                     std::string_view file_name, core::ContentType content_type,
                                                     std::optional<core::MediaMetadata> media_metadata);
  std::expected<std::string, VelkorError> send_media_rich(std::string_view recipient, ByteView file_data,
                                                          std::string_view file_name, core::ContentType content_type,
                                                          RichMediaOptions options);
  // Inbound assemblies driven by the host; its chunks count as sender
  // "manual:ffi". The id-only forms act only when one sender holds the id.
  std::expected<void, VelkorError> process_file_chunk(std::string file_id, std::uint32_t chunk_index,
                                                      std::uint32_t total_chunks, std::uint64_t file_size,
                                                      std::string file_name, std::string file_checksum, Bytes data);
  std::optional<FileProgress> get_file_progress(std::string_view file_id);
  std::expected<void, VelkorError> finalize_file(std::string_view file_id);
  std::expected<void, VelkorError> cancel_file_transfer(std::string_view file_id);
  // One receive step: the next message for the host as its JSON object
  // text, or none. Never fails.
  std::optional<std::string> receive_message();
  // Re-sends a received message (its JSON text) to another user with the
  // forwarding provenance one hop further.
  std::expected<std::string, VelkorError> forward_message(std::string_view original_json, std::string_view recipient,
                                                          std::optional<core::MessagePriority> priority);

  // ---- Groups ----

  std::expected<GroupDetails, VelkorError> create_group(std::string_view name);
  std::expected<std::vector<std::string>, VelkorError> list_groups();
  // None for a group this device does not hold.
  std::expected<std::optional<GroupDetails>, VelkorError> get_group_info(std::string_view group_id);
  // User id to "admin" or "member".
  std::expected<std::map<std::string, std::string>, VelkorError> get_group_roles(std::string_view group_id);
  std::expected<std::string, VelkorError> get_member_role(std::string_view group_id, std::string_view user_id);
  std::expected<GroupRichReadiness, VelkorError> group_rich_readiness(std::string_view group_id);
  std::expected<void, VelkorError> invite_to_group(std::string_view group_id, std::string_view user_id);
  std::expected<void, VelkorError> remove_from_group(std::string_view group_id, std::string_view user_id);
  // Transport failures as SendFailed.
  std::expected<void, VelkorError> leave_group(std::string_view group_id);
  std::expected<void, VelkorError> rename_group(std::string_view group_id, std::string_view new_name);
  // The role text ("admin" or "member" in any letter case) is checked before
  // the lock is taken.
  std::expected<void, VelkorError> set_member_role(std::string_view group_id, std::string_view user_id,
                                                   std::string_view role);
  // The ids of the copies sent; transport failures as SendFailed.
  std::expected<std::vector<std::string>, VelkorError> send_group_message(
      std::string_view group_id, std::string content, std::optional<core::MessagePriority> priority,
      std::optional<std::string> reply_to_msg);
  std::expected<std::vector<std::string>, VelkorError> forward_message_to_group(
      std::string_view original_json, std::string_view group_id, std::optional<core::MessagePriority> priority);

  // ---- Contacts ----

  std::expected<std::string, VelkorError> send_connection_request(std::string_view recipient_id,
                                                                  std::string_view sender_name,
                                                                  std::optional<Bytes> key_package,
                                                                  std::optional<std::string> initial_message);
  std::expected<std::string, VelkorError> accept_connection_request(std::string_view requester_id,
                                                                    std::string_view display_name,
                                                                    std::optional<Bytes> key_package);
  std::expected<std::string, VelkorError> cancel_connection_request(std::string_view recipient_id);
  std::expected<std::string, VelkorError> reject_connection_request(std::string_view requester_id);
  std::expected<void, VelkorError> block_user(std::string_view user_id);
  std::expected<void, VelkorError> unblock_user(std::string_view user_id);
  // Exact, case-sensitive.
  std::expected<bool, VelkorError> is_user_blocked(std::string_view user_id);
  // In ascending byte order.
  std::expected<std::vector<std::string>, VelkorError> get_blocked_users();

  // ---- Neighbour reports ----

  // Runs the core's discovery pass for the peer and, unless it is blocked,
  // raises "protocol.neighbor.discovered" after the protocol lock is
  // released. `transport` is the host-layer link label ("BLE", "WiFiDirect",
  // ...). An empty peer id does nothing.
  std::expected<void, VelkorError> report_neighbor(std::string_view peer_id, std::string_view transport,
                                                   std::optional<std::int16_t> rssi);

  // ---- BLE bridge ----

  std::expected<void, VelkorError> ble_peer_discovered(std::string_view peer_id, std::int16_t rssi);
  std::expected<void, VelkorError> ble_peer_lost(std::string_view peer_id);
  std::expected<void, VelkorError> ble_status_changed(bool is_available);
  std::expected<void, VelkorError> ble_set_peer_mtu(std::string_view peer_id, std::uint32_t max_payload);
  std::expected<void, VelkorError> ble_clear_peer_mtu(std::string_view peer_id);
  // Hands the fragment to the link, then drains the receive core, taking
  // the protocol lock anew for every message.
  std::expected<void, VelkorError> ble_fragment_received(std::string_view peer_id, ByteView fragment);
  std::optional<OutboundPacket> ble_get_next_fragment();
  std::uint64_t ble_undersized_mtu_reports();
  std::uint64_t ble_fragment_fallback_count();
  std::uint64_t ble_recipient_not_among_peers_count();
  std::uint32_t ble_get_peer_count();
  // Kept for the host's interface; fragments are not taken back.
  void ble_return_fragment() {}

  // ---- Wi-Fi Direct bridge ----

  std::expected<void, VelkorError> wifi_direct_status_changed(bool is_available);
  std::expected<void, VelkorError> wifi_direct_peer_connected(std::string_view peer_id);
  std::expected<void, VelkorError> wifi_direct_peer_disconnected(std::string_view peer_id);
  std::expected<void, VelkorError> wifi_direct_message_received(std::string_view peer_id, ByteView data);
  std::optional<OutboundPacket> wifi_direct_get_next_message();

  // ---- Internet bridge ----

  std::expected<void, VelkorError> internet_status_changed(bool is_connected);
  std::optional<InternetOutboundMessage> internet_get_next_message();
  void internet_confirm_sent(std::string_view message_id);
  void internet_send_failed(std::string_view message_id);
  void internet_send_failed_with_reason(std::string_view message_id, std::optional<std::string_view> reason);
  std::expected<void, VelkorError> internet_message_received(std::string_view peer_id, ByteView data);
  void internet_peer_presence(std::string_view peer_id, bool online, std::optional<std::uint64_t> last_seen_ms);
  std::vector<std::string> internet_presence_watchlist();
  std::expected<void, VelkorError> internet_relay_capabilities(const std::vector<std::string>& capabilities);
  // The relay's delivery report for a group broadcast, as JSON.
  std::expected<void, VelkorError> internet_group_report_received(std::string_view report_json);
  // True when already synced or the registration was sent.
  std::expected<bool, VelkorError> request_group_relay_registration(std::string_view group_id);
  // Fails only with a poisoned lock.
  std::expected<GroupRelaySyncState, VelkorError> group_relay_sync_state(std::string_view group_id);

  // ---- Reticulum bridge ----

  std::expected<void, VelkorError> reticulum_status_changed(bool is_connected);
  std::optional<ReticulumOutboundMessage> reticulum_get_next_message();
  void reticulum_confirm_sent(std::string_view message_id);
  void reticulum_send_failed(std::string_view message_id);
  void reticulum_send_failed_with_reason(std::string_view message_id, std::optional<std::string_view> reason);
  std::expected<void, VelkorError> reticulum_message_received(std::string_view peer_id, ByteView data);
  void reticulum_peer_presence(std::string_view peer_id, bool online, std::optional<std::uint64_t> last_seen_ms);
  std::vector<std::string> reticulum_presence_watchlist();
  std::expected<void, VelkorError> reticulum_gateway_capabilities(const std::vector<std::string>& capabilities);
  // The relay's and the gateway's answers to the address declaration
  // (recovering lock, never failing), and the gateway's signed proof.
  void internet_address_declared(std::string_view address);
  void internet_address_declaration_refused(std::string_view reason);
  void reticulum_address_declared(std::string_view address);
  void reticulum_address_declaration_refused(std::string_view reason);
  std::expected<AddressDeclaration, VelkorError> gateway_address_declaration(ByteView challenge);

  // ---- Nostr bridge ----

  // Stores the flag, sets the link Available or Disconnected, flushes the
  // outbox on a change to connected and raises "protocol.transport.switched"
  // on every report.
  std::expected<void, VelkorError> nostr_status_changed(bool is_connected);
  // None while the last report said disconnected.
  std::optional<NostrOutboundEvent> nostr_get_next_message();
  void nostr_confirm_sent(std::string_view message_id);
  void nostr_send_failed(std::string_view message_id);
  void nostr_send_failed_with_reason(std::string_view message_id, std::optional<std::string_view> reason);
  // Unseals, queues and processes one relay event's frame; `received_at`
  // (the event's time) moves the receive watermark.
  std::expected<void, VelkorError> nostr_message_received_at(std::string_view nostr_pubkey, ByteView data,
                                                             std::optional<std::uint64_t> received_at);
  std::optional<NostrQuery> nostr_get_next_query();
  std::expected<void, VelkorError> nostr_query_event_received(std::string_view query_id, std::string_view event_json);
  void nostr_query_completed(std::string_view query_id);
  std::optional<std::string> nostr_get_subscription_filter(std::string_view filter_key);
  // True when a new look-up was queued, false when one for the same
  // normalised name is in flight; one "protocol.username.resolved" answers.
  std::expected<bool, VelkorError> resolve_username(std::string_view username);

  // The switches of the constructor's record, in the order BLE, Wi-Fi
  // Direct, Internet, Reticulum, Nostr.
  struct EnabledTransports {
    bool ble = false;
    bool wifi_direct = false;
    bool internet = false;
    bool reticulum = false;
    bool nostr = false;
  };
  const EnabledTransports& enabled_transports() const { return enabled_transports_; }

 private:
  VelkorApi(std::unique_ptr<engine::Velkor> core, std::shared_ptr<const platform::time::Clock> clock,
            const VelkorConfig& config);

  // Runs `body(core)` while `guard` holds the protocol lock. A failed host
  // callback inside releases the lock healthy before it propagates: the
  // host broke its own call, the engine's state is intact.
  template <typename F>
  decltype(auto) with_core(ProtocolLock::Guard& guard, F&& body);

  std::expected<core::PoisonableRwLock<ProtocolState>::WriteGuard, VelkorError> write_state();
  // The text sends' common body: protocol lock, forced transport, the core's
  // send, the id as text.
  std::expected<std::string, VelkorError> send_text(std::string_view recipient, std::string content,
                                                    engine::SendMessageOptions options);
  // The media sends' common body: protocol lock, the core's media send,
  // the send error conversion.
  std::expected<std::string, VelkorError> send_attachment(std::string_view recipient, ByteView file_data,
                                                          std::string_view file_name, core::ContentType content_type,
                                                          engine::MediaSendOptions options);
  // Runs a fallible core operation under the protocol lock taken in `guard`
  // and converts its error for the host.
  std::expected<void, VelkorError> run_core(
      ProtocolLock::Guard& guard,
      const std::function<std::expected<void, protocol::ProtocolError>(engine::Velkor&)>& operation);
  std::expected<void, VelkorError> run_transition(
      std::expected<void, protocol::ProtocolError> (engine::Velkor::*transition)(), ProtocolState next);

  struct TransportCallbacks {
    std::shared_ptr<BleTransportCallback> ble;
    std::shared_ptr<WifiDirectTransportCallback> wifi_direct;
    std::shared_ptr<ReticulumTransportCallback> reticulum;
    std::shared_ptr<NostrTransportCallback> nostr;
  };
  void install_notifier(protocol::TransportType kind, std::function<void()> notify);
  void install_ble_notifier(std::shared_ptr<BleTransportCallback> callback);
  void install_wifi_direct_notifier(std::shared_ptr<WifiDirectTransportCallback> callback);
  void install_reticulum_notifier(std::shared_ptr<ReticulumTransportCallback> callback);
  void install_nostr_notifier(std::shared_ptr<NostrTransportCallback> callback);

  // Whether a peer one mesh link lost is still reachable over the other:
  // from BLE, among the Wi-Fi Direct link's connected peers; from Wi-Fi
  // Direct, among the BLE bridge's peers.
  bool peer_on_other_mesh_link(std::string_view peer_id, bool from_ble);
  // "protocol.transport.switched" when Wi-Fi Direct goes from no connected
  // peer to some, or back.
  void report_wifi_direct_transition(bool had_peer, bool has_peer);
  // Forgets the peer's link state and raises "protocol.neighbor.lost".
  std::expected<void, VelkorError> report_neighbor_lost(std::string_view peer_id);
  // Calls the receive core until it yields nothing, under the held lock.
  void drain_receive_core(ProtocolLock::Guard& guard);

  // The BLE peers the host reported in range and not yet lost.
  struct BlePeerEntry {
    std::string peer_id;
    std::uint64_t last_seen_ms = 0;  // wall clock
    std::int16_t rssi = 0;
  };
  struct BleState {
    std::map<std::string, BlePeerEntry, std::less<>> peers;
    std::uint32_t peer_count = 0;  // always peers.size() while unlocked
  };

  // The built-in file stores: none open (never, or released after a failed
  // MLS initialisation), open (shared with the core), or given up for good.
  struct FileStoresSlot {
    enum class State : std::uint8_t { Empty = 0, Open = 1, Closed = 2 };
    State state = State::Empty;
    file_store::SealedFileStores stores;  // Open only
  };
  static constexpr std::string_view kFileStoresField = "file_stores";
  static constexpr std::string_view kStateField = "state";
  static constexpr std::string_view kVisualizerField = "visualizer";
  static constexpr std::string_view kMlsManagerField = "mls_manager";
  static constexpr std::string_view kTelemetryLifecycleField = "telemetry_lifecycle";
  static constexpr std::string_view kTelemetryPipeField = "telemetry_pipe";

  // The links whose switch is on (BLE, Wi-Fi Direct, Internet, Reticulum,
  // Nostr), fresh and bound to `local_id`, each replacing the one of its
  // kind. A Nostr link that cannot be built fails the whole call with
  // InvalidConfig "Failed to create Nostr keypair: …" and registers nothing.
  static std::expected<void, VelkorError> register_links(transport::TransportManager& transports, const EnabledTransports& switches,
                             const std::string& local_id, const std::shared_ptr<const platform::time::Clock>& clock);
  // Refuses an MLS initialisation once the protocol has been started.
  std::expected<void, VelkorError> ensure_stopped_for(std::string_view method);
  // What both MLS initialisations do once the core's succeeded: the links
  // rebound to the derived address and the Nostr state restored (under the
  // lock in `guard`, which this releases), then the host's notifiers and the
  // topology view's own id. A failed rebuild is returned (MLS stays
  // initialised, the old links stay registered) and nothing after it runs.
  std::expected<void, VelkorError> adopt_derived_address(ProtocolLock::Guard& guard);

  // Takes the MLS manager handle under the protocol lock, then runs
  // `operation` under the manager's reader lock alone; its MLS failure
  // becomes MlsError.
  template <typename F>
  auto with_mls_manager_reader(F&& operation)
      -> std::expected<typename std::invoke_result_t<F, mls::MlsManager&>::value_type, VelkorError>;

  // Releases both stores' locks, drops them and empties the slot.
  void discard_file_stores();
  // Forgets the kept handle, clears the logger's debug switch and shuts the
  // detached pipe down (3 s budget, its final flush included). Called
  // under telemetry_lifecycle, never under the protocol lock.
  void stop_telemetry(std::shared_ptr<telemetry::TelemetryPipeHandle> detached);
  // Flushes open documents under the protocol lock, before close_file_stores
  // gives the stores up.
  void flush_open_documents();

  std::shared_ptr<const platform::time::Clock> clock_;
  EventSink event_sink_;
  ProtocolLock protocol_lock_;
  std::unique_ptr<engine::Velkor> inner_;  // only under protocol_lock_
  core::PoisonableMutex<protocol::TopologyView> visualizer_;
  core::PoisonableMutex<FileStoresSlot> file_stores_;  // after the protocol lock, before state_
  // Serialises enabling, disabling and close_file_stores; taken before the
  // protocol lock.
  core::PoisonableMutex<std::monostate> telemetry_lifecycle_;
  // The running pipe; never taken while the protocol lock is held.
  core::PoisonableRwLock<std::shared_ptr<telemetry::TelemetryPipeHandle>> telemetry_pipe_;
  core::PoisonableRwLock<ProtocolState> state_;
  core::PoisonableRwLock<std::optional<protocol::TransportType>> forced_transport_;
  core::PoisonableRwLock<TransportCallbacks> transport_callbacks_;
  // The link bridges' own state; never held together with the protocol lock.
  core::PoisonableMutex<BleState> ble_state_;
  core::PoisonableMutex<bool> wifi_direct_state_;  // available
  core::PoisonableMutex<bool> internet_state_;     // connected
  core::PoisonableMutex<bool> reticulum_state_;    // connected
  core::PoisonableMutex<bool> nostr_state_;        // connected
  EnabledTransports enabled_transports_;
};

template <typename F>
decltype(auto) VelkorApi::with_core(ProtocolLock::Guard& guard, F&& body) {
  try {
    return std::forward<F>(body)(*inner_);
  } catch (const CallbackFailure&) {
    guard.release();  // inside the handler nothing unwinds: released healthy
    throw;
  }
}

template <typename F>
auto VelkorApi::run_shared(F&& body, VelkorError (*convert)(const protocol::ProtocolError&),
                           const std::source_location& site)
    -> std::expected<typename std::invoke_result_t<F, engine::Velkor&>::value_type, VelkorError> {
  auto guard = lock_protocol(site);
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto result = with_core(*guard, std::forward<F>(body));
  if (!result) return std::unexpected(convert(result.error()));
  if constexpr (std::is_void_v<typename decltype(result)::value_type>) {
    return {};
  } else {
    return std::move(*result);
  }
}

}  // namespace velkor::ffi
