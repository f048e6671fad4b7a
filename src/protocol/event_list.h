// The one list of the 75 protocol event kinds. The event structs, their JSON
// writer, their diagnostic text and the telemetry copy are all generated
// from it, so a kind or member cannot drift between them.
//
// VELKOR_PROTOCOL_EVENTS(X) calls X(Kind, dotted name, JSON tag) in kind
// index order. VELKOR_EVENT_FIELDS_<Kind>(F) calls, per member in order,
//   F(type, name, json, diagnostic, telemetry)
// with
//   type        an alias of event_member (protocol_event.h)
//   json        Req (always written), Omit (left out when absent),
//               Null (written as null when absent)
//   diagnostic  how the member prints in the diagnostic text: Show, Redact
//               ("[REDACTED]"), Content ("[REDACTED n bytes]"), Hide (not
//               printed), Count("label") (the list's length), Has("label")
//               (whether it is present), Base64Size, Base64Chars, Username,
//               RedactEach (a list of markers)
//   telemetry   Pseudo (identifiers replaced in the telemetry copy) or Keep
#pragma once

// clang-format off
#define VELKOR_PROTOCOL_EVENTS(X) \
  X(MessageSent, "protocol.message.sent", "message_sent") \
  X(MessageReceived, "protocol.message.received", "message_received") \
  X(MessageDelivered, "protocol.message.delivered", "message_delivered") \
  X(MessageFailed, "protocol.message.failed", "message_failed") \
  X(MessageDecryptionFailed, "protocol.message.decryption_failed", "message_decryption_failed") \
  X(TransportSwitched, "protocol.transport.switched", "transport_switched") \
  X(RelayPromoted, "protocol.relay.promoted", "relay_promoted") \
  X(RelayDemoted, "protocol.relay.demoted", "relay_demoted") \
  X(NeighborDiscovered, "protocol.neighbor.discovered", "neighbor_discovered") \
  X(NeighborLost, "protocol.neighbor.lost", "neighbor_lost") \
  X(IdentityReady, "protocol.identity.ready", "identity_ready") \
  X(NetworkMetrics, "protocol.network.metrics", "network_metrics") \
  X(FileProgress, "protocol.file.progress", "file_progress") \
  X(FileReceived, "protocol.file.received", "file_received") \
  X(FileReceiveFailed, "protocol.file.receive_failed", "file_receive_failed") \
  X(MediaSent, "protocol.media.sent", "media_sent") \
  X(MediaSendFailed, "protocol.media.send_failed", "media_send_failed") \
  X(MessageDeferred, "protocol.message.deferred", "message_deferred") \
  X(MessageRetrying, "protocol.message.retrying", "message_retrying") \
  X(MessageUndeliverable, "protocol.message.undeliverable", "message_undeliverable") \
  X(MediaResendRequired, "protocol.media.resend_required", "media_resend_required") \
  X(AckEvicted, "protocol.ack.evicted", "ack_evicted") \
  X(FragmentAssemblyEvicted, "protocol.fragment.assembly_evicted", "fragment_assembly_evicted") \
  X(RelayDemotedBattery, "protocol.relay.demoted_battery", "relay_demoted_battery") \
  X(SecureSessionEstablished, "protocol.secure_session.established", "secure_session_established") \
  X(SecureSessionFailed, "protocol.secure_session.failed", "secure_session_failed") \
  X(ConvergenceDiag, "protocol.convergence.diag", "convergence_diag") \
  X(WelcomeSendAttempted, "protocol.welcome.send_attempted", "welcome_send_attempted") \
  X(WelcomeSendSucceeded, "protocol.welcome.send_succeeded", "welcome_send_succeeded") \
  X(WelcomeSendFailed, "protocol.welcome.send_failed", "welcome_send_failed") \
  X(WelcomeSendExpired, "protocol.welcome.send_expired", "welcome_send_expired") \
  X(ConnectionRequestReceived, "protocol.connection.request_received", "connection_request_received") \
  X(ConnectionRequestUndeliverable, "protocol.connection.request_undeliverable", "connection_request_undeliverable") \
  X(ConnectionAccepted, "protocol.connection.accepted", "connection_accepted") \
  X(ConnectionRejected, "protocol.connection.rejected", "connection_rejected") \
  X(ConnectionRequestCancelled, "protocol.connection.request_cancelled", "connection_request_cancelled") \
  X(GroupCreated, "protocol.group.created", "group_created") \
  X(GroupMessageReceived, "protocol.group.message_received", "group_message_received") \
  X(GroupMemberAdded, "protocol.group.member_added", "group_member_added") \
  X(GroupMemberRemoved, "protocol.group.member_removed", "group_member_removed") \
  X(GroupInfo, "protocol.group.info", "group_info") \
  X(UserGroups, "protocol.group.user_groups", "user_groups") \
  X(GroupError, "protocol.group.error", "group_error") \
  X(GroupRelaySyncChanged, "protocol.group.relay_sync_changed", "group_relay_sync_changed") \
  X(UsernameResolved, "protocol.username.resolved", "username_resolved") \
  X(GroupMessageSent, "protocol.group.message_sent", "group_message_sent") \
  X(GroupMessagePartialFailure, "protocol.group.message_partial_failure", "group_message_partial_failure") \
  X(GroupMessageDeliveryReport, "protocol.group.delivery_report", "group_message_delivery_report") \
  X(GroupRichExtrasDropped, "protocol.group.rich_extras_dropped", "group_rich_extras_dropped") \
  X(GroupUnauthorizedMembershipChange, "protocol.group.unauthorized_membership_change", "group_unauthorized_membership_change") \
  X(GroupEpochForkDetected, "protocol.group.epoch_fork_detected", "group_epoch_fork_detected") \
  X(GroupEpochForkResolved, "protocol.group.epoch_fork_resolved", "group_epoch_fork_resolved") \
  X(GroupRoleChanged, "protocol.group.role_changed", "group_role_changed") \
  X(GroupRenamed, "protocol.group.renamed", "group_renamed") \
  X(ServiceDiscovered, "protocol.service.discovered", "service_discovered") \
  X(ServiceRequestReceived, "protocol.service.request_received", "service_request_received") \
  X(ServiceResponseReceived, "protocol.service.response_received", "service_response_received") \
  X(PresenceUpdated, "protocol.presence.updated", "presence_updated") \
  X(TypingIndicatorReceived, "protocol.typing.received", "typing_indicator_received") \
  X(ReadReceiptReceived, "protocol.read_receipt.received", "read_receipt_received") \
  X(DorsScoreUpdated, "protocol.dors.score_updated", "dors_score_updated") \
  X(DorsTransportSelected, "protocol.dors.transport_selected", "dors_transport_selected") \
  X(DorsTransportSwitched, "protocol.dors.transport_switched", "dors_transport_switched") \
  X(DorsEscalationTriggered, "protocol.dors.escalation_triggered", "dors_escalation_triggered") \
  X(SecurityWarning, "protocol.security.warning", "security_warning") \
  X(MessageRelayed, "protocol.message.relayed", "message_relayed") \
  X(UserBlocked, "protocol.user.blocked", "user_blocked") \
  X(UserUnblocked, "protocol.user.unblocked", "user_unblocked") \
  X(DataChanged, "protocol.data.changed", "data_changed") \
  X(DataDocRemoved, "protocol.data.doc_removed", "data_doc_removed") \
  X(DataDocSizeWarning, "protocol.data.doc_size_warning", "data_doc_size_warning") \
  X(DataAttachmentRequested, "protocol.data.attachment_requested", "data_attachment_requested") \
  X(DataAttachmentReceived, "protocol.data.attachment_received", "data_attachment_received") \
  X(DataAttachmentUnavailable, "protocol.data.attachment_unavailable", "data_attachment_unavailable") \
  X(DataDocUnsyncable, "protocol.data.doc_unsyncable", "data_doc_unsyncable")

