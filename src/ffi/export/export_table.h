// The one declarative table of the C interface. Every exported function
// that follows the call frame is one line here: kind, object, name, result,
// declared error and its arguments as (boundary type, name) pairs in
// declaration order. From this table come the function shells, the
// checksum exports, the manifest the tests walk and the linker version
// script that makes these the library's only exported symbols.
//
// This file holds macros only (it is also run through the preprocessor
// alone to write the version script). Types with commas are aliased.
#pragma once

// ---- Iterating over argument pairs ----

#define VELKOR_PARENS ()
// Forces the preprocessor to scan its argument many times over. One scan of
// VELKOR_FOR_EACH_ARG_STEP handles one pair and leaves a postponed call for the rest, so a list of
// n pairs needs n - 1 further scans. The nesting gives 4 x 4 x 4 = 64 calls of VELKOR_EXPAND1,
// each good for at least one scan. The longest entry in the table, process_file_chunk, has seven
// pairs and needs six. A list too long for the available scans would not be cut off quietly: the
// unexpanded VELKOR_FOR_EACH_ARG_AGAIN would stay in the output and break the build.
#define VELKOR_EXPAND(...) VELKOR_EXPAND3(VELKOR_EXPAND3(VELKOR_EXPAND3(VELKOR_EXPAND3(__VA_ARGS__))))
// Each level needs a name of its own, because a macro name that turns up while that same macro's
// result is being rescanned is no longer replaced. Writing the same name four times within one
// level is allowed: the inner calls stand in the argument of the outer one, and arguments are
// expanded completely before they are put into the replacement text.
#define VELKOR_EXPAND3(...) VELKOR_EXPAND2(VELKOR_EXPAND2(VELKOR_EXPAND2(VELKOR_EXPAND2(__VA_ARGS__))))
// Four calls of VELKOR_EXPAND1 here make 16 for each VELKOR_EXPAND3 and 64 for the whole. One more
// level of this kind would multiply the limit by four, but also the work: all the scans take place
// for each use of VELKOR_FOR_EACH_ARG with at least one pair, even when the list has been used up
// after the first.
#define VELKOR_EXPAND2(...) VELKOR_EXPAND1(VELKOR_EXPAND1(VELKOR_EXPAND1(VELKOR_EXPAND1(__VA_ARGS__))))
// Returns its argument unchanged; the useful effect is the expansion that happens on the way in
// and the rescan on the way out. It has to be variadic, as do the levels above it, because the
// text passing through contains bare commas once pairs have been expanded. VELKOR_SHELL_PARAM, for
// example, leaves a comma after each parameter, and a macro with a single named parameter would
// reject that text as too many arguments.
#define VELKOR_EXPAND1(...) __VA_ARGS__

// Applies `macro` to each `(type, name)` pair: macro(type, name) ...
#define VELKOR_FOR_EACH_ARG(macro, ...) __VA_OPT__(VELKOR_EXPAND(VELKOR_FOR_EACH_ARG_STEP(macro, __VA_ARGS__)))
// Takes one pair off the list. `macro pair` puts the macro name before the pair's own parentheses,
// which turns (bool, is_charging) into the argument list of a call. VELKOR_PARENS takes no
// arguments, so what looks like a call is the text `()` followed by a separate list holding the
// macro and the remaining pairs. For set_battery_state the first scan yields macro(std::uint8_t,
// level) and a postponed step for (bool, is_charging); the next scan yields macro(bool,
// is_charging). With no pairs left, __VA_OPT__ drops the postponed step and the recursion ends.
#define VELKOR_FOR_EACH_ARG_STEP(macro, pair, ...) \
  macro pair __VA_OPT__(VELKOR_FOR_EACH_ARG_AGAIN VELKOR_PARENS(macro, __VA_ARGS__))
// Makes the recursion possible. If VELKOR_FOR_EACH_ARG_STEP named itself, that token would be
// marked as not replaceable for good, and no number of further scans would revive it. Here the
// step leaves this other name, which is not yet a call because VELKOR_PARENS rather than an
// opening parenthesis follows it. Only on the next scan, when the parentheses are there, does it
// turn into the step's name, directly in front of the waiting argument list. The macro handed to
// VELKOR_FOR_EACH_ARG must not use VELKOR_FOR_EACH_ARG itself, since the name is blocked while the
// outer use is being expanded.
#define VELKOR_FOR_EACH_ARG_AGAIN() VELKOR_FOR_EACH_ARG_STEP

// ---- Functions that follow the call frame ----
//
// CONSTRUCTOR(object, name, Result, Error, (Type, arg)...)
// METHOD(object, name, Result, Error, (Type, arg)...)
// FUNCTION(name, Result, Error, (Type, arg)...)   a free function, no object
// Error is VelkorError, or NoError for exports that never report one.

