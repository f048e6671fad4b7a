// The bodies behind the Velkor object's exports: each takes the lifted
// arguments, calls the one host-API method the export stands for and hands
// back its result or boundary error. Thread-safe as VelkorApi is.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "ffi/export/table_types.h"

namespace velkor::ffi::bodies {

using namespace table;

// The one body without an engine argument, as the engine does not exist yet, and the one that
// yields a new handle. Its checksum is pinned at 30125, so a changed signature in its table entry
// would not show up as a changed checksum.
std::expected<NewHandle, VelkorError> velkor_new(VelkorConfig config);

// The checksum of this export is pinned at 10699, while stop, pause and resume have theirs
// computed from their table entries. Success carries no value; a refusal arrives as the
// VelkorError.
std::expected<void, VelkorError> velkor_start(VelkorApi& api);
std::expected<void, VelkorError> velkor_stop(VelkorApi& api);
std::expected<void, VelkorError> velkor_pause(VelkorApi& api);
std::expected<void, VelkorError> velkor_resume(VelkorApi& api);
// Pinned at 16160, as velkor_get_state is at 51778: the pin wins over the computed hash, so the
// paired bindings cannot notice a signature change here by checksum.
std::expected<void, VelkorError> velkor_process(VelkorApi& api);
ProtocolState velkor_get_state(VelkorApi& api);
// Charging false.
std::expected<void, VelkorError> velkor_set_battery_level(VelkorApi& api, std::uint8_t level);
// The type admits 0 to 255 and the body passes the level on as it is, so any narrower limit has to
// come from the host API, with the error result as the way to refuse.
std::expected<void, VelkorError> velkor_set_battery_state(VelkorApi& api, std::uint8_t level, bool is_charging);
// Optional, so that having no level to give stays distinct from a level of 0.
OptionalU8 velkor_get_battery_level(VelkorApi& api);
bool velkor_get_is_charging(VelkorApi& api);
void velkor_notify_app_state(VelkorApi& api, AppState state);
std::expected<void, VelkorError> velkor_set_relay_priority(VelkorApi& api, RelayPriority priority);
// The config holds a priority as well, so this call passes one along with the other settings. To
// change a single field, start from velkor_get_relay_config; the read and the update are two
// calls, and a change made between them by another thread can be lost.
std::expected<void, VelkorError> velkor_update_relay_config(VelkorApi& api, RelayConfig config);
RelayPriority velkor_get_relay_priority(VelkorApi& api);
RelayConfig velkor_get_relay_config(VelkorApi& api);
bool velkor_is_relay(VelkorApi& api);
MeshRelayStats velkor_get_mesh_relay_stats(VelkorApi& api);
MeshRelayTunables velkor_get_mesh_relay_tunables(VelkorApi& api);
std::expected<void, VelkorError> velkor_update_ack_config(VelkorApi& api, AckConfig config);
std::expected<void, VelkorError> velkor_update_dedup_config(VelkorApi& api, DedupConfig config);
std::expected<void, VelkorError> velkor_update_retry_config(VelkorApi& api, RetryConfig config);
std::uint64_t velkor_get_pending_ack_count(VelkorApi& api);
std::uint64_t velkor_get_retry_queue_size(VelkorApi& api);
DedupStats velkor_get_dedup_stats(VelkorApi& api);
std::expected<void, VelkorError> velkor_erase_custody(VelkorApi& api);
CustodyStats velkor_get_custody_stats(VelkorApi& api);
// Unlike the statistics calls around it, this one can fail, so the result must be checked before
// the topology is read.
std::expected<Topology, VelkorError> velkor_get_topology(VelkorApi& api);
MessageStatsList velkor_get_message_stats(VelkorApi& api);
LockDiagnostics velkor_protocol_lock_diagnostics(VelkorApi& api);

DorsConfig velkor_get_dors_config(VelkorApi& api);
std::expected<void, VelkorError> velkor_update_dors_config(VelkorApi& api, DorsConfig config);
// An empty result tells the absence of metrics apart from metrics whose values are zero.
OptionalTransportMetrics velkor_get_transport_metrics(VelkorApi& api, TransportType transport_type);
// Discards both arguments; the first call in the process logs a warning.
void velkor_update_transport_metrics(VelkorApi& api, TransportType transport_type, TransportMetrics metrics);
// Transports come back as strings, while velkor_remove_transport and velkor_force_transport take a
// TransportType, so an entry of this list cannot be handed to them without conversion.
StringList velkor_get_active_transports(VelkorApi& api);
std::expected<void, VelkorError> velkor_remove_transport(VelkorApi& api, TransportType transport_type);
std::expected<void, VelkorError> velkor_force_transport(VelkorApi& api, TransportType transport_type);
bool velkor_should_escalate_to_wifi(VelkorApi& api);
float velkor_get_delivery_success_rate(VelkorApi& api);
// Neither median has an empty or error form: whatever the host API gives when it has nothing to
// measure arrives as an ordinary number. Hops cannot exceed 255 in this type.
std::uint8_t velkor_get_median_hops(VelkorApi& api);
std::uint64_t velkor_get_median_latency(VelkorApi& api);

// Messaging, connection requests and blocked users (velkor_messaging_bodies.cpp).
std::expected<std::string, VelkorError> velkor_send_message(VelkorApi& api, std::string recipient,
                                                            std::string content, MessagePriority priority,
                                                            OptionalString reply_to_msg);
// Carries its extras in one options record where velkor_send_message lists them as arguments. That
// simpler call is pinned at 52559; this one has a computed checksum, so renaming or retyping an
// argument in its table entry changes what the bindings compare.
std::expected<std::string, VelkorError> velkor_send_message_rich(VelkorApi& api, std::string recipient,
                                                                 std::string content, RichMessageOptions options);
// The original travels as JSON text, so a malformed message can only be found at run time. An
// empty priority is distinct from each named one and leaves the choice to the host API.
std::expected<std::string, VelkorError> velkor_forward_message(VelkorApi& api, std::string original_message_json,
                                                               std::string recipient,
                                                               OptionalMessagePriority priority);
std::expected<std::string, VelkorError> velkor_send_presence_update(VelkorApi& api, std::string recipient,
                                                                    PresenceStatus status);
// One call can name several messages. An empty list is also a possible input as far as the type
// goes.
std::expected<std::string, VelkorError> velkor_send_read_receipt(VelkorApi& api, std::string recipient,
                                                                 StringList message_ids);
std::expected<std::string, VelkorError> velkor_send_typing_indicator(VelkorApi& api, std::string recipient,
                                                                     std::string conversation_id, bool is_typing);
// For key_package, an empty optional and a present value of zero bytes are two different inputs;
// keep them apart when changing this path. The same holds for an absent and a blank initial
// message.
std::expected<std::string, VelkorError> velkor_send_connection_request(VelkorApi& api, std::string recipient,
                                                                       std::string sender_name,
                                                                       OptionalBytes key_package,
                                                                       OptionalString initial_message);
std::expected<std::string, VelkorError> velkor_accept_connection_request(VelkorApi& api, std::string requester,
                                                                         std::string accepted_by_name,
                                                                         OptionalBytes key_package);
// Cancelling names the recipient and rejecting names the requester: the string is the other party
// in both, seen from opposite ends of the request.
std::expected<std::string, VelkorError> velkor_cancel_connection_request(VelkorApi& api, std::string recipient);
std::expected<std::string, VelkorError> velkor_reject_connection_request(VelkorApi& api, std::string requester);
std::expected<void, VelkorError> velkor_block_user(VelkorApi& api, std::string user_id);
std::expected<void, VelkorError> velkor_unblock_user(VelkorApi& api, std::string user_id);
// Test the value, not just the result: an expected holding false still converts to true, because
// that conversion only says the call succeeded. The answer is in *result, once success is known.
std::expected<bool, VelkorError> velkor_is_user_blocked(VelkorApi& api, std::string user_id);
std::expected<StringList, VelkorError> velkor_get_blocked_users(VelkorApi& api);
// An empty optional means this call handed over no message, which differs from a message of empty
// text. There is no error form.
OptionalString velkor_receive_message(VelkorApi& api);

// Files and media (velkor_file_bodies.cpp).
std::expected<std::string, VelkorError> velkor_send_file(VelkorApi& api, std::string recipient, Bytes file_data,
                                                         std::string file_name);
// The whole file crosses as one byte buffer, not as a path or a stream, so its full size sits in
// memory during the call.
std::expected<std::string, VelkorError> velkor_send_media(VelkorApi& api, std::string recipient, Bytes file_data,
                                                          std::string file_name, ContentType content_type,
                                                          OptionalMediaMetadata media_metadata);
std::expected<std::string, VelkorError> velkor_send_media_rich(VelkorApi& api, std::string recipient,
                                                               Bytes file_data, std::string file_name,
                                                               ContentType content_type, RichMediaOptions options);
// Each call repeats the file's totals, size, name and checksum beside the chunk's data. The three
// integers stand in a row and convert to one another silently, so a swapped index and total would
// still compile; the name and the checksum are both strings and carry the same risk.
std::expected<void, VelkorError> velkor_process_file_chunk(VelkorApi& api, std::string file_id,
                                                           std::uint32_t chunk_index, std::uint32_t total_chunks,
                                                           std::uint64_t file_size, std::string file_name,
                                                           std::string file_checksum, Bytes data);
// Empty is not the same as zero progress: the first says there is no progress record to return,
// the second would be a record.
OptionalFileProgress velkor_get_file_progress(VelkorApi& api, std::string file_id);
std::expected<void, VelkorError> velkor_finalize_file(VelkorApi& api, std::string file_id);
std::expected<void, VelkorError> velkor_cancel_file_transfer(VelkorApi& api, std::string file_id);

// The four links and the transport callbacks (velkor_link_bodies.cpp).
std::expected<void, VelkorError> velkor_ble_status_changed(VelkorApi& api, bool is_available);
// The signal strength is signed because such readings are normally negative dBm values: -70 kept
// in an unsigned 16-bit type would read as 65466.
std::expected<void, VelkorError> velkor_ble_peer_discovered(VelkorApi& api, std::string peer_id, std::int16_t rssi);
std::expected<void, VelkorError> velkor_ble_peer_lost(VelkorApi& api, std::string peer_id);
std::expected<void, VelkorError> velkor_ble_fragment_received(VelkorApi& api, std::string peer_id, Bytes fragment);
// The host pulls outgoing frames; an empty result means none is handed over by this call.
OptionalOutboundPacket velkor_ble_get_next_fragment(VelkorApi& api);
// BLE frames have no confirmation: nothing to do.
void velkor_ble_return_fragment(VelkorApi& api);
std::expected<void, VelkorError> velkor_ble_set_peer_mtu(VelkorApi& api, std::string peer_id,
                                                         std::uint32_t max_payload);
std::expected<void, VelkorError> velkor_ble_clear_peer_mtu(VelkorApi& api, std::string peer_id);
std::uint32_t velkor_ble_get_peer_count(VelkorApi& api);
std::uint64_t velkor_ble_undersized_mtu_reports(VelkorApi& api);
std::uint64_t velkor_ble_fragment_fallback_count(VelkorApi& api);
std::uint64_t velkor_ble_recipient_not_among_peers_count(VelkorApi& api);

std::expected<void, VelkorError> velkor_wifi_direct_status_changed(VelkorApi& api, bool is_connected);
std::expected<void, VelkorError> velkor_wifi_direct_peer_connected(VelkorApi& api, std::string peer_id);
std::expected<void, VelkorError> velkor_wifi_direct_peer_disconnected(VelkorApi& api, std::string peer_id);
std::expected<void, VelkorError> velkor_wifi_direct_message_received(VelkorApi& api, std::string peer_id, Bytes data);
// This link has no confirm or failure call to follow the pull, in contrast to the internet,
// Reticulum and Nostr links below.
OptionalOutboundPacket velkor_wifi_direct_get_next_message(VelkorApi& api);

// Each of the four setters has its own proxy type, so registering a callback for the wrong link is
// a compile error rather than a run-time one.
void velkor_set_ble_transport_callback(VelkorApi& api, BleTransportCallbackArg callback);
void velkor_set_wifi_direct_transport_callback(VelkorApi& api, WifiDirectTransportCallbackArg callback);
void velkor_set_reticulum_transport_callback(VelkorApi& api, ReticulumTransportCallbackArg callback);
void velkor_set_nostr_transport_callback(VelkorApi& api, NostrTransportCallbackArg callback);
void velkor_release_transport_lock(VelkorApi& api);

std::expected<void, VelkorError> velkor_internet_status_changed(VelkorApi& api, bool is_connected);
std::expected<void, VelkorError> velkor_internet_message_received(VelkorApi& api, std::string peer_id, Bytes data);
// Pulling a message and reporting its fate are separate calls: the host follows with the confirm
// call or one of the failure calls, tied to the message by message_id.
OptionalInternetOutboundMessage velkor_internet_get_next_message(VelkorApi& api);
void velkor_internet_confirm_sent(VelkorApi& api, std::string message_id);
// The failure report with the reason "Internet transport send failed".
void velkor_internet_send_failed(VelkorApi& api, std::string message_id);
// The reason may be left empty, which is not the same input as the fixed text the shorter failure
// call supplies.
void velkor_internet_send_failed_with_reason(VelkorApi& api, std::string message_id, OptionalString reason);
// The last-seen time is optional, so an unknown time need not be faked as 0, which would be a real
// instant.
void velkor_internet_peer_presence(VelkorApi& api, std::string peer_id, bool online, OptionalU64 last_seen_ms);
StringList velkor_internet_presence_watchlist(VelkorApi& api);
std::expected<void, VelkorError> velkor_internet_relay_capabilities(VelkorApi& api, StringList capabilities);
std::expected<void, VelkorError> velkor_internet_group_report_received(VelkorApi& api, std::string report_json);
// Carries a yes or no inside a success, so false is an answer and not a failure; check for the
// error first and then read the value.
std::expected<bool, VelkorError> velkor_request_group_relay_registration(VelkorApi& api, std::string group_id);
std::expected<GroupRelaySyncState, VelkorError> velkor_group_relay_sync_state(VelkorApi& api, std::string group_id);

std::expected<void, VelkorError> velkor_reticulum_status_changed(VelkorApi& api, bool is_connected);
std::expected<void, VelkorError> velkor_reticulum_message_received(VelkorApi& api, std::string peer_id, Bytes data);
OptionalReticulumOutboundMessage velkor_reticulum_get_next_message(VelkorApi& api);
void velkor_reticulum_confirm_sent(VelkorApi& api, std::string message_id);
// The failure report with the reason "Reticulum transport send failed".
void velkor_reticulum_send_failed(VelkorApi& api, std::string message_id);
// The Reticulum calls mirror the internet ones in shape, down to the pair of failure reports; a
// change to one link's reporting usually needs weighing for the other.
void velkor_reticulum_send_failed_with_reason(VelkorApi& api, std::string message_id, OptionalString reason);
void velkor_reticulum_peer_presence(VelkorApi& api, std::string peer_id, bool online, OptionalU64 last_seen_ms);
StringList velkor_reticulum_presence_watchlist(VelkorApi& api);
std::expected<void, VelkorError> velkor_reticulum_gateway_capabilities(VelkorApi& api, StringList capabilities);

std::expected<void, VelkorError> velkor_nostr_status_changed(VelkorApi& api, bool is_connected);
OptionalString velkor_nostr_get_public_key(VelkorApi& api);
OptionalString velkor_nostr_get_subscription_filter(VelkorApi& api, std::string subscription_id);
std::expected<void, VelkorError> velkor_nostr_message_received(VelkorApi& api, std::string nostr_pubkey, Bytes data);
// Adds a time to velkor_nostr_message_received. Nostr's created_at field counts Unix seconds,
// whereas the presence calls take milliseconds, so the two kinds of time must not be mixed.
std::expected<void, VelkorError> velkor_nostr_message_received_at(VelkorApi& api, std::string nostr_pubkey, Bytes data,
                                                                  std::uint64_t created_at);
OptionalNostrOutboundEvent velkor_nostr_get_next_message(VelkorApi& api);
void velkor_nostr_confirm_sent(VelkorApi& api, std::string message_id);
void velkor_nostr_send_failed(VelkorApi& api, std::string message_id);
void velkor_nostr_send_failed_with_reason(VelkorApi& api, std::string message_id, OptionalString reason);
// Queries are pulled like outgoing messages, and what comes back is matched by query_id: one
// velkor_nostr_query_event_received call for each event, and velkor_nostr_query_completed to
// report the end.
OptionalNostrQuery velkor_nostr_get_next_query(VelkorApi& api);
std::expected<void, VelkorError> velkor_nostr_query_event_received(VelkorApi& api, std::string query_id,
                                                                   std::string event_json);
void velkor_nostr_query_completed(VelkorApi& api, std::string query_id);
std::expected<bool, VelkorError> velkor_resolve_username(VelkorApi& api, std::string username);

void velkor_internet_address_declared(VelkorApi& api, std::string address);
void velkor_internet_address_declaration_refused(VelkorApi& api, std::string reason);
void velkor_reticulum_address_declared(VelkorApi& api, std::string address);
void velkor_reticulum_address_declaration_refused(VelkorApi& api, std::string reason);
std::expected<AddressDeclaration, VelkorError> velkor_gateway_address_declaration(VelkorApi& api, Bytes challenge);

// MLS, secure sessions and identity (velkor_mls_bodies.cpp).
// The host's providers behind the engine's storage interfaces.
std::expected<void, VelkorError> velkor_initialize_mls(VelkorApi& api, MlsStorageProviderArg mls_storage,
                                                       StateStorageProviderArg state_storage);
// The built-in sealed file stores under two host directories
// (velkor_store_bodies.cpp).
// The key arrives as SecretBytes: its argument buffer and every copy are wiped.
std::expected<void, VelkorError> velkor_initialize_mls_with_file_stores(VelkorApi& api, std::string mls_root,
                                                                        std::string state_root,
                                                                        SecretBytes store_key);
// Counterpart of velkor_initialize_mls_with_file_stores. Closing can fail, so its result should
// not be dropped.
std::expected<void, VelkorError> velkor_close_file_stores(VelkorApi& api);
bool velkor_is_mls_initialized(VelkorApi& api);
// Having no address is an ordinary empty result here, while velkor_get_identity_public_key reports
// a missing key, like any other trouble, only through its error.
OptionalString velkor_local_address(VelkorApi& api);
std::expected<Bytes, VelkorError> velkor_get_identity_public_key(VelkorApi& api);
std::expected<Bytes, VelkorError> velkor_sign_data(VelkorApi& api, Bytes data);
// Success of the call is not a valid signature: the verdict is the bool inside the result, and an
// expected holding false still tests as true. The three byte arguments share one type, so their
// order (key, data, signature) is not checked by the compiler.
std::expected<bool, VelkorError> velkor_verify_signature(VelkorApi& api, Bytes public_key, Bytes data,
                                                         Bytes signature);
std::expected<Bytes, VelkorError> velkor_identity_assertion(VelkorApi& api, Bytes signed_data);
std::expected<std::string, VelkorError> velkor_create_invite(VelkorApi& api, OptionalString petname, bool sign);
// Computed here, from the bytes alone: no lock, no engine state.
std::string velkor_derive_user_id_from_public_key(VelkorApi& api, Bytes public_key);
// Three outcomes: an error, success without a welcome, and success with one.
// velkor_mls_create_session has no middle case, as its success always holds a welcome.
std::expected<OptionalWelcomeMessage, VelkorError> velkor_establish_secure_session(VelkorApi& api, std::string peer);
std::expected<EstablishmentState, VelkorError> velkor_get_establishment_state(VelkorApi& api, std::string peer);
bool velkor_has_pending_key_package(VelkorApi& api, std::string peer);
std::expected<bool, VelkorError> velkor_rekey_session(VelkorApi& api, std::string peer);
std::expected<WelcomeMessage, VelkorError> velkor_mls_create_session(VelkorApi& api, std::string peer);
std::expected<void, VelkorError> velkor_mls_delete_session(VelkorApi& api, std::string peer);
bool velkor_mls_has_session(VelkorApi& api, std::string peer);
StringList velkor_mls_list_sessions(VelkorApi& api);
std::expected<EncryptedMessage, VelkorError> velkor_mls_encrypt_for_user(VelkorApi& api, std::string user_id,
                                                                         Bytes plaintext);
// Success may still hold no plaintext, and that differs from a plaintext of zero bytes. Check the
// error first, then the optional, then read the bytes.
std::expected<OptionalBytes, VelkorError> velkor_mls_decrypt(VelkorApi& api, EncryptedMessage encrypted);
// Takes the encrypted record alone; despite the name, no user is passed in.
std::expected<OptionalBytes, VelkorError> velkor_mls_decrypt_from_user(VelkorApi& api, EncryptedMessage encrypted);
std::expected<GroupDetails, VelkorError> velkor_mls_join_session(VelkorApi& api, WelcomeMessage welcome);
std::expected<GroupDetails, VelkorError> velkor_mls_process_welcome(VelkorApi& api, WelcomeMessage welcome);
OptionalWelcomeMessage velkor_mls_get_pending_welcome(VelkorApi& api, std::string peer);
// Clearing is a call of its own with its own error, separate from reading the pending welcome.
std::expected<void, VelkorError> velkor_mls_clear_pending_welcome(VelkorApi& api, std::string peer);
std::expected<MlsKeyPackage, VelkorError> velkor_mls_generate_key_package(VelkorApi& api);
std::expected<MlsKeyPackage, VelkorError> velkor_mls_get_or_create_key_package(VelkorApi& api);
MlsKeyPackageList velkor_mls_get_pending_key_packages(VelkorApi& api);
std::expected<void, VelkorError> velkor_mls_mark_key_package_synced(VelkorApi& api, std::string package_id);
// Takes the package as raw bytes beside the user's id, not as the MlsKeyPackage record the
// generating calls return.
std::expected<void, VelkorError> velkor_mls_import_key_package(VelkorApi& api, std::string user_id,
                                                               Bytes key_package_data);

// Groups (velkor_group_bodies.cpp).
std::expected<GroupDetails, VelkorError> velkor_create_group(VelkorApi& api, std::string name);
// In this and the member calls below, the group comes first and the person second. Both are
// strings, so a swapped pair compiles and shows only at run time.
std::expected<void, VelkorError> velkor_invite_to_group(VelkorApi& api, std::string group_id, std::string invitee);
std::expected<void, VelkorError> velkor_remove_from_group(VelkorApi& api, std::string group_id, std::string member);
std::expected<void, VelkorError> velkor_leave_group(VelkorApi& api, std::string group_id);
std::expected<void, VelkorError> velkor_rename_group(VelkorApi& api, std::string group_id, std::string new_name);
// The role is free text rather than an enum, so an unknown role cannot be ruled out at compile
// time; the error result is the way to refuse one.
std::expected<void, VelkorError> velkor_set_member_role(VelkorApi& api, std::string group_id, std::string member,
                                                        std::string role);
std::expected<std::string, VelkorError> velkor_get_member_role(VelkorApi& api, std::string group_id,
                                                               std::string member);
// The map is a std::map, so each key occurs once and iteration follows key order, which says
// nothing of when members joined.
std::expected<StringMap, VelkorError> velkor_get_group_roles(VelkorApi& api, std::string group_id);
// An error, no details, or details: a caller has to tell all three apart, since success alone does
// not promise a group record.
std::expected<OptionalGroupDetails, VelkorError> velkor_get_group_info(VelkorApi& api, std::string group_id);
std::expected<StringList, VelkorError> velkor_list_groups(VelkorApi& api);
// Returns a list where the one-to-one sends return a single string, so a caller must not assume
// exactly one entry.
std::expected<StringList, VelkorError> velkor_send_group_message(VelkorApi& api, std::string group_id,
                                                                 std::string content, OptionalMessagePriority priority,
                                                                 OptionalString reply_to_msg);
// The message JSON precedes the group id, the reverse of velkor_send_group_message, and both are
// strings, so arguments copied from that call would compile in the wrong order.
std::expected<StringList, VelkorError> velkor_forward_message_to_group(VelkorApi& api,
                                                                       std::string original_message_json,
                                                                       std::string group_id,
                                                                       OptionalMessagePriority priority);
std::expected<GroupRichReadiness, VelkorError> velkor_group_rich_readiness(VelkorApi& api, std::string group_id);

void velkor_set_event_callback(VelkorApi& api, EventCallbackArg callback);
// The pull form beside the callback setter. An empty result means no event text came from this
// call.
OptionalString velkor_poll_event(VelkorApi& api);
void velkor_emit_test_event(VelkorApi& api);

// Telemetry. The pipeline calls and notify_app_state take only the kept
// pipe handle (no protocol lock) and do nothing without a pipe.
std::expected<void, VelkorError> velkor_enable_telemetry(VelkorApi& api, TelemetryConfig config, AppState app_state);
std::expected<void, VelkorError> velkor_disable_telemetry(VelkorApi& api);
void velkor_set_telemetry_enabled(VelkorApi& api, bool enabled);
void velkor_end_telemetry_session(VelkorApi& api);
// Gives no outcome; a host that has to know whether the flush ended uses the blocking form and its
// bool.
void velkor_flush_telemetry(VelkorApi& api);
// False at once without a pipe, or when the flush did not end in time.
bool velkor_flush_telemetry_blocking(VelkorApi& api, std::uint64_t timeout_ms);
OptionalString velkor_telemetry_install_id(VelkorApi& api);
// Empty rather than zeroed when there are no statistics to give, so counts of zero keep their
// meaning.
OptionalTelemetryStats velkor_telemetry_stats(VelkorApi& api);

}  // namespace velkor::ffi::bodies