// Messages and delivery.
#define VELKOR_EVENT_FIELDS_MessageSent(F) \
  F(Text, message_id, Req, Show, Keep) \
  F(Text, sender, Req, Redact, Pseudo) \
  F(Text, recipient, Req, Redact, Pseudo) \
  F(Text, content, Req, Content, Keep) \
  F(Text, priority, Req, Show, Keep) \
  F(Bool, requires_ack, Req, Show, Keep) \
  F(I64, timestamp, Req, Show, Keep) \
  F(U64, lamport_clock, Req, Show, Keep) \
  F(OptForward, forward_info, Omit, Show, Pseudo)

// The four Omit members leave no key in the JSON when absent. media_metadata is hidden because the
// diagnostic writer has no overload for that record. reply_context and forward_info may be shown
// since their own printers put a marker in place of the sender.
#define VELKOR_EVENT_FIELDS_MessageReceived(F) \
  F(Text, message_id, Req, Show, Keep) \
  F(Text, sender, Req, Redact, Pseudo) \
  F(Text, recipient, Req, Redact, Pseudo) \
  F(Text, content, Req, Content, Keep) \
  F(U8, hop_count, Req, Show, Keep) \
  F(Text, transport, Req, Show, Keep) \
  F(I64, timestamp, Req, Show, Keep) \
  F(U64, lamport_clock, Req, Show, Keep) \
  F(OptText, reply_to_msg, Omit, Redact, Keep) \
  F(OptReply, reply_context, Omit, Show, Pseudo) \
  F(Text, content_type, Req, Show, Keep) \
  F(OptMedia, media_metadata, Omit, Hide, Keep) \
  F(OptForward, forward_info, Omit, Show, Pseudo) \
  F(Bool, encrypted, Req, Show, Keep) \
  F(Text, app_id, Req, Show, Keep)