#define VELKOR_EXPORTED_FUNCTIONS(CONSTRUCTOR, METHOD, FUNCTION)                                                 \
  CONSTRUCTOR(velkor, new, NewHandle, VelkorError, (VelkorConfig, config))                                      \
  /* engine lifecycle, configuration and statistics */                                                         \
  METHOD(velkor, start, void, VelkorError)                                                                      \
  METHOD(velkor, stop, void, VelkorError)                                                                       \
  METHOD(velkor, pause, void, VelkorError)                                                                      \
  METHOD(velkor, resume, void, VelkorError)                                                                     \
  METHOD(velkor, process, void, VelkorError)                                                                    \
  METHOD(velkor, get_state, ProtocolState, NoError)                                                             \
  METHOD(velkor, set_battery_level, void, VelkorError, (std::uint8_t, level))                                   \
  METHOD(velkor, set_battery_state, void, VelkorError, (std::uint8_t, level), (bool, is_charging))              \
  METHOD(velkor, get_battery_level, OptionalU8, NoError)                                                        \
  METHOD(velkor, get_is_charging, bool, NoError)                                                                \
  METHOD(velkor, notify_app_state, void, NoError, (AppState, state))                                            \
  METHOD(velkor, set_relay_priority, void, VelkorError, (RelayPriority, priority))                              \
  METHOD(velkor, get_relay_priority, RelayPriority, NoError)                                                    \
  METHOD(velkor, update_relay_config, void, VelkorError, (RelayConfig, config))                                 \
  METHOD(velkor, get_relay_config, RelayConfig, NoError)                                                        \
  METHOD(velkor, is_relay, bool, NoError)                                                                       \
  METHOD(velkor, get_mesh_relay_stats, MeshRelayStats, NoError)                                                 \
  METHOD(velkor, get_mesh_relay_tunables, MeshRelayTunables, NoError)                                           \
  METHOD(velkor, update_ack_config, void, VelkorError, (AckConfig, config))                                     \
  METHOD(velkor, update_dedup_config, void, VelkorError, (DedupConfig, config))                                 \
  METHOD(velkor, update_retry_config, void, VelkorError, (RetryConfig, config))                                 \
  METHOD(velkor, get_pending_ack_count, std::uint64_t, NoError)                                                 \
  METHOD(velkor, get_retry_queue_size, std::uint64_t, NoError)                                                  \
  METHOD(velkor, get_dedup_stats, DedupStats, NoError)                                                          \
  METHOD(velkor, erase_custody, void, VelkorError)                                                              \
  METHOD(velkor, get_custody_stats, CustodyStats, NoError)                                                      \
  METHOD(velkor, get_topology, Topology, VelkorError)                                                           \
  METHOD(velkor, get_message_stats, MessageStatsList, NoError)                                                  \
  METHOD(velkor, protocol_lock_diagnostics, LockDiagnostics, NoError)                                           \
  /* link selection and metrics */                                                                             \
  METHOD(velkor, get_dors_config, DorsConfig, NoError)                                                          \
  METHOD(velkor, update_dors_config, void, VelkorError, (DorsConfig, config))                                   \
  METHOD(velkor, get_transport_metrics, OptionalTransportMetrics, NoError, (TransportType, transport_type))      \
  METHOD(velkor, update_transport_metrics, void, NoError, (TransportType, transport_type),                     \
         (TransportMetrics, metrics))                                                                           \
  METHOD(velkor, get_active_transports, StringList, NoError)                                                    \
  METHOD(velkor, remove_transport, void, VelkorError, (TransportType, transport_type))                          \
  METHOD(velkor, force_transport, void, VelkorError, (TransportType, transport_type))                           \
  METHOD(velkor, should_escalate_to_wifi, bool, NoError)                                                        \
  METHOD(velkor, get_delivery_success_rate, float, NoError)                                                     \
  METHOD(velkor, get_median_hops, std::uint8_t, NoError)                                                        \
  METHOD(velkor, get_median_latency, std::uint64_t, NoError)                                                    \
  /* messaging, connection requests and blocked users */                                                       \
  METHOD(velkor, send_message, std::string, VelkorError, (std::string, recipient), (std::string, content),     \
         (MessagePriority, priority), (OptionalString, reply_to_msg))                                           \
  METHOD(velkor, send_message_rich, std::string, VelkorError, (std::string, recipient), (std::string, content), \
         (RichMessageOptions, options))                                                                         \
  METHOD(velkor, forward_message, std::string, VelkorError, (std::string, original_message_json),              \
         (std::string, recipient), (OptionalMessagePriority, priority))                                         \
  METHOD(velkor, send_presence_update, std::string, VelkorError, (std::string, recipient),                     \
         (PresenceStatus, status))                                                                              \
  METHOD(velkor, send_read_receipt, std::string, VelkorError, (std::string, recipient),                        \
         (StringList, message_ids))                                                                             \
  METHOD(velkor, send_typing_indicator, std::string, VelkorError, (std::string, recipient),                    \
         (std::string, conversation_id), (bool, is_typing))                                                     \
  METHOD(velkor, send_connection_request, std::string, VelkorError, (std::string, recipient),                  \
         (std::string, sender_name), (OptionalBytes, key_package), (OptionalString, initial_message))          \
  METHOD(velkor, accept_connection_request, std::string, VelkorError, (std::string, requester),                \
         (std::string, accepted_by_name), (OptionalBytes, key_package))                                         \
  METHOD(velkor, cancel_connection_request, std::string, VelkorError, (std::string, recipient))                \
  METHOD(velkor, reject_connection_request, std::string, VelkorError, (std::string, requester))                \
  METHOD(velkor, block_user, void, VelkorError, (std::string, user_id))                                        \
  METHOD(velkor, unblock_user, void, VelkorError, (std::string, user_id))                                      \
  METHOD(velkor, is_user_blocked, bool, VelkorError, (std::string, user_id))                                   \
  METHOD(velkor, get_blocked_users, StringList, VelkorError)                                                   \
  METHOD(velkor, receive_message, OptionalString, NoError)                                                     \
  /* files and media */                                                                                         \
  METHOD(velkor, send_file, std::string, VelkorError, (std::string, recipient), (Bytes, file_data),            \
         (std::string, file_name))                                                                              \
  METHOD(velkor, send_media, std::string, VelkorError, (std::string, recipient), (Bytes, file_data),           \
         (std::string, file_name), (ContentType, content_type), (OptionalMediaMetadata, media_metadata))        \
  METHOD(velkor, send_media_rich, std::string, VelkorError, (std::string, recipient), (Bytes, file_data),      \
         (std::string, file_name), (ContentType, content_type), (RichMediaOptions, options))                    \
  METHOD(velkor, process_file_chunk, void, VelkorError, (std::string, file_id), (std::uint32_t, chunk_index),  \
         (std::uint32_t, total_chunks), (std::uint64_t, file_size), (std::string, file_name),                   \
         (std::string, file_checksum), (Bytes, data))                                                           \
  METHOD(velkor, get_file_progress, OptionalFileProgress, NoError, (std::string, file_id))                     \
  METHOD(velkor, finalize_file, void, VelkorError, (std::string, file_id))                                     \
  METHOD(velkor, cancel_file_transfer, void, VelkorError, (std::string, file_id))                              \
  /* BLE link */                                                                                               \
  METHOD(velkor, ble_status_changed, void, VelkorError, (bool, is_available))                                  \
  METHOD(velkor, ble_peer_discovered, void, VelkorError, (std::string, peer_id), (std::int16_t, rssi))         \
  METHOD(velkor, ble_peer_lost, void, VelkorError, (std::string, peer_id))                                     \
  METHOD(velkor, ble_fragment_received, void, VelkorError, (std::string, peer_id), (Bytes, fragment))          \
  METHOD(velkor, ble_get_next_fragment, OptionalOutboundPacket, NoError)                                       \
  METHOD(velkor, ble_return_fragment, void, NoError)                                                           \
  METHOD(velkor, ble_set_peer_mtu, void, VelkorError, (std::string, peer_id), (std::uint32_t, max_payload))    \
  METHOD(velkor, ble_clear_peer_mtu, void, VelkorError, (std::string, peer_id))                                \
  METHOD(velkor, ble_get_peer_count, std::uint32_t, NoError)                                                   \
  METHOD(velkor, ble_undersized_mtu_reports, std::uint64_t, NoError)                                           \
  METHOD(velkor, ble_fragment_fallback_count, std::uint64_t, NoError)                                          \
  METHOD(velkor, ble_recipient_not_among_peers_count, std::uint64_t, NoError)                                  \
  /* Wi-Fi Direct link */                                                                                      \
  METHOD(velkor, wifi_direct_status_changed, void, VelkorError, (bool, is_connected))                          \
  METHOD(velkor, wifi_direct_peer_connected, void, VelkorError, (std::string, peer_id))                        \
  METHOD(velkor, wifi_direct_peer_disconnected, void, VelkorError, (std::string, peer_id))                     \
  METHOD(velkor, wifi_direct_message_received, void, VelkorError, (std::string, peer_id), (Bytes, data))       \
  METHOD(velkor, wifi_direct_get_next_message, OptionalOutboundPacket, NoError)                                \
  /* transport callbacks and the transport lock */                                                             \
  METHOD(velkor, set_ble_transport_callback, void, NoError, (BleTransportCallbackArg, callback))               \
  METHOD(velkor, set_wifi_direct_transport_callback, void, NoError, (WifiDirectTransportCallbackArg, callback)) \
  METHOD(velkor, set_reticulum_transport_callback, void, NoError, (ReticulumTransportCallbackArg, callback))   \
  METHOD(velkor, set_nostr_transport_callback, void, NoError, (NostrTransportCallbackArg, callback))           \
  METHOD(velkor, release_transport_lock, void, NoError)                                                        \
  /* Internet relay link */                                                                                    \
  METHOD(velkor, internet_status_changed, void, VelkorError, (bool, is_connected))                             \
  METHOD(velkor, internet_message_received, void, VelkorError, (std::string, peer_id), (Bytes, data))          \
  METHOD(velkor, internet_get_next_message, OptionalInternetOutboundMessage, NoError)                          \
  METHOD(velkor, internet_confirm_sent, void, NoError, (std::string, message_id))                              \
  METHOD(velkor, internet_send_failed, void, NoError, (std::string, message_id))                               \
  METHOD(velkor, internet_send_failed_with_reason, void, NoError, (std::string, message_id),                   \
         (OptionalString, reason))                                                                              \
  METHOD(velkor, internet_peer_presence, void, NoError, (std::string, peer_id), (bool, online),                \
         (OptionalU64, last_seen_ms))                                                                           \
  METHOD(velkor, internet_presence_watchlist, StringList, NoError)                                             \
  METHOD(velkor, internet_relay_capabilities, void, VelkorError, (StringList, capabilities))                   \
  METHOD(velkor, internet_group_report_received, void, VelkorError, (std::string, report_json))               \
  METHOD(velkor, request_group_relay_registration, bool, VelkorError, (std::string, group_id))                 \
  METHOD(velkor, group_relay_sync_state, GroupRelaySyncState, VelkorError, (std::string, group_id))            \
  /* Reticulum gateway link */                                                                                 \
  METHOD(velkor, reticulum_status_changed, void, VelkorError, (bool, is_connected))                            \
  METHOD(velkor, reticulum_message_received, void, VelkorError, (std::string, peer_id), (Bytes, data))         \
  METHOD(velkor, reticulum_get_next_message, OptionalReticulumOutboundMessage, NoError)                        \
  METHOD(velkor, reticulum_confirm_sent, void, NoError, (std::string, message_id))                             \
  METHOD(velkor, reticulum_send_failed, void, NoError, (std::string, message_id))                              \
  METHOD(velkor, reticulum_send_failed_with_reason, void, NoError, (std::string, message_id),                  \
         (OptionalString, reason))                                                                              \
  METHOD(velkor, reticulum_peer_presence, void, NoError, (std::string, peer_id), (bool, online),               \
         (OptionalU64, last_seen_ms))                                                                           \
  METHOD(velkor, reticulum_presence_watchlist, StringList, NoError)                                            \
  METHOD(velkor, reticulum_gateway_capabilities, void, VelkorError, (StringList, capabilities))                \
  /* address declarations */                                                                                   \
  METHOD(velkor, internet_address_declared, void, NoError, (std::string, address))                             \
  METHOD(velkor, internet_address_declaration_refused, void, NoError, (std::string, reason))                   \
  METHOD(velkor, reticulum_address_declared, void, NoError, (std::string, address))                            \
  METHOD(velkor, reticulum_address_declaration_refused, void, NoError, (std::string, reason))                  \
  METHOD(velkor, gateway_address_declaration, AddressDeclaration, VelkorError, (Bytes, challenge))             \
  /* Nostr relay link */                                                                                        \
  METHOD(velkor, nostr_status_changed, void, VelkorError, (bool, is_connected))                                \
  METHOD(velkor, nostr_get_public_key, OptionalString, NoError)                                                \
  METHOD(velkor, nostr_get_subscription_filter, OptionalString, NoError, (std::string, subscription_id))       \
  METHOD(velkor, nostr_message_received, void, VelkorError, (std::string, nostr_pubkey), (Bytes, data))        \
  METHOD(velkor, nostr_message_received_at, void, VelkorError, (std::string, nostr_pubkey), (Bytes, data),     \
         (std::uint64_t, created_at))                                                                          \
  METHOD(velkor, nostr_get_next_message, OptionalNostrOutboundEvent, NoError)                                  \
  METHOD(velkor, nostr_confirm_sent, void, NoError, (std::string, message_id))                                 \
  METHOD(velkor, nostr_send_failed, void, NoError, (std::string, message_id))                                  \
  METHOD(velkor, nostr_send_failed_with_reason, void, NoError, (std::string, message_id),                      \
         (OptionalString, reason))                                                                             \
  METHOD(velkor, nostr_get_next_query, OptionalNostrQuery, NoError)                                            \
  METHOD(velkor, nostr_query_event_received, void, VelkorError, (std::string, query_id),                       \
         (std::string, event_json))                                                                            \
  METHOD(velkor, nostr_query_completed, void, NoError, (std::string, query_id))                                \
  METHOD(velkor, resolve_username, bool, VelkorError, (std::string, username))                                 \
  /* MLS, secure sessions and identity */                                                                      \
  METHOD(velkor, initialize_mls, void, VelkorError, (MlsStorageProviderArg, mls_storage),                      \
         (StateStorageProviderArg, state_storage))                                                             \
  METHOD(velkor, initialize_mls_with_file_stores, void, VelkorError, (std::string, mls_root),                  \
         (std::string, state_root), (SecretBytes, store_key))                                                  \
  METHOD(velkor, close_file_stores, void, VelkorError)                                                         \
  METHOD(velkor, is_mls_initialized, bool, NoError)                                                            \
  METHOD(velkor, local_address, OptionalString, NoError)                                                       \
  METHOD(velkor, get_identity_public_key, Bytes, VelkorError)                                                  \
  METHOD(velkor, sign_data, Bytes, VelkorError, (Bytes, data))                                                 \
  METHOD(velkor, verify_signature, bool, VelkorError, (Bytes, public_key), (Bytes, data), (Bytes, signature))  \
  METHOD(velkor, identity_assertion, Bytes, VelkorError, (Bytes, signed_data))                                 \
  METHOD(velkor, create_invite, std::string, VelkorError, (OptionalString, petname), (bool, sign))             \
  METHOD(velkor, derive_user_id_from_public_key, std::string, NoError, (Bytes, public_key))                    \
  METHOD(velkor, establish_secure_session, OptionalWelcomeMessage, VelkorError, (std::string, peer))           \
  METHOD(velkor, get_establishment_state, EstablishmentState, VelkorError, (std::string, peer))                \
  METHOD(velkor, has_pending_key_package, bool, NoError, (std::string, peer))                                  \
  METHOD(velkor, rekey_session, bool, VelkorError, (std::string, peer))                                        \
  METHOD(velkor, mls_create_session, WelcomeMessage, VelkorError, (std::string, peer))                         \
  METHOD(velkor, mls_delete_session, void, VelkorError, (std::string, peer))                                   \
  METHOD(velkor, mls_has_session, bool, NoError, (std::string, peer))                                          \
  METHOD(velkor, mls_list_sessions, StringList, NoError)                                                       \
  METHOD(velkor, mls_encrypt_for_user, EncryptedMessage, VelkorError, (std::string, user_id),                  \
         (Bytes, plaintext))                                                                                   \
  METHOD(velkor, mls_decrypt, OptionalBytes, VelkorError, (EncryptedMessage, encrypted))                       \
  METHOD(velkor, mls_decrypt_from_user, OptionalBytes, VelkorError, (EncryptedMessage, encrypted))             \
  METHOD(velkor, mls_join_session, GroupDetails, VelkorError, (WelcomeMessage, welcome))                       \
  METHOD(velkor, mls_process_welcome, GroupDetails, VelkorError, (WelcomeMessage, welcome))                    \
  METHOD(velkor, mls_get_pending_welcome, OptionalWelcomeMessage, NoError, (std::string, peer))                \
  METHOD(velkor, mls_clear_pending_welcome, void, VelkorError, (std::string, peer))                            \
  METHOD(velkor, mls_generate_key_package, MlsKeyPackage, VelkorError)                                         \
  METHOD(velkor, mls_get_or_create_key_package, MlsKeyPackage, VelkorError)                                    \
  METHOD(velkor, mls_get_pending_key_packages, MlsKeyPackageList, NoError)                                     \
  METHOD(velkor, mls_mark_key_package_synced, void, VelkorError, (std::string, package_id))                    \
  METHOD(velkor, mls_import_key_package, void, VelkorError, (std::string, user_id), (Bytes, key_package_data)) \
  /* groups */                                                                                                 \
  METHOD(velkor, create_group, GroupDetails, VelkorError, (std::string, name))                                 \
  METHOD(velkor, invite_to_group, void, VelkorError, (std::string, group_id), (std::string, invitee))          \
  METHOD(velkor, remove_from_group, void, VelkorError, (std::string, group_id), (std::string, member))         \
  METHOD(velkor, leave_group, void, VelkorError, (std::string, group_id))                                      \
  METHOD(velkor, rename_group, void, VelkorError, (std::string, group_id), (std::string, new_name))            \
  METHOD(velkor, set_member_role, void, VelkorError, (std::string, group_id), (std::string, member),           \
         (std::string, role))                                                                                  \
  METHOD(velkor, get_member_role, std::string, VelkorError, (std::string, group_id), (std::string, member))    \
  METHOD(velkor, get_group_roles, StringMap, VelkorError, (std::string, group_id))                             \
  METHOD(velkor, get_group_info, OptionalGroupDetails, VelkorError, (std::string, group_id))                   \
  METHOD(velkor, list_groups, StringList, VelkorError)                                                         \
  METHOD(velkor, send_group_message, StringList, VelkorError, (std::string, group_id), (std::string, content), \
         (OptionalMessagePriority, priority), (OptionalString, reply_to_msg))                                   \
  METHOD(velkor, forward_message_to_group, StringList, VelkorError, (std::string, original_message_json),      \
         (std::string, group_id), (OptionalMessagePriority, priority))                                          \
  METHOD(velkor, group_rich_readiness, GroupRichReadiness, VelkorError, (std::string, group_id))               \
  /* host events */                                                                                            \
  METHOD(velkor, set_event_callback, void, NoError, (EventCallbackArg, callback))                               \
  METHOD(velkor, poll_event, OptionalString, NoError)                                                           \
  METHOD(velkor, emit_test_event, void, NoError)                                                                \
  /* telemetry */                                                                                               \
  METHOD(velkor, enable_telemetry, void, VelkorError, (TelemetryConfig, config), (AppState, app_state))         \
  METHOD(velkor, disable_telemetry, void, VelkorError)                                                          \
  METHOD(velkor, set_telemetry_enabled, void, NoError, (bool, enabled))                                         \
  METHOD(velkor, end_telemetry_session, void, NoError)                                                          \
  METHOD(velkor, flush_telemetry, void, NoError)                                                                \
  METHOD(velkor, flush_telemetry_blocking, bool, NoError, (std::uint64_t, timeout_ms))                          \
  METHOD(velkor, telemetry_install_id, OptionalString, NoError)                                                 \
  METHOD(velkor, telemetry_stats, OptionalTelemetryStats, NoError)                                              \
  /* documents (DataStore) */                                                                                  \
  CONSTRUCTOR(datastore, new, NewHandle, NoError, (VelkorHandleArg, protocol))                                 \
  CONSTRUCTOR(datastore, with_storage, NewHandle, VelkorError, (VelkorHandleArg, protocol),                    \
              (StateStorageProviderArg, storage))                                                              \
  METHOD(datastore, map_set, void, VelkorError, (std::string, space), (std::string, doc), (std::string, map),  \
         (std::string, key), (std::string, value_json))                                                        \
  METHOD(datastore, map_get_json, OptionalString, VelkorError, (std::string, space), (std::string, doc),       \
         (std::string, map), (std::string, key))                                                               \
  METHOD(datastore, map_delete, void, VelkorError, (std::string, space), (std::string, doc),                   \
         (std::string, map), (std::string, key))                                                               \
  METHOD(datastore, list_push, void, VelkorError, (std::string, space), (std::string, doc),                    \
         (std::string, list), (std::string, value_json))                                                       \
  METHOD(datastore, list_delete, void, VelkorError, (std::string, space), (std::string, doc),                  \
         (std::string, list), (std::uint32_t, index), (std::uint32_t, count))                                  \
  METHOD(datastore, list_len, std::uint32_t, VelkorError, (std::string, space), (std::string, doc),            \
         (std::string, list))                                                                                   \
  METHOD(datastore, text_insert, void, VelkorError, (std::string, space), (std::string, doc),                  \
         (std::string, text), (std::uint32_t, position), (std::string, value))                                 \
  METHOD(datastore, text_delete, void, VelkorError, (std::string, space), (std::string, doc),                  \
         (std::string, text), (std::uint32_t, position), (std::uint32_t, count))                               \
  METHOD(datastore, text_value, std::string, VelkorError, (std::string, space), (std::string, doc),            \
         (std::string, text))                                                                                   \
  METHOD(datastore, counter_increment, void, VelkorError, (std::string, space), (std::string, doc),            \
         (std::string, counter), (double, delta))                                                              \
  METHOD(datastore, counter_value, double, VelkorError, (std::string, space), (std::string, doc),              \
         (std::string, counter))                                                                                \
  METHOD(datastore, doc_json, std::string, VelkorError, (std::string, space), (std::string, doc))             \
  METHOD(datastore, doc_size, std::uint64_t, VelkorError, (std::string, space), (std::string, doc))           \
  METHOD(datastore, attachment_hash, std::string, NoError, (Bytes, data))                                      \
  METHOD(datastore, create_doc, void, VelkorError, (std::string, space), (std::string, doc))                   \
  METHOD(datastore, delete_doc, void, VelkorError, (std::string, space), (std::string, doc))                   \
  METHOD(datastore, remove_doc, void, VelkorError, (std::string, space), (std::string, doc))                   \
  METHOD(datastore, remove_space, void, VelkorError, (std::string, space))                                     \
  METHOD(datastore, list_spaces, StringList, VelkorError)                                                      \
  METHOD(datastore, list_docs, StringList, VelkorError, (std::string, space))                                  \
  METHOD(datastore, flush, void, VelkorError, (std::string, space), (std::string, doc))                        \
  METHOD(datastore, flush_all, void, VelkorError)                                                              \
  METHOD(datastore, wipe_all, void, VelkorError)                                                               \
  METHOD(datastore, set_interest, void, VelkorError, (std::string, space), (StringList, patterns))             \
  METHOD(datastore, fetch_attachment, void, VelkorError, (std::string, space), (std::string, hash))           \
  METHOD(datastore, fetch_attachment_from, void, VelkorError, (std::string, space), (std::string, member),     \
         (std::string, hash))                                                                                   \
  METHOD(datastore, provide_attachment, void, VelkorError, (std::string, space), (std::string, peer),          \
         (std::string, hash), (Bytes, data))                                                                    \
  METHOD(datastore, decline_attachment, void, VelkorError, (std::string, space), (std::string, peer),          \
         (std::string, hash))                                                                                   \
  METHOD(datastore, export_raw, Bytes, VelkorError, (std::string, space), (std::string, doc))                  \
  /* mesh services (MeshServices) */                                                                           \
  CONSTRUCTOR(meshservices, new, NewHandle, NoError, (VelkorHandleArg, protocol))                              \
  METHOD(meshservices, register_service, void, VelkorError, (std::string, service_id), (std::string, version), \
         (StringMap, capabilities))                                                                            \
  METHOD(meshservices, unregister_service, bool, VelkorError, (std::string, service_id))                       \
  METHOD(meshservices, discover_services, std::string, VelkorError, (OptionalString, service_id))              \
  METHOD(meshservices, send_service_request, std::string, VelkorError, (std::string, provider),                \
         (std::string, service_id), (std::string, method), (std::string, body))                                \
  METHOD(meshservices, respond_to_service_request, std::string, VelkorError, (std::string, request_id),        \
         (std::string, requester), (std::string, service_id), (std::string, status), (std::string, body))      \
  /* free functions */                                                                                         \
  FUNCTION(run_storage_conformance, std::string, NoError, (StateStorageProviderArg, storage))                  \
  FUNCTION(derive_address, std::string, VelkorError, (Bytes, public_key))                                      \
  FUNCTION(parse_invite, ParsedInvite, VelkorError, (std::string, invite))                                     \
  FUNCTION(verify_identity_assertion, std::string, VelkorError, (Bytes, assertion))

