// The bodies of the link exports (BLE, Wi-Fi Direct, Internet relay,
// Reticulum gateway) and of the transport-callback setters: each hands its
// lifted arguments to the VelkorApi method of the same name.
#include <optional>
#include <string_view>
#include <utility>

#include "ffi/export/velkor_bodies.h"

namespace velkor::ffi::bodies {
namespace {

// Connects the radio and relay links to the host-API object in both directions. Status, peer and
// data events go in, and outbound traffic is pulled out through the get_next calls; on the
// Internet, Reticulum and Nostr links a send can then be reported by message_id as confirmed or
// failed. No link state is held here. The helper at the top turns an optional string into an
// optional view without copying, so the string must outlive the view; an empty text still gives a
// present view, and a missing one gives nullopt.
std::optional<std::string_view> optional_view(const OptionalString& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

}  // namespace

// ---- BLE ----

std::expected<void, VelkorError> velkor_ble_status_changed(VelkorApi& api, bool is_available) {
  return api.ble_status_changed(is_available);
}

std::expected<void, VelkorError> velkor_ble_peer_discovered(VelkorApi& api, std::string peer_id, std::int16_t rssi) {
  return api.ble_peer_discovered(peer_id, rssi);
}

std::expected<void, VelkorError> velkor_ble_peer_lost(VelkorApi& api, std::string peer_id) {
  return api.ble_peer_lost(peer_id);
}

std::expected<void, VelkorError> velkor_ble_fragment_received(VelkorApi& api, std::string peer_id, Bytes fragment) {
  // No reassembly happens at this layer: the fragment goes in as received, together with the peer
  // it came from.
  return api.ble_fragment_received(peer_id, fragment);
}

// There is no error channel here, so an empty optional is the only way this call can say that it
// has no packet to give.
OptionalOutboundPacket velkor_ble_get_next_fragment(VelkorApi& api) { return api.ble_get_next_fragment(); }

// A no-op: it is given no fragment and touches no state, so calling it has no effect at any point.
void velkor_ble_return_fragment(VelkorApi&) {}

std::expected<void, VelkorError> velkor_ble_set_peer_mtu(VelkorApi& api, std::string peer_id,
                                                         std::uint32_t max_payload) {
  // The payload limit goes on unclamped, so zero or a very small value is not refused by this
  // body.
  return api.ble_set_peer_mtu(peer_id, max_payload);
}

std::expected<void, VelkorError> velkor_ble_clear_peer_mtu(VelkorApi& api, std::string peer_id) {
  return api.ble_clear_peer_mtu(peer_id);
}

std::uint32_t velkor_ble_get_peer_count(VelkorApi& api) { return api.ble_get_peer_count(); }
std::uint64_t velkor_ble_undersized_mtu_reports(VelkorApi& api) { return api.ble_undersized_mtu_reports(); }
std::uint64_t velkor_ble_fragment_fallback_count(VelkorApi& api) { return api.ble_fragment_fallback_count(); }

std::uint64_t velkor_ble_recipient_not_among_peers_count(VelkorApi& api) {
  return api.ble_recipient_not_among_peers_count();
}

// ---- Wi-Fi Direct ----

std::expected<void, VelkorError> velkor_wifi_direct_status_changed(VelkorApi& api, bool is_connected) {
  return api.wifi_direct_status_changed(is_connected);
}

std::expected<void, VelkorError> velkor_wifi_direct_peer_connected(VelkorApi& api, std::string peer_id) {
  return api.wifi_direct_peer_connected(peer_id);
}

std::expected<void, VelkorError> velkor_wifi_direct_peer_disconnected(VelkorApi& api, std::string peer_id) {
  return api.wifi_direct_peer_disconnected(peer_id);
}

std::expected<void, VelkorError> velkor_wifi_direct_message_received(VelkorApi& api, std::string peer_id,
                                                                     Bytes data) {
  return api.wifi_direct_message_received(peer_id, data);
}

OptionalOutboundPacket velkor_wifi_direct_get_next_message(VelkorApi& api) {
  // Neither this link nor BLE has a confirm or failed export among these bodies, so a packet taken
  // here is not followed up by message_id as on the relay links.
  return api.wifi_direct_get_next_message();
}

// ---- Transport callbacks and the transport lock ----

void velkor_set_ble_transport_callback(VelkorApi& api, BleTransportCallbackArg callback) {
  // The argument wrapper is owned by this body, so its proxy can be moved out to the host object;
  // the wrapper must not be used afterwards. The three setters below work the same way.
  api.set_ble_transport_callback(std::move(callback.proxy));
}

void velkor_set_wifi_direct_transport_callback(VelkorApi& api, WifiDirectTransportCallbackArg callback) {
  api.set_wifi_direct_transport_callback(std::move(callback.proxy));
}

void velkor_set_reticulum_transport_callback(VelkorApi& api, ReticulumTransportCallbackArg callback) {
  api.set_reticulum_transport_callback(std::move(callback.proxy));
}

void velkor_set_nostr_transport_callback(VelkorApi& api, NostrTransportCallbackArg callback) {
  api.set_nostr_transport_callback(std::move(callback.proxy));
}

// Returns nothing, so the caller cannot learn from this call whether a lock was held.
void velkor_release_transport_lock(VelkorApi& api) { api.release_transport_lock(); }

// ---- Internet relay ----

std::expected<void, VelkorError> velkor_internet_status_changed(VelkorApi& api, bool is_connected) {
  return api.internet_status_changed(is_connected);
}

std::expected<void, VelkorError> velkor_internet_message_received(VelkorApi& api, std::string peer_id, Bytes data) {
  return api.internet_message_received(peer_id, data);
}

// Yields at most one message per call, so a caller with room for more has to ask again.
OptionalInternetOutboundMessage velkor_internet_get_next_message(VelkorApi& api) {
  return api.internet_get_next_message();
}

void velkor_internet_confirm_sent(VelkorApi& api, std::string message_id) { api.internet_confirm_sent(message_id); }

void velkor_internet_send_failed(VelkorApi& api, std::string message_id) {
  // This is a host call of its own and not the with_reason form given nullopt, so a change to one
  // handling path in the host object need not reach the other.
  api.internet_send_failed(message_id);
}

void velkor_internet_send_failed_with_reason(VelkorApi& api, std::string message_id, OptionalString reason) {
  // The view points into the reason parameter, which dies when this body returns, so the host call
  // must copy the text to keep it. A missing reason arrives as nullopt, an empty one as a view of
  // length 0, and "timeout" as a view of 7 characters.
  api.internet_send_failed_with_reason(message_id, optional_view(reason));
}

void velkor_internet_peer_presence(VelkorApi& api, std::string peer_id, bool online, OptionalU64 last_seen_ms) {
  // The flag and the time are not checked against each other: a peer may be reported offline with
  // no last-seen value, or online with one.
  api.internet_peer_presence(peer_id, online, last_seen_ms);
}

StringList velkor_internet_presence_watchlist(VelkorApi& api) { return api.internet_presence_watchlist(); }

std::expected<void, VelkorError> velkor_internet_relay_capabilities(VelkorApi& api, StringList capabilities) {
  // The list is moved whole, with order and duplicates as the caller gave them.
  return api.internet_relay_capabilities(std::move(capabilities));
}

std::expected<void, VelkorError> velkor_internet_group_report_received(VelkorApi& api, std::string report_json) {
  return api.internet_group_report_received(report_json);
}

// The bool is separate from success. An expected that holds false still tests true in a condition,
// so a caller must first check for an error and then read the value.
std::expected<bool, VelkorError> velkor_request_group_relay_registration(VelkorApi& api, std::string group_id) {
  return api.request_group_relay_registration(group_id);
}

std::expected<GroupRelaySyncState, VelkorError> velkor_group_relay_sync_state(VelkorApi& api, std::string group_id) {
  return api.group_relay_sync_state(group_id);
}

// ---- Reticulum gateway ----

std::expected<void, VelkorError> velkor_reticulum_status_changed(VelkorApi& api, bool is_connected) {
  return api.reticulum_status_changed(is_connected);
}

std::expected<void, VelkorError> velkor_reticulum_message_received(VelkorApi& api, std::string peer_id, Bytes data) {
  return api.reticulum_message_received(peer_id, data);
}

OptionalReticulumOutboundMessage velkor_reticulum_get_next_message(VelkorApi& api) {
  return api.reticulum_get_next_message();
}

void velkor_reticulum_confirm_sent(VelkorApi& api, std::string message_id) { api.reticulum_confirm_sent(message_id); }

void velkor_reticulum_send_failed(VelkorApi& api, std::string message_id) {
  api.reticulum_send_failed(message_id);
}

void velkor_reticulum_send_failed_with_reason(VelkorApi& api, std::string message_id, OptionalString reason) {
  // The same lifetime rule applies as on the Internet link: the view borrows from reason and is
  // valid only until this body returns.
  api.reticulum_send_failed_with_reason(message_id, optional_view(reason));
}

void velkor_reticulum_peer_presence(VelkorApi& api, std::string peer_id, bool online, OptionalU64 last_seen_ms) {
  api.reticulum_peer_presence(peer_id, online, last_seen_ms);
}

StringList velkor_reticulum_presence_watchlist(VelkorApi& api) { return api.reticulum_presence_watchlist(); }

std::expected<void, VelkorError> velkor_reticulum_gateway_capabilities(VelkorApi& api, StringList capabilities) {
  return api.reticulum_gateway_capabilities(std::move(capabilities));
}

// ---- Nostr relay link ----

std::expected<void, VelkorError> velkor_nostr_status_changed(VelkorApi& api, bool is_connected) {
  return api.nostr_status_changed(is_connected);
}

OptionalString velkor_nostr_get_public_key(VelkorApi& api) { return api.nostr_get_public_key(); }

// With an optional string and no VelkorError, a caller can see that there is no filter for this
// subscription_id but not why.
OptionalString velkor_nostr_get_subscription_filter(VelkorApi& api, std::string subscription_id) {
  return api.nostr_get_subscription_filter(subscription_id);
}

std::expected<void, VelkorError> velkor_nostr_message_received(VelkorApi& api, std::string nostr_pubkey, Bytes data) {
  // Uses the same host call as the timed export below, with nullopt for the time, so both receive
  // paths meet in one host method. No time is not the same as time 0.
  return api.nostr_message_received_at(nostr_pubkey, data, std::nullopt);
}

std::expected<void, VelkorError> velkor_nostr_message_received_at(VelkorApi& api, std::string nostr_pubkey, Bytes data,
                                                                  std::uint64_t created_at) {
  // The time counts as given whatever its value, so a caller that does not know it should use
  // velkor_nostr_message_received and not pass 0.
  return api.nostr_message_received_at(nostr_pubkey, data, created_at);
}

OptionalNostrOutboundEvent velkor_nostr_get_next_message(VelkorApi& api) { return api.nostr_get_next_message(); }

void velkor_nostr_confirm_sent(VelkorApi& api, std::string message_id) { api.nostr_confirm_sent(message_id); }

void velkor_nostr_send_failed(VelkorApi& api, std::string message_id) { api.nostr_send_failed(message_id); }

void velkor_nostr_send_failed_with_reason(VelkorApi& api, std::string message_id, OptionalString reason) {
  // As on the other relay links, the reason is lent as a view for the length of this call.
  api.nostr_send_failed_with_reason(message_id, optional_view(reason));
}

// Queries have a route of their own beside outbound events: what a query finds goes back through
// velkor_nostr_query_event_received and its end through velkor_nostr_query_completed, both keyed
// by query_id.
OptionalNostrQuery velkor_nostr_get_next_query(VelkorApi& api) { return api.nostr_get_next_query(); }

std::expected<void, VelkorError> velkor_nostr_query_event_received(VelkorApi& api, std::string query_id,
                                                                   std::string event_json) {
  // The event is passed as unparsed JSON text, so bad input can only be turned down by the host
  // call, through the VelkorError.
  return api.nostr_query_event_received(query_id, event_json);
}

void velkor_nostr_query_completed(VelkorApi& api, std::string query_id) { api.nostr_query_completed(query_id); }

std::expected<bool, VelkorError> velkor_resolve_username(VelkorApi& api, std::string username) {
  // Hands back just a bool and no resolved address. As with the group relay registration, false is
  // an answer and not a failure.
  return api.resolve_username(username);
}

// ---- Address declarations ----

void velkor_internet_address_declared(VelkorApi& api, std::string address) { api.internet_address_declared(address); }

// The reason is a plain string here, so unlike the send-failure exports there is no way to say
// that none was given, other than an empty text.
void velkor_internet_address_declaration_refused(VelkorApi& api, std::string reason) {
  api.internet_address_declaration_refused(reason);
}

void velkor_reticulum_address_declared(VelkorApi& api, std::string address) {
  api.reticulum_address_declared(address);
}

void velkor_reticulum_address_declaration_refused(VelkorApi& api, std::string reason) {
  api.reticulum_address_declaration_refused(reason);
}

std::expected<AddressDeclaration, VelkorError> velkor_gateway_address_declaration(VelkorApi& api, Bytes challenge) {
  // The challenge bytes stay owned by this body until the host call is done, and the declaration
  // comes back by value.
  return api.gateway_address_declaration(challenge);
}

}  // namespace velkor::ffi::bodies