// All members are Req, so the host can count on every key. The order here is the order of the
// JSON: "type" first, then message_id, latency_ms, hop_count and transport.
#define VELKOR_EVENT_FIELDS_MessageDelivered(F) \
  F(Text, message_id, Req, Show, Keep) \
  F(U64, latency_ms, Req, Show, Keep) \
  F(U8, hop_count, Req, Show, Keep) \
  F(Text, transport, Req, Show, Keep)

// Holds no Pseudo member, so the telemetry copy has no identifier to replace.
#define VELKOR_EVENT_FIELDS_MessageFailed(F) \
  F(Text, message_id, Req, Show, Keep) \
  F(Text, reason, Req, Show, Keep) \
  F(U32, retry_count, Req, Show, Keep)

// The code has two forms: the JSON carries its spelling as a string, while the diagnostic text
// prints the variant name without quotes, such as InvalidPayload. The free text in reason is
// quoted.
#define VELKOR_EVENT_FIELDS_MessageDecryptionFailed(F) \
  F(Text, message_id, Req, Show, Keep) \
  F(Text, sender, Req, Redact, Pseudo) \
  F(DecryptionFailureCode, code, Req, Show, Keep) \
  F(Text, reason, Req, Show, Keep)

// Links, relay role and neighbours.
#define VELKOR_EVENT_FIELDS_TransportSwitched(F) \
  F(OptText, from, Null, Show, Keep) \
  F(Text, to, Req, Show, Keep) \
  F(Text, reason, Req, Show, Keep)

// battery_level keeps its key even when unknown: the JSON then has "battery_level":null and the
// diagnostic text None. A level of 80 gives 80 and Some(80).
#define VELKOR_EVENT_FIELDS_RelayPromoted(F) \
  F(U64, connection_count, Req, Show, Keep) \
  F(OptU8, battery_level, Null, Show, Keep)

#define VELKOR_EVENT_FIELDS_RelayDemoted(F) \
  F(Text, reason, Req, Show, Keep)

// rssi is signed and optional: -70 is written as -70 in the JSON and Some(-70) in the diagnostic
// text, and an absent value as null and None.
#define VELKOR_EVENT_FIELDS_NeighborDiscovered(F) \
  F(Text, peer_id, Req, Redact, Pseudo) \
  F(Text, transport, Req, Show, Keep) \
  F(OptI16, rssi, Null, Show, Keep)

// The one member is an identity, so the diagnostic text is the same for each peer: NeighborLost {
// peer_id: "[REDACTED]" }.
#define VELKOR_EVENT_FIELDS_NeighborLost(F) \
  F(Text, peer_id, Req, Redact, Pseudo)

#define VELKOR_EVENT_FIELDS_IdentityReady(F) \
  F(Text, address, Req, Redact, Pseudo)

// delivery_ratio is the only float among the counts. The diagnostic text prints a NaN or infinite
// ratio as a word.
#define VELKOR_EVENT_FIELDS_NetworkMetrics(F) \
  F(U64, neighbor_count, Req, Show, Keep) \
  F(U64, relay_count, Req, Show, Keep) \
  F(F32, delivery_ratio, Req, Show, Keep) \
  F(U64, avg_latency_ms, Req, Show, Keep)

// Files and media.
#define VELKOR_EVENT_FIELDS_FileProgress(F) \
  F(Text, file_id, Req, Show, Keep) \
  F(U32, chunks_sent, Req, Show, Keep) \
  F(U32, total_chunks, Req, Show, Keep) \
  F(U8, percentage, Req, Show, Keep)

// file_data travels whole in the JSON, which can therefore grow far past the size reserved at the
// start, while the diagnostic text gives only the length of the encoded text. Unlike in
// MessageReceived, timestamp is optional here and its key can be missing.
#define VELKOR_EVENT_FIELDS_FileReceived(F) \
  F(Text, file_id, Req, Show, Keep) \
  F(Text, file_name, Req, Show, Keep) \
  F(U64, file_size, Req, Show, Keep) \
  F(Text, sender, Req, Redact, Pseudo) \
  F(Text, content_type, Req, Show, Keep) \
  F(OptMedia, media_metadata, Omit, Hide, Keep) \
  F(Text, file_data, Req, Base64Size, Keep) \
  F(OptI64, timestamp, Omit, Show, Keep) \
  F(OptText, caption, Omit, Show, Keep) \
  F(OptText, reply_to_msg, Omit, Redact, Keep) \
  F(OptReply, reply_context, Omit, Show, Pseudo) \
  F(OptForward, forward_info, Omit, Show, Pseudo) \
  F(OptText, app_id, Omit, Show, Keep)