// ---- Methods of the host's callback interfaces (checksums only) ----
//
// CALLBACK(interface, method, Result, Error, (Type, arg)...)

#define VELKOR_CALLBACK_METHODS(CALLBACK)                                                                     \
  CALLBACK(eventcallback, on_event, void, NoError, (std::string, event))                                      \
  CALLBACK(bletransportcallback, on_fragments_available, void, NoError)                                       \
  CALLBACK(wifidirecttransportcallback, on_messages_available, void, NoError)                                 \
  CALLBACK(reticulumtransportcallback, on_messages_available, void, NoError)                                  \
  CALLBACK(nostrtransportcallback, on_messages_available, void, NoError)                                      \
  CALLBACK(mlsstorageprovider, store, void, StorageError, (std::string, namespace), (std::string, key),       \
           (Bytes, data))                                                                                     \
  CALLBACK(mlsstorageprovider, load, OptionalBytes, StorageError, (std::string, namespace), (std::string, key)) \
  CALLBACK(mlsstorageprovider, delete, void, StorageError, (std::string, namespace), (std::string, key))      \
  CALLBACK(mlsstorageprovider, list_keys, StringList, StorageError, (std::string, namespace))                 \
  CALLBACK(protocolstatestorageprovider, store, void, StorageError, (std::string, namespace),                 \
           (std::string, key), (Bytes, data))                                                                 \
  CALLBACK(protocolstatestorageprovider, load, OptionalBytes, StorageError, (std::string, namespace),         \
           (std::string, key))                                                                                \
  CALLBACK(protocolstatestorageprovider, delete, void, StorageError, (std::string, namespace),                \
           (std::string, key))                                                                                \
  CALLBACK(protocolstatestorageprovider, list_keys, StringList, StorageError, (std::string, namespace))

