// The inbound dispatch: control messages pass the security gates and go to
// the handler that owns their reserved prefix; anything else passes through
// as ordinary content.
#include <array>
#include <vector>

#include "engine/inbound/control_payloads.h"
#include "engine/velkor.h"
#include "group_mesh/relay_notice_payloads.h"
#include "platform/log/log.h"
#include "protocol/reserved_prefixes.h"
#include "reliability/custody/custody_receipts.h"
#include "services/service_registry.h"

namespace velkor::engine {

namespace log = platform::log;
using protocol::TransportType;

namespace {

// Shared by the route table and the gate test, so both recognise the same payloads.
constexpr std::string_view kEncryptedPrefix = "__MLS_ENC__";
constexpr std::string_view kServiceFamilyPrefix = "__SVC_";

// Names the handler, not the prefix: several relay notices share GroupNotice, and their handler
// tells them apart by itself.
enum class Route : std::uint8_t {
  KeyPackage,
  ConfirmProbe,
  ConfirmAck,
  Welcome,
  Encrypted,
  ConnectionRequest,
  ConnectionAccepted,
  ConnectionRejected,
  ConnectionCancelled,
  Presence,
  Typing,
  ReadReceipt,
  CustodyReceipt,
  GroupMlsMessage,
  GroupWelcome,
  GroupCommit,
  GroupLeave,
  GroupRoleChange,
  GroupRename,
  GroupNotice,
};

// The prefix both selects the route and sets how many bytes are cut off to get the payload.
struct RouteEntry {
  std::string_view prefix;
  Route route;
};

// Plain byte-prefix tests; no two of these prefixes overlap. The service
// family is tested after all of them.
constexpr std::array<RouteEntry, 25> kRoutes = {{
    {"__MLS_KEY_PKG__", Route::KeyPackage},
    {"__MLS_CONFIRM_PROBE__", Route::ConfirmProbe},
    {"__MLS_CONFIRM_ACK__", Route::ConfirmAck},
    {"__MLS_WELCOME__", Route::Welcome},
    {kEncryptedPrefix, Route::Encrypted},
    {"__CONN_REQ__", Route::ConnectionRequest},
    {"__CONN_ACC__", Route::ConnectionAccepted},
    {"__CONN_REJ__", Route::ConnectionRejected},
    {"__CONN_CAN__", Route::ConnectionCancelled},
    {"__PRESENCE__", Route::Presence},
    {"__TYPING__", Route::Typing},
    {"__READ_RECEIPT__", Route::ReadReceipt},
    {"__CUSTODY_RECEIPT__", Route::CustodyReceipt},
    {"__GRP_MLS_MSG__", Route::GroupMlsMessage},
    {"__GRP_MLS_WELCOME__", Route::GroupWelcome},
    {"__GRP_MLS_COMMIT__", Route::GroupCommit},
    {"__GRP_MLS_LEAVE__", Route::GroupLeave},
    {"__GRP_ROLE_CHG__", Route::GroupRoleChange},
    {"__GRP_RENAME__", Route::GroupRename},
    {group_mesh::kGroupCreatedPrefix, Route::GroupNotice},
    {group_mesh::kGroupMessageNoticePrefix, Route::GroupNotice},
    {group_mesh::kGroupMemberAddedPrefix, Route::GroupNotice},
    {group_mesh::kGroupMemberRemovedPrefix, Route::GroupNotice},
    {group_mesh::kGroupInfoPrefix, Route::GroupNotice},
    {group_mesh::kUserGroupsPrefix, Route::GroupNotice},
}};
// "__GROUP_ERROR__" completes the group notices.
constexpr RouteEntry kGroupErrorRoute{group_mesh::kGroupErrorPrefix, Route::GroupNotice};

// Encrypted payloads and the relay's group messages are routed ungated.
bool is_gated_control(std::string_view content) {
  // When this is false the gates are skipped and the handler receives default GateFlags, so an
  // exempt route must not count on a gate having checked the sender.
  return protocol::is_reserved_internal_prefix(content) && !content.starts_with(kEncryptedPrefix) &&
         !content.starts_with(group_mesh::kGroupMessageNoticePrefix);
}

// Returns null when no entry matches. The pointer refers to a constant at namespace scope, so it
// stays valid after the call. The first match wins, which is harmless only while no prefix is the
// start of another.
const RouteEntry* find_route(std::string_view content) {
  for (const RouteEntry& entry : kRoutes) {
    if (content.starts_with(entry.prefix)) return &entry;
  }
  if (content.starts_with(kGroupErrorRoute.prefix)) return &kGroupErrorRoute;
  return nullptr;
}

}  // namespace

DispatchOutcome Velkor::dispatch_inbound_message(const core::Message& message,
                                                 std::optional<TransportType> transport) {
  GateFlags flags;
  if (is_gated_control(message.content)) {
    // The gates run before routing because the handlers act on `message.sender` at once. An empty
    // result means refusal, and no handler sees the message.
    const std::optional<GateFlags> passed = pass_control_gates(message, transport);
    if (!passed) return DispatchOutcome::rejected();
    flags = *passed;
  }
  return route_control_message(message, transport, flags);
}

DispatchOutcome Velkor::route_control_message(const core::Message& message, std::optional<TransportType> transport,
                                              GateFlags flags) {
  const std::string_view content = message.content;
  const RouteEntry* entry = find_route(content);
  if (!entry) {
    // Tested only after the table, so a specific route takes precedence over the service family.
    // The service step returns nothing, so the message counts as handled whatever came of it.
    if (content.starts_with(kServiceFamilyPrefix)) {
      dispatch_service_route(message);
      return DispatchOutcome::handled();
    }
    return DispatchOutcome::not_control();
  }
  // For "__TYPING__{}" the prefix has 10 bytes and the payload is "{}". It is a view into
  // `message.content`, so a handler that keeps it beyond this call must copy it.
  const std::string_view payload = content.substr(entry->prefix.size());
  // A case that ends in `break` reports Handled whatever its handler found, so a payload that
  // could not be read is not sent again for that reason. Only the encrypted and group MLS routes
  // return an outcome of their own.
  switch (entry->route) {
    case Route::ConfirmProbe:
      handle_confirmation_probe(message.sender);
      break;
    case Route::ConfirmAck:
      handle_confirmation_ack(message.sender);
      break;
    case Route::Encrypted: {
      DispatchOutcome outcome = handle_encrypted_payload(message.sender, payload, message, transport);
      // A sealed payload must never pass on as ordinary content, since its ciphertext would then
      // be treated as a message text. NotControl is therefore turned into Handled; the other
      // outcomes go back unchanged.
      if (outcome.kind == DispatchOutcome::Kind::NotControl) return DispatchOutcome::handled();
      return outcome;
    }
    case Route::ConnectionRequest:
      handle_connection_request(message.sender, payload);
      break;
    case Route::ConnectionAccepted:
      handle_connection_accepted(message.sender, payload);
      break;
    case Route::ConnectionRejected:
      handle_connection_rejected(message.sender);
      break;
    case Route::ConnectionCancelled:
      handle_connection_cancelled(message.sender);
      break;
    case Route::Presence:
      handle_presence(message.sender, payload);
      break;
    case Route::Typing:
      handle_typing_indicator(message.sender, payload);
      break;
    case Route::ReadReceipt:
      handle_read_receipt(message.sender, payload);
      break;
    case Route::CustodyReceipt:
      handle_custody_receipt_route(message, payload);
      break;
    case Route::KeyPackage:
      // The message's timestamp is handed over only when the gates marked it as signed and fresh;
      // otherwise the handler gets no time at all rather than one it cannot rely on.
      handle_key_package_message(message.sender, payload, flags.signature_verified,
                                 flags.signed_fresh ? std::optional<std::int64_t>(message.timestamp) : std::nullopt);
      break;
    case Route::Welcome:
      handle_session_welcome(message.sender, payload);
      break;
    case Route::GroupWelcome:
      handle_group_welcome(message_id_text(message.id), message.sender, payload);
      break;
    case Route::GroupMlsMessage:
      // Returned directly because a group message may open to a plaintext or be left
      // unacknowledged, which the common Handled at the end would hide.
      return handle_group_mls_message(message, message.sender, payload, transport);
    case Route::GroupCommit:
      handle_group_commit_message(message_id_text(message.id), message.sender, payload);
      break;
    case Route::GroupLeave:
      handle_group_leave_message(message_id_text(message.id), message.sender, payload);
      break;
    case Route::GroupRoleChange:
      handle_group_role_change(message_id_text(message.id), message.sender, payload);
      break;
    case Route::GroupRename:
      handle_group_rename(message_id_text(message.id), message.sender, payload, message.timestamp);
      break;
    case Route::GroupNotice:
      // Gets the full content, prefix included, because the prefix is what tells the notices
      // sharing this route apart.
      handle_group_relay_notice(message.sender, content, transport, flags.signature_verified);
      break;
  }
  return DispatchOutcome::handled();
}

// Joins the receipt to this engine's state: the custody stores, the sender's timestamp beside the
// local clock, and the configured outbox lifetime. The callback lets the custody code ask whether
// a message id still has an outbox entry without knowing the outbox itself.
void Velkor::handle_custody_receipt_route(const core::Message& message, std::string_view payload) {
  reliability::custody::handle_custody_receipt(
      *custody_, *custody_receipts_, message.sender, payload, message.timestamp, clock_->now_unix_millis(),
      config_.retry.outbox_max_lifetime_ms,
      [this](const platform::codec::Uuid& id) { return outbox_entry_for(id) != nullptr; });
}

void Velkor::dispatch_service_route(const core::Message& message) {
  // The service step leaves the sender out of the candidates itself.
  std::vector<std::string> peers;
  // The names are gathered into a local list first, so the service code works on that list and not
  // on `known_peers_` while it is being walked.
  peers.reserve(known_peers_.size());
  for (const auto& entry : known_peers_) peers.push_back(entry.first);
  services::dispatch_service_message(*services_, *this, message.content, message.sender, message.hop_count,
                                     local_user_id_, peers);
}

}  // namespace velkor::engine