// Repeats file_id, file_name and sender from FileReceived, so a host can handle both outcomes by
// the same keys. The size and the data are not part of it.
#define VELKOR_EVENT_FIELDS_FileReceiveFailed(F) \
  F(Text, file_id, Req, Show, Keep) \
  F(Text, file_name, Req, Show, Keep) \
  F(Text, sender, Req, Redact, Pseudo) \
  F(Text, reason, Req, Show, Keep)

// Only the recipient is an identity; file_id stays readable in the log and unchanged in telemetry,
// so it can tie this event to others about the same file.
#define VELKOR_EVENT_FIELDS_MediaSent(F) \
  F(Text, file_id, Req, Show, Keep) \
  F(Text, content_type, Req, Show, Keep) \
  F(Text, recipient, Req, Redact, Pseudo)

#define VELKOR_EVENT_FIELDS_MediaSendFailed(F) \
  F(Text, file_id, Req, Show, Keep) \
  F(Text, recipient, Req, Redact, Pseudo) \
  F(Text, reason, Req, Show, Keep)

// next_retry_at is null when there is no time to give, but its key is still written.
// MessageRetrying differs: there the time is a plain number and always set.
#define VELKOR_EVENT_FIELDS_MessageDeferred(F) \
  F(Text, message_id, Req, Show, Keep) \
  F(Text, recipient, Req, Redact, Pseudo) \
  F(Text, reason, Req, Show, Keep) \
  F(U32, retry_count, Req, Show, Keep) \
  F(OptI64, next_retry_at, Null, Show, Keep)

// Has no reason member, so a reader shared with MessageDeferred must not expect that key here.
#define VELKOR_EVENT_FIELDS_MessageRetrying(F) \
  F(Text, message_id, Req, Show, Keep) \
  F(Text, recipient, Req, Redact, Pseudo) \
  F(U32, retry_count, Req, Show, Keep) \
  F(I64, next_retry_at, Req, Show, Keep)

// file_id is Omit and not Null, so a host must test whether the key exists and not compare it with
// null.
#define VELKOR_EVENT_FIELDS_MessageUndeliverable(F) \
  F(Text, message_id, Req, Show, Keep) \
  F(Text, recipient, Req, Redact, Pseudo) \
  F(Text, reason, Req, Show, Keep) \
  F(OptText, file_id, Omit, Show, Keep)

// file_size is the plain number of the event, with no data member beside it. app_id is left out
// when absent.
#define VELKOR_EVENT_FIELDS_MediaResendRequired(F) \
  F(Text, file_id, Req, Show, Keep) \
  F(Text, recipient, Req, Redact, Pseudo) \
  F(Text, file_name, Req, Show, Keep) \
  F(U64, file_size, Req, Show, Keep) \
  F(OptText, app_id, Omit, Show, Keep)

#define VELKOR_EVENT_FIELDS_AckEvicted(F) \
  F(Text, message_id, Req, Show, Keep) \
  F(Text, priority, Req, Show, Keep) \
  F(Text, reason, Req, Show, Keep)

// completion_percent is held in a byte and written as given. The list sets no upper limit, so
// keeping it within 100 is up to the code that raises the event.
#define VELKOR_EVENT_FIELDS_FragmentAssemblyEvicted(F) \
  F(Text, message_id, Req, Show, Keep) \
  F(U8, completion_percent, Req, Show, Keep) \
  F(Text, reason, Req, Show, Keep)

// battery_level is a plain number here, while RelayPromoted may carry null under the same key.
#define VELKOR_EVENT_FIELDS_RelayDemotedBattery(F) \
  F(U8, battery_level, Req, Show, Keep) \
  F(U8, min_required, Req, Show, Keep)

// Secure sessions, Welcomes and connection requests.
#define VELKOR_EVENT_FIELDS_SecureSessionEstablished(F) \
  F(Text, peer_id, Req, Redact, Pseudo) \
  F(Text, group_id, Req, Show, Pseudo) \
  F(Bool, is_session, Req, Show, Keep) \
  F(Bool, initiated_by_local, Req, Show, Keep)

// The peer is hidden but reason prints in full, so text put into reason must not name the peer.
#define VELKOR_EVENT_FIELDS_SecureSessionFailed(F) \
  F(Text, peer_id, Req, Redact, Pseudo) \
  F(Text, reason, Req, Show, Keep)

// stage and detail print as they are in the log and stay unchanged in telemetry. Only peer_id is
// replaced, so an identity must not be written into detail.
#define VELKOR_EVENT_FIELDS_ConvergenceDiag(F) \
  F(Text, stage, Req, Show, Keep) \
  F(Text, peer_id, Req, Redact, Pseudo) \
  F(Text, detail, Req, Show, Keep)