// ---- The generic surface (fixed C signatures, written by hand) ----

#define VELKOR_CALLBACK_INTERFACES(INTERFACE) \
  INTERFACE(eventcallback)                    \
  INTERFACE(bletransportcallback)             \
  INTERFACE(wifidirecttransportcallback)      \
  INTERFACE(reticulumtransportcallback)       \
  INTERFACE(nostrtransportcallback)           \
  INTERFACE(mlsstorageprovider)               \
  INTERFACE(protocolstatestorageprovider)

// The objects that are passed across the boundary as handles. Each one gets a clone and a free
// symbol through VELKOR_SYMBOL_OF_OBJECT, in addition to the symbols of its constructors and
// methods. The spelling must be the one used as the first argument of the CONSTRUCTOR and METHOD
// entries, because all these names are made by pasting. The preprocessor does not compare the two
// lists: an object that has entries above but is absent here would still get its shells, while its
// clone and free names would be left out of the symbol list.
#define VELKOR_OBJECTS(OBJECT) \
  OBJECT(velkor)               \
  OBJECT(datastore)                    \
  OBJECT(meshservices)

// FUTURE(suffix, C result type)
#define VELKOR_FUTURE_TYPES(FUTURE) \
  FUTURE(u8, std::uint8_t)          \
  FUTURE(i8, std::int8_t)           \
  FUTURE(u16, std::uint16_t)        \
  FUTURE(i16, std::int16_t)         \
  FUTURE(u32, std::uint32_t)        \
  FUTURE(i32, std::int32_t)         \
  FUTURE(u64, std::uint64_t)        \
  FUTURE(i64, std::int64_t)         \
  FUTURE(f32, float)                \
  FUTURE(f64, double)               \
  FUTURE(buffer, ByteBuffer)        \
  FUTURE(void, void)