// group_id is shown in the diagnostic text yet replaced in the telemetry copy: the two columns are
// independent, and a change to one does not affect the other.
#define VELKOR_EVENT_FIELDS_WelcomeSendAttempted(F) \
  F(Text, peer_id, Req, Redact, Pseudo) \
  F(Text, message_id, Req, Show, Keep) \
  F(Text, group_id, Req, Show, Pseudo) \
  F(U32, attempt, Req, Show, Keep)

// Shares the list of WelcomeSendAttempted, so a member added there appears in both events. Give
// this kind its own list if the two must differ.
#define VELKOR_EVENT_FIELDS_WelcomeSendSucceeded(F) VELKOR_EVENT_FIELDS_WelcomeSendAttempted(F)

// Starts with the same four members as WelcomeSendAttempted. transport_error and next_retry_at are
// left out when absent; in MessageDeferred an absent next_retry_at is written as null instead.
#define VELKOR_EVENT_FIELDS_WelcomeSendFailed(F) \
  F(Text, peer_id, Req, Redact, Pseudo) \
  F(Text, message_id, Req, Show, Keep) \
  F(Text, group_id, Req, Show, Pseudo) \
  F(U32, attempt, Req, Show, Keep) \
  F(DeliveryFailureCode, reason_code, Req, Show, Keep) \
  F(OptText, transport_error, Omit, Show, Keep) \
  F(Bool, retryable, Req, Show, Keep) \
  F(OptI64, next_retry_at, Omit, Show, Keep)

// Carries no group_id, unlike the other Welcome events, so message_id and peer_id are what links
// it to them.
#define VELKOR_EVENT_FIELDS_WelcomeSendExpired(F) \
  F(Text, peer_id, Req, Redact, Pseudo) \
  F(Text, message_id, Req, Show, Keep) \
  F(U32, attempt, Req, Show, Keep) \
  F(DeliveryFailureCode, reason_code, Req, Show, Keep)

// key_package and initial_message print only as has_key_package and has_initial_message, true or
// false. The JSON uses the member names and holds the full values, with the package as an array of
// byte values.
#define VELKOR_EVENT_FIELDS_ConnectionRequestReceived(F) \
  F(Text, sender, Req, Redact, Pseudo) \
  F(Text, sender_name, Req, Redact, Pseudo) \
  F(I64, timestamp, Req, Show, Keep) \
  F(OptBytes, key_package, Omit, Has("has_key_package"), Keep) \
  F(OptText, initial_message, Omit, Has("has_initial_message"), Keep)

#define VELKOR_EVENT_FIELDS_ConnectionRequestUndeliverable(F) \
  F(Text, recipient, Req, Redact, Pseudo) \
  F(Text, message_id, Req, Show, Keep) \
  F(Text, reason, Req, Show, Keep)

// The display name is treated as an identity just like the address: both print as a marker and
// both are replaced in telemetry.
#define VELKOR_EVENT_FIELDS_ConnectionAccepted(F) \
  F(Text, accepted_by, Req, Redact, Pseudo) \
  F(Text, accepted_by_name, Req, Redact, Pseudo) \
  F(I64, timestamp, Req, Show, Keep) \
  F(OptBytes, key_package, Omit, Has("has_key_package"), Keep)

#define VELKOR_EVENT_FIELDS_ConnectionRejected(F) \
  F(Text, rejected_by, Req, Redact, Pseudo)

#define VELKOR_EVENT_FIELDS_ConnectionRequestCancelled(F) \
  F(Text, cancelled_by, Req, Redact, Pseudo)

// Groups and usernames.
#define VELKOR_EVENT_FIELDS_GroupCreated(F) \
  F(Text, group_id, Req, Show, Pseudo) \
  F(Text, name, Req, Show, Keep)

// timestamp is text here, while MessageReceived has a number under the same key. Five members are
// hidden, so the diagnostic text shows just group_id, sender, content and forward_info.
#define VELKOR_EVENT_FIELDS_GroupMessageReceived(F) \
  F(Text, group_id, Req, Show, Pseudo) \
  F(Text, sender, Req, Redact, Pseudo) \
  F(Text, content, Req, Content, Keep) \
  F(Text, timestamp, Req, Hide, Keep) \
  F(Text, message_id, Req, Hide, Keep) \
  F(OptText, reply_to_msg, Omit, Hide, Keep) \
  F(OptForward, forward_info, Omit, Show, Pseudo) \
  F(OptMedia, media_metadata, Omit, Hide, Keep) \
  F(OptText, content_type, Omit, Hide, Keep)

// authorized has three states: true, false and absent. When absent the key is missing, which a
// host must not read as false.
#define VELKOR_EVENT_FIELDS_GroupMemberAdded(F) \
  F(Text, group_id, Req, Show, Pseudo) \
  F(Text, user_id, Req, Redact, Pseudo) \
  F(Text, added_by, Req, Redact, Pseudo) \
  F(OptText, group_name, Omit, Show, Keep) \
  F(OptBool, authorized, Omit, Show, Keep)

// Same shape as GroupMemberAdded but without group_name, and with removed_by in place of added_by.
#define VELKOR_EVENT_FIELDS_GroupMemberRemoved(F) \
  F(Text, group_id, Req, Show, Pseudo) \
  F(Text, user_id, Req, Redact, Pseudo) \
  F(Text, removed_by, Req, Redact, Pseudo) \
  F(OptBool, authorized, Omit, Show, Keep)

// members is written as an array of objects with user_id, role and joined_at. The diagnostic text
// gives only the length, so three entries print as members_count: 3. The entries hold user ids,
// hence Pseudo.
#define VELKOR_EVENT_FIELDS_GroupInfo(F) \
  F(Text, group_id, Req, Show, Pseudo) \
  F(Text, name, Req, Show, Keep) \
  F(Text, created_by, Req, Redact, Pseudo) \
  F(Text, created_at, Req, Show, Keep) \
  F(MemberList, members, Req, Count("members_count"), Pseudo)

// An empty list is still written, as "groups":[] in the JSON and groups_count: 0 in the diagnostic
// text.
#define VELKOR_EVENT_FIELDS_UserGroups(F) \
  F(GroupList, groups, Req, Count("groups_count"), Pseudo)

// group_id is left out when the error has no group to name, so only reason is certain to be there.
#define VELKOR_EVENT_FIELDS_GroupError(F) \
  F(Text, reason, Req, Show, Keep) \
  F(OptText, group_id, Omit, Show, Pseudo)

#define VELKOR_EVENT_FIELDS_GroupRelaySyncChanged(F) \
  F(Text, group_id, Req, Show, Pseudo) \
  F(Bool, synced, Req, Show, Keep) \
  F(Text, reason, Req, Show, Keep)

// The username has a marker of its own, "<redacted>", which tells it apart from a hidden address
// in a log. rejected and truncated are separate numbers and are not derived from the length of
// claims.
#define VELKOR_EVENT_FIELDS_UsernameResolved(F) \
  F(Text, username, Req, Username, Pseudo) \
  F(ClaimList, claims, Req, Count("claim_count"), Pseudo) \
  F(U32, rejected, Req, Show, Keep) \
  F(U32, truncated, Req, Show, Keep)

// The list holds message ids and not people, so it is Keep, unlike the member lists of the next
// events. member_count is given by the raiser and is not computed from message_ids.
#define VELKOR_EVENT_FIELDS_GroupMessageSent(F) \
  F(Text, group_id, Req, Show, Pseudo) \
  F(TextList, message_ids, Req, Count("message_count"), Keep) \
  F(U32, member_count, Req, Show, Keep)

// With one failed and four reached members the diagnostic text ends in failed_count: 1,
// succeeded_count: 4, while the JSON holds both lists of names.
#define VELKOR_EVENT_FIELDS_GroupMessagePartialFailure(F) \
  F(Text, group_id, Req, Show, Pseudo) \
  F(TextList, failed_members, Req, Count("failed_count"), Pseudo) \
  F(TextList, succeeded_members, Req, Count("succeeded_count"), Pseudo)

// Three separate lists, each with its own label, because the label replaces the member name in the
// diagnostic text and equal labels could not be told apart.
#define VELKOR_EVENT_FIELDS_GroupMessageDeliveryReport(F) \
  F(Text, group_id, Req, Show, Pseudo) \
  F(Text, message_id, Req, Show, Keep) \
  F(TextList, delivered, Req, Count("delivered_count"), Pseudo) \
  F(TextList, pushed, Req, Count("pushed_count"), Pseudo) \
  F(TextList, missed_reissued, Req, Count("missed_reissued_count"), Pseudo)

// The JSON key is unknown_members but the diagnostic label is unknown_count, so a log search must
// use the label.
#define VELKOR_EVENT_FIELDS_GroupRichExtrasDropped(F) \
  F(Text, group_id, Req, Show, Pseudo) \
  F(TextList, unknown_members, Req, Count("unknown_count"), Pseudo)

// added and removed are both always written; a change in one direction leaves the other as an
// empty array.
#define VELKOR_EVENT_FIELDS_GroupUnauthorizedMembershipChange(F) \
  F(Text, group_id, Req, Show, Pseudo) \
  F(Text, committer, Req, Redact, Pseudo) \
  F(TextList, added, Req, Count("added_count"), Pseudo) \
  F(TextList, removed, Req, Count("removed_count"), Pseudo) \
  F(Text, reason, Req, Show, Keep) \
  F(Bool, enforced, Req, Show, Keep)