// These names are written out in full, unlike the other groups, whose names are pasted together
// from a prefix and an entry. Nothing is derived from them, neither a signature nor a checksum
// symbol, so each must match the spelling of its definition exactly. A function added or renamed
// by hand has to be added or renamed here too, or VELKOR_ALL_SYMBOLS will not contain it.
#define VELKOR_FIXED_EXPORTS(FIXED)    \
  FIXED(ffi_velkor_bind_buffer_alloc)  \
  FIXED(ffi_velkor_bind_buffer_from_bytes) \
  FIXED(ffi_velkor_bind_buffer_free)   \
  FIXED(ffi_velkor_bind_buffer_reserve) \
  FIXED(ffi_velkor_bind_bind_contract_version)

// ---- Every exported symbol name, one SYMBOL(name) each ----

#define VELKOR_SYMBOL_OF_FUNCTION_CONSTRUCTOR(object, name, ...) \
  VELKOR_SYMBOL_SINK(bind_velkor_bind_fn_constructor_##object##_##name)      \
  VELKOR_SYMBOL_SINK(bind_velkor_bind_checksum_constructor_##object##_##name)
// Each method yields two symbols: for (datastore, flush, ...) they are
// bind_velkor_bind_fn_method_datastore_flush and bind_velkor_bind_checksum_method_datastore_flush.
// The first must be spelled exactly as VELKOR_METHOD_SHELL pastes it, since the two macros build
// the name independently. Changing the prefix in one place alone would list a symbol that no shell
// defines and leave out the one that exists. The variadic part swallows result, error and
// arguments, so a changed signature leaves the names as they are.
#define VELKOR_SYMBOL_OF_FUNCTION_METHOD(object, name, ...) \
  VELKOR_SYMBOL_SINK(bind_velkor_bind_fn_method_##object##_##name) \
  VELKOR_SYMBOL_SINK(bind_velkor_bind_checksum_method_##object##_##name)
// There is no object parameter, so the entry name directly follows `func_`: parse_invite gives
// bind_velkor_bind_fn_func_parse_invite and its checksum counterpart. The first parameter here is
// the name, whereas the constructor and method macros take the object first; an entry filed under
// the wrong kind would therefore have its parts read in the wrong positions. The first of the two
// names must match the one VELKOR_FUNCTION_SHELL builds.
#define VELKOR_SYMBOL_OF_FUNCTION_FUNCTION(name, ...)          \
  VELKOR_SYMBOL_SINK(bind_velkor_bind_fn_func_##name) \
  VELKOR_SYMBOL_SINK(bind_velkor_bind_checksum_func_##name)
// A callback method gets a checksum symbol but no `fn` symbol, because the host implements it and
// the library exports no function for it. Entries may use C++ keywords, such as the method
// `delete` and the argument `namespace`: the method name is only ever pasted into a longer one,
// here ending in mlsstorageprovider_delete, and the arguments are dropped. A macro that turned
// these arguments into C++ parameters, as the shells do, would not compile. The prefix is the same
// as for checksums of object methods, so an interface must not share its name with an object.
#define VELKOR_SYMBOL_OF_CALLBACK(interface, method, ...) \
  VELKOR_SYMBOL_SINK(bind_velkor_bind_checksum_method_##interface##_##method)
// One symbol for the whole interface, however many methods it has: mlsstorageprovider has four
// checksum symbols from VELKOR_SYMBOL_OF_CALLBACK but a single
// bind_velkor_bind_fn_init_callback_vtable_mlsstorageprovider. A new interface therefore has to be
// entered twice, with its methods in VELKOR_CALLBACK_METHODS and with its name in
// VELKOR_CALLBACK_INTERFACES. With only the first entry, the checksum symbols would appear without
// the function that installs the table of callbacks.
#define VELKOR_SYMBOL_OF_INTERFACE(interface) VELKOR_SYMBOL_SINK(bind_velkor_bind_fn_init_callback_vtable_##interface)
// For datastore this gives bind_velkor_bind_fn_clone_datastore and
// bind_velkor_bind_fn_free_datastore. Neither has a checksum symbol, unlike constructors and
// methods. The names have no `method_` part, so even a method called `clone` or `free` in the main
// table would not collide with them.
#define VELKOR_SYMBOL_OF_OBJECT(object)                   \
  VELKOR_SYMBOL_SINK(bind_velkor_bind_fn_clone_##object) \
  VELKOR_SYMBOL_SINK(bind_velkor_bind_fn_free_##object)
// Four symbols per entry, 48 for the twelve entries of VELKOR_FUTURE_TYPES. The suffix is a
// parameter separate from the type because a type such as std::uint8_t cannot be pasted into an
// identifier; the type is ignored here and serves other users of the list. For (buffer,
// ByteBuffer) the first name is ffi_velkor_bind_future_poll_buffer. These names begin with
// ffi_velkor_bind_, like the fixed exports, and not with bind_velkor_bind_ as the names made from
// the function table do.
#define VELKOR_SYMBOL_OF_FUTURE(suffix, type)               \
  VELKOR_SYMBOL_SINK(ffi_velkor_bind_future_poll_##suffix)     \
  VELKOR_SYMBOL_SINK(ffi_velkor_bind_future_complete_##suffix) \
  VELKOR_SYMBOL_SINK(ffi_velkor_bind_future_cancel_##suffix)   \
  VELKOR_SYMBOL_SINK(ffi_velkor_bind_future_free_##suffix)
// Passes the name through untouched, so that the fixed exports reach the sink in the same way as
// the other groups. In every group pasting is finished before VELKOR_SYMBOL_SINK is called, so a
// sink that applies `#name` gets the complete symbol name. The sink is looked up only where
// VELKOR_ALL_SYMBOLS is used, so it may be defined after this header is included, and differently
// in each place that does so. Nothing is put between two calls: a sink that builds a list has to
// add its own comma or semicolon.
#define VELKOR_SYMBOL_OF_FIXED(name) VELKOR_SYMBOL_SINK(name)

// Expands to VELKOR_SYMBOL_SINK(name) for every exported symbol; define
// VELKOR_SYMBOL_SINK before use.
#define VELKOR_ALL_SYMBOLS                                                                          \
  VELKOR_EXPORTED_FUNCTIONS(VELKOR_SYMBOL_OF_FUNCTION_CONSTRUCTOR, VELKOR_SYMBOL_OF_FUNCTION_METHOD, \
                            VELKOR_SYMBOL_OF_FUNCTION_FUNCTION)                                     \
  VELKOR_CALLBACK_METHODS(VELKOR_SYMBOL_OF_CALLBACK)                                                \
  VELKOR_CALLBACK_INTERFACES(VELKOR_SYMBOL_OF_INTERFACE)                                            \
  VELKOR_OBJECTS(VELKOR_SYMBOL_OF_OBJECT)                                                           \
  VELKOR_FUTURE_TYPES(VELKOR_SYMBOL_OF_FUTURE)                                                      \
  VELKOR_FIXED_EXPORTS(VELKOR_SYMBOL_OF_FIXED)