// local_epoch is null when not known. An epoch of 0 is a real value and is written as 0.
#define VELKOR_EVENT_FIELDS_GroupEpochForkDetected(F) \
  F(Text, group_id, Req, Show, Pseudo) \
  F(OptU64, local_epoch, Null, Show, Keep)

// The one list that prints a marker per entry: two failed members give ["[REDACTED]",
// "[REDACTED]"]. An empty list prints as [].
#define VELKOR_EVENT_FIELDS_GroupEpochForkResolved(F) \
  F(Text, group_id, Req, Show, Pseudo) \
  F(U64, resolved_epoch, Req, Show, Keep) \
  F(TextList, failed_members, Req, RedactEach, Pseudo)

// Two identities appear, the member and the one who made the change. Both print the same marker,
// so the log cannot show whether they are the same user.
#define VELKOR_EVENT_FIELDS_GroupRoleChanged(F) \
  F(Text, group_id, Req, Show, Pseudo) \
  F(Text, user_id, Req, Redact, Pseudo) \
  F(Text, new_role, Req, Show, Keep) \
  F(Text, changed_by, Req, Redact, Pseudo)

// old_name is null in the JSON when absent and is not printed at all, so a log shows the new name
// only.
#define VELKOR_EVENT_FIELDS_GroupRenamed(F) \
  F(Text, group_id, Req, Show, Pseudo) \
  F(Text, new_name, Req, Show, Keep) \
  F(OptText, old_name, Null, Hide, Keep) \
  F(Text, renamed_by, Req, Redact, Pseudo)

// Services, presence, typing and receipts.
#define VELKOR_EVENT_FIELDS_ServiceDiscovered(F) \
  F(Text, query_id, Req, Show, Keep) \
  F(Text, service_id, Req, Show, Keep) \
  F(Text, version, Req, Show, Keep) \
  F(Text, provider_peer_id, Req, Redact, Pseudo) \
  F(TextMap, capabilities, Req, Count("capabilities_count"), Keep) \
  F(U8, hop_count, Req, Show, Keep)

// body prints as its size in bytes, so a 20-byte body shows as "[REDACTED 20 bytes]". It stays
// whole in the JSON.
#define VELKOR_EVENT_FIELDS_ServiceRequestReceived(F) \
  F(Text, request_id, Req, Show, Keep) \
  F(Text, service_id, Req, Show, Keep) \
  F(Text, method, Req, Show, Keep) \
  F(Text, body, Req, Content, Keep) \
  F(Text, sender, Req, Redact, Pseudo)

#define VELKOR_EVENT_FIELDS_ServiceResponseReceived(F) \
  F(Text, request_id, Req, Show, Keep) \
  F(Text, service_id, Req, Show, Keep) \
  F(Text, status, Req, Show, Keep) \
  F(Text, body, Req, Content, Keep) \
  F(Text, provider_peer_id, Req, Redact, Pseudo)

// last_seen_ms is left out when absent, while timestamp is always there. status and source are
// written as spellings such as "online" and "reticulum".
#define VELKOR_EVENT_FIELDS_PresenceUpdated(F) \
  F(Text, peer_id, Req, Redact, Pseudo) \
  F(PresenceStatus, status, Req, Show, Keep) \
  F(I64, timestamp, Req, Show, Keep) \
  F(OptI64, last_seen_ms, Omit, Show, Keep) \
  F(PresenceSource, source, Req, Show, Keep)

// conversation_id is handled as an identity, with a marker in the log and a replacement in
// telemetry.
#define VELKOR_EVENT_FIELDS_TypingIndicatorReceived(F) \
  F(Text, sender, Req, Redact, Pseudo) \
  F(Text, conversation_id, Req, Redact, Pseudo) \
  F(Bool, is_typing, Req, Show, Keep) \
  F(I64, timestamp, Req, Show, Keep)

// One receipt can cover several messages. Their ids are written as an array and print as
// message_count.
#define VELKOR_EVENT_FIELDS_ReadReceiptReceived(F) \
  F(Text, sender, Req, Redact, Pseudo) \
  F(TextList, message_ids, Req, Count("message_count"), Keep) \
  F(I64, timestamp, Req, Show, Keep)

// Link selection and security.
#define VELKOR_EVENT_FIELDS_DorsScoreUpdated(F) \
  F(ScoreList, scores, Req, Show, Keep)

// from is null when there was no earlier link, so the key is always there for the host to read.
#define VELKOR_EVENT_FIELDS_DorsTransportSelected(F) \
  F(OptText, from, Null, Show, Keep) \
  F(Text, transport, Req, Show, Keep) \
  F(DorsReasonCode, reason_code, Req, Show, Keep) \
  F(F32, score, Req, Show, Keep)

// The target is called to here and transport in DorsTransportSelected, and there is no score. The
// two absent cases differ as well: from becomes null, reason_detail loses its key.
#define VELKOR_EVENT_FIELDS_DorsTransportSwitched(F) \
  F(OptText, from, Null, Show, Keep) \
  F(Text, to, Req, Show, Keep) \
  F(DorsReasonCode, reason_code, Req, Show, Keep) \
  F(OptText, reason_detail, Omit, Show, Keep)

// from is required here, unlike in the two events above. phase tells Triggered from Applied, so
// one kind serves both steps.
#define VELKOR_EVENT_FIELDS_DorsEscalationTriggered(F) \
  F(EscalationPhase, phase, Req, Show, Keep) \
  F(Text, from, Req, Show, Keep) \
  F(Text, to, Req, Show, Keep) \
  F(EscalationReason, reason_code, Req, Show, Keep) \
  F(OptText, reason_detail, Omit, Show, Keep)

// reason_code is the stable value to branch on; reason is free text that prints in full beside the
// hidden peer.
#define VELKOR_EVENT_FIELDS_SecurityWarning(F) \
  F(Text, peer_id, Req, Redact, Pseudo) \
  F(SecurityWarningCode, reason_code, Req, Show, Keep) \
  F(Text, reason, Req, Show, Keep)

// Both ends of the message are hidden, so only message_id can link this line to others in a log.
#define VELKOR_EVENT_FIELDS_MessageRelayed(F) \
  F(Text, message_id, Req, Show, Keep) \
  F(Text, sender, Req, Redact, Pseudo) \
  F(Text, recipient, Req, Redact, Pseudo) \
  F(U8, hop_count, Req, Show, Keep) \
  F(U8, remaining_ttl, Req, Show, Keep)

#define VELKOR_EVENT_FIELDS_UserBlocked(F) \
  F(Text, user_id, Req, Redact, Pseudo)

// An alias of the UserBlocked list: a member added there shows up in this event too.
#define VELKOR_EVENT_FIELDS_UserUnblocked(F) VELKOR_EVENT_FIELDS_UserBlocked(F)

// Documents.
#define VELKOR_EVENT_FIELDS_DataChanged(F) \
  F(Text, space_id, Req, Redact, Pseudo) \
  F(Text, doc_id, Req, Redact, Pseudo) \
  F(U64, delta_bytes, Req, Show, Keep)

// by is a code and not an identity, so it is shown: "local" or "peer" in the JSON, Local or Peer
// in the diagnostic text.
#define VELKOR_EVENT_FIELDS_DataDocRemoved(F) \
  F(Text, space_id, Req, Redact, Pseudo) \
  F(Text, doc_id, Req, Redact, Pseudo) \
  F(DocRemovalOrigin, by, Req, Show, Keep)

// Both sizes are written so that a host can work out the room left: 900 of 1000 bytes leaves 100.
#define VELKOR_EVENT_FIELDS_DataDocSizeWarning(F) \
  F(Text, space_id, Req, Redact, Pseudo) \
  F(Text, doc_id, Req, Redact, Pseudo) \
  F(U64, compacted_bytes, Req, Show, Keep) \
  F(U64, cap_bytes, Req, Show, Keep)

#define VELKOR_EVENT_FIELDS_DataAttachmentRequested(F) \
  F(Text, space_id, Req, Redact, Pseudo) \
  F(Text, peer_id, Req, Redact, Pseudo) \
  F(Text, hash, Req, Show, Keep)

// data prints as its number of base64 characters, not of decoded bytes: 8 characters stand for at
// most 6 bytes. The JSON carries the text itself.
#define VELKOR_EVENT_FIELDS_DataAttachmentReceived(F) \
  F(Text, space_id, Req, Redact, Pseudo) \
  F(Text, peer_id, Req, Redact, Pseudo) \
  F(Text, hash, Req, Show, Keep) \
  F(Text, data, Req, Base64Chars, Keep)

// Shares space_id, peer_id and hash with the two events above, so the three can be matched by
// hash, which stays readable in the log.
#define VELKOR_EVENT_FIELDS_DataAttachmentUnavailable(F) \
  F(Text, space_id, Req, Redact, Pseudo) \
  F(Text, peer_id, Req, Redact, Pseudo) \
  F(Text, hash, Req, Show, Keep) \
  F(Text, reason, Req, Show, Keep)

// Has one size where DataDocSizeWarning has two: no limit is given here, and reason explains the
// case in words.
#define VELKOR_EVENT_FIELDS_DataDocUnsyncable(F) \
  F(Text, space_id, Req, Redact, Pseudo) \
  F(Text, doc_id, Req, Redact, Pseudo) \
  F(U64, bytes, Req, Show, Keep) \
  F(Text, reason, Req, Show, Keep)
// clang-format on
