// Golden events for the JSON, diagnostic and telemetry tests.
#include "golden_events.h"

#include <limits>

namespace velkor::protocol::test_data {

namespace {

using E = ProtocolEvent;
using platform::codec::Uuid;

// Has to be a well-formed UUID, because forward() parses it and takes the value without checking
// for failure. It also has to stay above kForward and kForwardDiag: namespace-scope strings in one
// source file are initialized in the order of their definitions, and those two are joined from
// this one. For the same reason golden_events() should be called from test bodies, as the tests
// do, and not from a static initializer in another source file, where these strings may still be
// unconstructed.
const std::string kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// Builds a new value on each call, so a test that changes one event cannot affect another. The id
// is a parsed Uuid and not text, and the expected strings below contain kId itself; the golden
// comparison therefore also checks that parsing and printing give back the same lower-case,
// hyphenated form. The timestamp is negative to show that the sign survives. MessageSent,
// MessageReceived, FileReceived and GroupMessageReceived carry this value, so a change here
// reaches four rows of the table.
core::ForwardInfo forward() { return {"carol", Uuid::parse(kId).value(), -5, 2}; }
// The exact JSON of forward(), embedded as a nested object in larger expected texts. The
// comparison is by string, so member order counts and no blanks may be added. Each raw literal
// ends at the closing parenthesis and quote; the quote just before that parenthesis belongs to the
// JSON and opens the id, and the next literal starts with the one that closes it. The values are
// repeated by hand, so changing the count in forward() from 2 to 3 also means changing it here and
// in kForwardDiag.
const std::string kForward =
    R"({"original_sender":"carol","original_message_id":")" + kId + R"(","original_timestamp":-5,"forward_count":2})";
// The diagnostic form of the same value. It includes the Some( ) wrapper because the field is
// optional in the events that hold it; a row without forward data would read None instead. The
// sender is replaced by a marker, while the message id stays visible and has no quotes, unlike the
// message_id of the events, which is a string and is quoted. The marker here has no length, unlike
// the one for message text.
const std::string kForwardDiag = "Some(ForwardInfo { original_sender: \"[REDACTED]\", original_message_id: " + kId +
                                 ", original_timestamp: -5, forward_count: 2 })";

// The values go in by position: sender, text, timestamp, media label, content type. A member
// inserted in the middle of ReplyContext would shift them, so this line has to follow any change
// of that order. The media label is deliberately absent while its neighbours are set, which lets
// the two strings below show how an absent member looks in each form. The text "quoted" is also
// expected by name in the deep copy test, so it cannot be changed here alone.
core::ReplyContext reply() { return {"dave", "quoted", 7, std::nullopt, "image"}; }
// Four members for five fields: the absent reply_media_label has no key at all, and no null is
// written in its place. The timestamp is a plain number, although the field is optional. The text
// appears in the clear, since the JSON form delivers the event to its consumer; hiding content is
// the task of the diagnostic form only.
const std::string kReply = R"({"sender":"dave","text":"quoted","timestamp":7,"reply_content_type":"image"})";
// Here the absent label does appear, as None, so a reader of the diagnostic text sees every field
// of the reply. Present optional values are wrapped, as in Some(7) and Some("image"). The length
// in the text marker follows from reply(): "quoted" has 6 letters of one byte each, so a longer
// sample text needs a new number here. This string is used by the MessageReceived and FileReceived
// rows.
const std::string kReplyDiag =
    "Some(ReplyContext { sender: \"[REDACTED]\", text: \"[REDACTED 6 bytes]\", timestamp: Some(7), "
    "reply_media_label: None, reply_content_type: Some(\"image\") })";

// Members are assigned by name, so this function does not depend on their order in MediaMetadata.
// What is not assigned keeps its default and must have no key in kMedia, which lists just the five
// set below. There is no diagnostic string to match: the three events that carry media metadata
// leave the whole member out of their diagnostic text, with no marker and no None. Anyone adding
// it to that text has to write such a string and extend those rows.
core::MediaMetadata media() {
  core::MediaMetadata m;
  m.mime_type = "image/png";
  m.file_name = "a.png";
  // The same size as in the FileReceived row, which describes the same file name. The event has a
  // file_size of its own next to the one in the metadata, and the expected JSON holds both, one at
  // the top level and one nested.
  m.file_size = 10;
  // The key and the iv are written to the JSON as they are, because the receiver of the event
  // needs them to decrypt the file. They are the strongest reason for keeping media metadata out
  // of the diagnostic text. One-letter values are enough here, since nothing in this table
  // decrypts with them.
  m.encryption_key = "k";
  m.iv = "v";
  return m;
}
// Must list the members in the order in which the serializer writes them, which need not be the
// order of the assignments above. The string holds the object only, without its key, so each row
// adds "media_metadata": in front of it. It is embedded in MessageReceived, FileReceived and
// GroupMessageReceived; in the last of these the member comes after forward_info, in the other two
// before it.
const std::string kMedia =
    R"({"mime_type":"image/png","file_name":"a.png","file_size":10,"encryption_key":"k","iv":"v"})";

}  // namespace

// Returns one row for each event kind, holding the event, its expected JSON and its expected
// diagnostic text. Rows stand in kind order, from MessageSent at 0 to DataDocUnsyncable at 74, and
// the golden test compares each position with the event's index. A new kind therefore needs a row
// at its own position, not simply at the end. The list is built anew and returned by value on each
// call, so callers may change their rows; a caller that iterates more than once should keep the
// result.
std::vector<Golden> golden_events() {
  // Neighbouring literals are joined before any + is applied, so each + needs a std::string such
  // as kId or kForward on one side; two bare literals cannot be added. Several rows fix a rule
  // through their values: the lamport clock 18446744073709551615 is the largest 64-bit unsigned
  // number, capabilities given as b, a are written as a, b, and a NaN score is null in JSON but
  // NaN in the diagnostic text. Some diagnostic texts drop fields, such as the old name in
  // GroupRenamed, or reduce lists to counts.
  return {
      {E::MessageSent{kId, "alice", "bob", "hello", "high", true, -1700000000000, 18446744073709551615ULL, forward()},
       R"({"type":"message_sent","message_id":")" + kId +
           R"(","sender":"alice","recipient":"bob","content":"hello","priority":"high","requires_ack":true,)"
           R"("timestamp":-1700000000000,"lamport_clock":18446744073709551615,"forward_info":)" +
           kForward + "}",
       "MessageSent { message_id: \"" + kId +
           "\", sender: \"[REDACTED]\", recipient: \"[REDACTED]\", content: \"[REDACTED 5 bytes]\", priority: "
           "\"high\", requires_ack: true, timestamp: -1700000000000, lamport_clock: 18446744073709551615, "
           "forward_info: " +
           kForwardDiag + " }"},
      {E::MessageReceived{kId, "alice", "bob", "hi \"you\"", 3, "wifiDirect", 1, 2, "m-0", reply(), "image", media(),
                          forward(), true, "app"},
       R"({"type":"message_received","message_id":")" + kId +
           R"(","sender":"alice","recipient":"bob","content":"hi \"you\"","hop_count":3,"transport":"wifiDirect",)"
           R"("timestamp":1,"lamport_clock":2,"reply_to_msg":"m-0","reply_context":)" +
           kReply + R"(,"content_type":"image","media_metadata":)" + kMedia + R"(,"forward_info":)" + kForward +
           R"(,"encrypted":true,"app_id":"app"})",
       "MessageReceived { message_id: \"" + kId +
           "\", sender: \"[REDACTED]\", recipient: \"[REDACTED]\", content: \"[REDACTED 8 bytes]\", hop_count: 3, "
           "transport: \"wifiDirect\", timestamp: 1, lamport_clock: 2, reply_to_msg: Some(\"[REDACTED]\"), "
           "reply_context: " +
           kReplyDiag + ", content_type: \"image\", forward_info: " + kForwardDiag +
           ", encrypted: true, app_id: \"app\" }"},
      {E::MessageDelivered{kId, 1500, 2, "ble"},
       R"({"type":"message_delivered","message_id":")" + kId +
           R"(","latency_ms":1500,"hop_count":2,"transport":"ble"})",
       "MessageDelivered { message_id: \"" + kId + "\", latency_ms: 1500, hop_count: 2, transport: \"ble\" }"},
      {E::MessageFailed{kId, "Outbox lifetime exceeded", 4},
       R"({"type":"message_failed","message_id":")" + kId + R"(","reason":"Outbox lifetime exceeded","retry_count":4})",
       "MessageFailed { message_id: \"" + kId + "\", reason: \"Outbox lifetime exceeded\", retry_count: 4 }"},
      {E::MessageDecryptionFailed{kId, "alice", DecryptionFailureCode::PendingQueueDropped, "queue full"},
       R"({"type":"message_decryption_failed","message_id":")" + kId +
           R"(","sender":"alice","code":"PENDING_QUEUE_DROPPED","reason":"queue full"})",
       "MessageDecryptionFailed { message_id: \"" + kId +
           "\", sender: \"[REDACTED]\", code: PendingQueueDropped, reason: \"queue full\" }"},
      {E::TransportSwitched{std::nullopt, "ble", "initial"},
       R"({"type":"transport_switched","from":null,"to":"ble","reason":"initial"})",
       "TransportSwitched { from: None, to: \"ble\", reason: \"initial\" }"},
      {E::RelayPromoted{12, 87}, R"({"type":"relay_promoted","connection_count":12,"battery_level":87})",
       "RelayPromoted { connection_count: 12, battery_level: Some(87) }"},
      {E::RelayDemoted{"relaying disabled by configuration"},
       R"({"type":"relay_demoted","reason":"relaying disabled by configuration"})",
       "RelayDemoted { reason: \"relaying disabled by configuration\" }"},
      {E::NeighborDiscovered{"peer1", "ble", -70},
       R"({"type":"neighbor_discovered","peer_id":"peer1","transport":"ble","rssi":-70})",
       "NeighborDiscovered { peer_id: \"[REDACTED]\", transport: \"ble\", rssi: Some(-70) }"},
      {E::NeighborLost{"peer1"}, R"({"type":"neighbor_lost","peer_id":"peer1"})",
       "NeighborLost { peer_id: \"[REDACTED]\" }"},
      {E::IdentityReady{"vel1qqq"}, R"({"type":"identity_ready","address":"vel1qqq"})",
       "IdentityReady { address: \"[REDACTED]\" }"},
      {E::NetworkMetrics{5, 1, 0.1F, 250},
       R"({"type":"network_metrics","neighbor_count":5,"relay_count":1,"delivery_ratio":0.1,"avg_latency_ms":250})",
       "NetworkMetrics { neighbor_count: 5, relay_count: 1, delivery_ratio: 0.1, avg_latency_ms: 250 }"},
      {E::FileProgress{"file-1", 3, 10, 30},
       R"({"type":"file_progress","file_id":"file-1","chunks_sent":3,"total_chunks":10,"percentage":30})",
       "FileProgress { file_id: \"file-1\", chunks_sent: 3, total_chunks: 10, percentage: 30 }"},
      {E::FileReceived{"file-1", "a.png", 10, "alice", "image", media(), "aGVsbG8=", 99, "look", "m-0", reply(),
                       forward(), "app"},
       R"({"type":"file_received","file_id":"file-1","file_name":"a.png","file_size":10,"sender":"alice",)"
       R"("content_type":"image","media_metadata":)" +
           kMedia + R"(,"file_data":"aGVsbG8=","timestamp":99,"caption":"look","reply_to_msg":"m-0","reply_context":)" +
           kReply + R"(,"forward_info":)" + kForward + R"(,"app_id":"app"})",
       "FileReceived { file_id: \"file-1\", file_name: \"a.png\", file_size: 10, sender: \"[REDACTED]\", "
       "content_type: \"image\", file_data: \"[8 bytes base64]\", timestamp: Some(99), caption: Some(\"look\"), "
       "reply_to_msg: Some(\"[REDACTED]\"), reply_context: " +
           kReplyDiag + ", forward_info: " + kForwardDiag + ", app_id: Some(\"app\") }"},
      {E::FileReceiveFailed{"file-1", "a.png", "alice", "too large"},
       R"({"type":"file_receive_failed","file_id":"file-1","file_name":"a.png","sender":"alice","reason":"too large"})",
       "FileReceiveFailed { file_id: \"file-1\", file_name: \"a.png\", sender: \"[REDACTED]\", reason: \"too "
       "large\" }"},
      {E::MediaSent{"file-1", "video", "bob"},
       R"({"type":"media_sent","file_id":"file-1","content_type":"video","recipient":"bob"})",
       "MediaSent { file_id: \"file-1\", content_type: \"video\", recipient: \"[REDACTED]\" }"},
      {E::MediaSendFailed{"file-1", "bob", "no link"},
       R"({"type":"media_send_failed","file_id":"file-1","recipient":"bob","reason":"no link"})",
       "MediaSendFailed { file_id: \"file-1\", recipient: \"[REDACTED]\", reason: \"no link\" }"},
      {E::MessageDeferred{kId, "bob", "session_not_ready", 1, std::nullopt},
       R"({"type":"message_deferred","message_id":")" + kId +
           R"(","recipient":"bob","reason":"session_not_ready","retry_count":1,"next_retry_at":null})",
       "MessageDeferred { message_id: \"" + kId +
           "\", recipient: \"[REDACTED]\", reason: \"session_not_ready\", retry_count: 1, next_retry_at: None }"},
      {E::MessageRetrying{kId, "bob", 2, 1700000001000},
       R"({"type":"message_retrying","message_id":")" + kId +
           R"(","recipient":"bob","retry_count":2,"next_retry_at":1700000001000})",
       "MessageRetrying { message_id: \"" + kId +
           "\", recipient: \"[REDACTED]\", retry_count: 2, next_retry_at: 1700000001000 }"},
      {E::MessageUndeliverable{kId, "bob", "blocked", "file-9"},
       R"({"type":"message_undeliverable","message_id":")" + kId +
           R"(","recipient":"bob","reason":"blocked","file_id":"file-9"})",
       "MessageUndeliverable { message_id: \"" + kId +
           "\", recipient: \"[REDACTED]\", reason: \"blocked\", file_id: Some(\"file-9\") }"},
      {E::MediaResendRequired{"file-1", "bob", "a.png", 10, std::nullopt},
       R"({"type":"media_resend_required","file_id":"file-1","recipient":"bob","file_name":"a.png","file_size":10})",
       "MediaResendRequired { file_id: \"file-1\", recipient: \"[REDACTED]\", file_name: \"a.png\", file_size: 10, "
       "app_id: None }"},
      {E::AckEvicted{kId, "low", "capacity"},
       R"({"type":"ack_evicted","message_id":")" + kId + R"(","priority":"low","reason":"capacity"})",
       "AckEvicted { message_id: \"" + kId + "\", priority: \"low\", reason: \"capacity\" }"},
      {E::FragmentAssemblyEvicted{kId, 42, "capacity"},
       R"({"type":"fragment_assembly_evicted","message_id":")" + kId +
           R"(","completion_percent":42,"reason":"capacity"})",
       "FragmentAssemblyEvicted { message_id: \"" + kId + "\", completion_percent: 42, reason: \"capacity\" }"},
      {E::RelayDemotedBattery{14, 15}, R"({"type":"relay_demoted_battery","battery_level":14,"min_required":15})",
       "RelayDemotedBattery { battery_level: 14, min_required: 15 }"},
      {E::SecureSessionEstablished{"peer1", "grp-1", true, false},
       R"({"type":"secure_session_established","peer_id":"peer1","group_id":"grp-1","is_session":true,)"
       R"("initiated_by_local":false})",
       "SecureSessionEstablished { peer_id: \"[REDACTED]\", group_id: \"grp-1\", is_session: true, "
       "initiated_by_local: false }"},
      {E::SecureSessionFailed{"peer1", "timeout"},
       R"({"type":"secure_session_failed","peer_id":"peer1","reason":"timeout"})",
       "SecureSessionFailed { peer_id: \"[REDACTED]\", reason: \"timeout\" }"},
      {E::ConvergenceDiag{"welcome_received", "peer1", "epoch 3"},
       R"({"type":"convergence_diag","stage":"welcome_received","peer_id":"peer1","detail":"epoch 3"})",
       "ConvergenceDiag { stage: \"welcome_received\", peer_id: \"[REDACTED]\", detail: \"epoch 3\" }"},
      {E::WelcomeSendAttempted{"peer1", kId, "grp-1", 1},
       R"({"type":"welcome_send_attempted","peer_id":"peer1","message_id":")" + kId +
           R"(","group_id":"grp-1","attempt":1})",
       "WelcomeSendAttempted { peer_id: \"[REDACTED]\", message_id: \"" + kId +
           "\", group_id: \"grp-1\", attempt: 1 }"},
      {E::WelcomeSendSucceeded{"peer1", kId, "grp-1", 2},
       R"({"type":"welcome_send_succeeded","peer_id":"peer1","message_id":")" + kId +
           R"(","group_id":"grp-1","attempt":2})",
       "WelcomeSendSucceeded { peer_id: \"[REDACTED]\", message_id: \"" + kId +
           "\", group_id: \"grp-1\", attempt: 2 }"},
      {E::WelcomeSendFailed{"peer1", kId, "grp-1", 3, DeliveryFailureCode::PeerUnreachable, "Peer not reachable: peer1",
                            true, 1700000002000},
       R"({"type":"welcome_send_failed","peer_id":"peer1","message_id":")" + kId +
           R"(","group_id":"grp-1","attempt":3,"reason_code":"PEER_UNREACHABLE",)"
           R"("transport_error":"Peer not reachable: peer1","retryable":true,"next_retry_at":1700000002000})",
       "WelcomeSendFailed { peer_id: \"[REDACTED]\", message_id: \"" + kId +
           "\", group_id: \"grp-1\", attempt: 3, reason_code: PeerUnreachable, transport_error: Some(\"Peer not "
           "reachable: peer1\"), retryable: true, next_retry_at: Some(1700000002000) }"},
      {E::WelcomeSendExpired{"peer1", kId, 5, DeliveryFailureCode::RetryExhausted},
       R"({"type":"welcome_send_expired","peer_id":"peer1","message_id":")" + kId +
           R"(","attempt":5,"reason_code":"RETRY_EXHAUSTED"})",
       "WelcomeSendExpired { peer_id: \"[REDACTED]\", message_id: \"" + kId +
           "\", attempt: 5, reason_code: RetryExhausted }"},
      {E::ConnectionRequestReceived{"alice", "Alice", 123, Bytes{1, 2, 3}, "hi"},
       R"({"type":"connection_request_received","sender":"alice","sender_name":"Alice","timestamp":123,)"
       R"("key_package":[1,2,3],"initial_message":"hi"})",
       "ConnectionRequestReceived { sender: \"[REDACTED]\", sender_name: \"[REDACTED]\", timestamp: 123, "
       "has_key_package: true, has_initial_message: true }"},
      {E::ConnectionRequestUndeliverable{"bob", kId, "no route"},
       R"({"type":"connection_request_undeliverable","recipient":"bob","message_id":")" + kId +
           R"(","reason":"no route"})",
       "ConnectionRequestUndeliverable { recipient: \"[REDACTED]\", message_id: \"" + kId +
           "\", reason: \"no route\" }"},
      {E::ConnectionAccepted{"bob", "Bob", 124, std::nullopt},
       R"({"type":"connection_accepted","accepted_by":"bob","accepted_by_name":"Bob","timestamp":124})",
       "ConnectionAccepted { accepted_by: \"[REDACTED]\", accepted_by_name: \"[REDACTED]\", timestamp: 124, "
       "has_key_package: false }"},
      {E::ConnectionRejected{"bob"}, R"({"type":"connection_rejected","rejected_by":"bob"})",
       "ConnectionRejected { rejected_by: \"[REDACTED]\" }"},
      {E::ConnectionRequestCancelled{"alice"}, R"({"type":"connection_request_cancelled","cancelled_by":"alice"})",
       "ConnectionRequestCancelled { cancelled_by: \"[REDACTED]\" }"},
      {E::GroupCreated{"grp-1", "Friends"}, R"({"type":"group_created","group_id":"grp-1","name":"Friends"})",
       "GroupCreated { group_id: \"grp-1\", name: \"Friends\" }"},
      {E::GroupMessageReceived{"grp-1", "alice", "yo", "2024-01-01T00:00:00Z", kId, "m-0", forward(), media(), "image"},
       R"({"type":"group_message_received","group_id":"grp-1","sender":"alice","content":"yo",)"
       R"("timestamp":"2024-01-01T00:00:00Z","message_id":")" +
           kId + R"(","reply_to_msg":"m-0","forward_info":)" + kForward + R"(,"media_metadata":)" + kMedia +
           R"(,"content_type":"image"})",
       "GroupMessageReceived { group_id: \"grp-1\", sender: \"[REDACTED]\", content: \"[REDACTED 2 bytes]\", "
       "forward_info: " +
           kForwardDiag + " }"},
      {E::GroupMemberAdded{"grp-1", "carol", "alice", "Friends", true},
       R"({"type":"group_member_added","group_id":"grp-1","user_id":"carol","added_by":"alice",)"
       R"("group_name":"Friends","authorized":true})",
       "GroupMemberAdded { group_id: \"grp-1\", user_id: \"[REDACTED]\", added_by: \"[REDACTED]\", group_name: "
       "Some(\"Friends\"), authorized: Some(true) }"},
      {E::GroupMemberRemoved{"grp-1", "carol", "alice", std::nullopt},
       R"({"type":"group_member_removed","group_id":"grp-1","user_id":"carol","removed_by":"alice"})",
       "GroupMemberRemoved { group_id: \"grp-1\", user_id: \"[REDACTED]\", removed_by: \"[REDACTED]\", "
       "authorized: None }"},
      {E::GroupInfo{"grp-1",
                    "Friends",
                    "alice",
                    "2024-01-01",
                    {{"alice", "admin", "t0"}, {"bob", "member", "t1"}, {"carol", "member", "t2"}}},
       R"({"type":"group_info","group_id":"grp-1","name":"Friends","created_by":"alice","created_at":"2024-01-01",)"
       R"("members":[{"user_id":"alice","role":"admin","joined_at":"t0"},)"
       R"({"user_id":"bob","role":"member","joined_at":"t1"},{"user_id":"carol","role":"member","joined_at":"t2"}]})",
       "GroupInfo { group_id: \"grp-1\", name: \"Friends\", created_by: \"[REDACTED]\", created_at: "
       "\"2024-01-01\", members_count: 3 }"},
      {E::UserGroups{{{"grp-1", "Friends", "t0"}, {"grp-2", "Work", "t1"}}},
       R"({"type":"user_groups","groups":[{"group_id":"grp-1","name":"Friends","created_at":"t0"},)"
       R"({"group_id":"grp-2","name":"Work","created_at":"t1"}]})",
       "UserGroups { groups_count: 2 }"},
      {E::GroupError{"not admin", "grp-1"}, R"({"type":"group_error","reason":"not admin","group_id":"grp-1"})",
       "GroupError { reason: \"not admin\", group_id: Some(\"grp-1\") }"},
      {E::GroupRelaySyncChanged{"grp-1", false, "relay unavailable"},
       R"({"type":"group_relay_sync_changed","group_id":"grp-1","synced":false,"reason":"relay unavailable"})",
       "GroupRelaySyncChanged { group_id: \"grp-1\", synced: false, reason: \"relay unavailable\" }"},
      {E::UsernameResolved{"alice", {{"vel1abc", "pk1", -1700}}, 2, 0},
       R"({"type":"username_resolved","username":"alice","claims":[{"address":"vel1abc","public_key":"pk1",)"
       R"("issued_at_ms":-1700}],"rejected":2,"truncated":0})",
       "UsernameResolved { username: \"<redacted>\", claim_count: 1, rejected: 2, truncated: 0 }"},
      {E::GroupMessageSent{"grp-1", {"m1", "m2"}, 3},
       R"({"type":"group_message_sent","group_id":"grp-1","message_ids":["m1","m2"],"member_count":3})",
       "GroupMessageSent { group_id: \"grp-1\", message_count: 2, member_count: 3 }"},
      {E::GroupMessagePartialFailure{"grp-1", {"bob"}, {"carol", "dave"}},
       R"({"type":"group_message_partial_failure","group_id":"grp-1","failed_members":["bob"],)"
       R"("succeeded_members":["carol","dave"]})",
       "GroupMessagePartialFailure { group_id: \"grp-1\", failed_count: 1, succeeded_count: 2 }"},
      {E::GroupMessageDeliveryReport{"grp-1", kId, {"bob"}, {}, {"carol"}},
       R"({"type":"group_message_delivery_report","group_id":"grp-1","message_id":")" + kId +
           R"(","delivered":["bob"],"pushed":[],"missed_reissued":["carol"]})",
       "GroupMessageDeliveryReport { group_id: \"grp-1\", message_id: \"" + kId +
           "\", delivered_count: 1, pushed_count: 0, missed_reissued_count: 1 }"},
      {E::GroupRichExtrasDropped{"grp-1", {"bob", "carol"}},
       R"({"type":"group_rich_extras_dropped","group_id":"grp-1","unknown_members":["bob","carol"]})",
       "GroupRichExtrasDropped { group_id: \"grp-1\", unknown_count: 2 }"},
      {E::GroupUnauthorizedMembershipChange{"grp-1", "mallory", {"eve"}, {"bob", "carol"}, "not admin", true},
       R"({"type":"group_unauthorized_membership_change","group_id":"grp-1","committer":"mallory","added":["eve"],)"
       R"("removed":["bob","carol"],"reason":"not admin","enforced":true})",
       "GroupUnauthorizedMembershipChange { group_id: \"grp-1\", committer: \"[REDACTED]\", added_count: 1, "
       "removed_count: 2, reason: \"not admin\", enforced: true }"},
      {E::GroupEpochForkDetected{"grp-1", std::nullopt},
       R"({"type":"group_epoch_fork_detected","group_id":"grp-1","local_epoch":null})",
       "GroupEpochForkDetected { group_id: \"grp-1\", local_epoch: None }"},
      {E::GroupEpochForkResolved{"grp-1", 7, {"bob", "carol"}},
       R"({"type":"group_epoch_fork_resolved","group_id":"grp-1","resolved_epoch":7,"failed_members":["bob","carol"]})",
       "GroupEpochForkResolved { group_id: \"grp-1\", resolved_epoch: 7, failed_members: [\"[REDACTED]\", "
       "\"[REDACTED]\"] }"},
      {E::GroupRoleChanged{"grp-1", "bob", "admin", "alice"},
       R"({"type":"group_role_changed","group_id":"grp-1","user_id":"bob","new_role":"admin","changed_by":"alice"})",
       "GroupRoleChanged { group_id: \"grp-1\", user_id: \"[REDACTED]\", new_role: \"admin\", changed_by: "
       "\"[REDACTED]\" }"},
      {E::GroupRenamed{"grp-1", "New", std::nullopt, "alice"},
       R"({"type":"group_renamed","group_id":"grp-1","new_name":"New","old_name":null,"renamed_by":"alice"})",
       "GroupRenamed { group_id: \"grp-1\", new_name: \"New\", renamed_by: \"[REDACTED]\" }"},
      {E::ServiceDiscovered{"q-1", "svc.echo", "1.0", "prov", {{"b", "2"}, {"a", "1"}}, 4},
       R"({"type":"service_discovered","query_id":"q-1","service_id":"svc.echo","version":"1.0",)"
       R"("provider_peer_id":"prov","capabilities":{"a":"1","b":"2"},"hop_count":4})",
       "ServiceDiscovered { query_id: \"q-1\", service_id: \"svc.echo\", version: \"1.0\", provider_peer_id: "
       "\"[REDACTED]\", capabilities_count: 2, hop_count: 4 }"},
      {E::ServiceRequestReceived{"r-1", "svc.echo", "ping", "body!", "alice"},
       R"({"type":"service_request_received","request_id":"r-1","service_id":"svc.echo","method":"ping",)"
       R"("body":"body!","sender":"alice"})",
       "ServiceRequestReceived { request_id: \"r-1\", service_id: \"svc.echo\", method: \"ping\", body: "
       "\"[REDACTED 5 bytes]\", sender: \"[REDACTED]\" }"},
      {E::ServiceResponseReceived{"r-1", "svc.echo", "ok", "", "prov"},
       R"({"type":"service_response_received","request_id":"r-1","service_id":"svc.echo","status":"ok","body":"",)"
       R"("provider_peer_id":"prov"})",
       "ServiceResponseReceived { request_id: \"r-1\", service_id: \"svc.echo\", status: \"ok\", body: "
       "\"[REDACTED 0 bytes]\", provider_peer_id: \"[REDACTED]\" }"},
      {E::PresenceUpdated{"peer1", PresenceStatus::Away, 1000, 900, PresenceSource::Reticulum},
       R"({"type":"presence_updated","peer_id":"peer1","status":"away","timestamp":1000,"last_seen_ms":900,)"
       R"("source":"reticulum"})",
       "PresenceUpdated { peer_id: \"[REDACTED]\", status: Away, timestamp: 1000, last_seen_ms: Some(900), source: "
       "Reticulum }"},
      {E::TypingIndicatorReceived{"alice", "conv-1", true, 5},
       R"({"type":"typing_indicator_received","sender":"alice","conversation_id":"conv-1","is_typing":true,)"
       R"("timestamp":5})",
       "TypingIndicatorReceived { sender: \"[REDACTED]\", conversation_id: \"[REDACTED]\", is_typing: true, "
       "timestamp: 5 }"},
      {E::ReadReceiptReceived{"alice", {"m1", "m2", "m3"}, 6},
       R"({"type":"read_receipt_received","sender":"alice","message_ids":["m1","m2","m3"],"timestamp":6})",
       "ReadReceiptReceived { sender: \"[REDACTED]\", message_count: 3, timestamp: 6 }"},
      {E::DorsScoreUpdated{{{"ble", 0.5F}, {"internet", std::numeric_limits<float>::quiet_NaN()}}},
       R"({"type":"dors_score_updated","scores":[["ble",0.5],["internet",null]]})",
       "DorsScoreUpdated { scores: [(\"ble\", 0.5), (\"internet\", NaN)] }"},
      {E::DorsTransportSelected{std::nullopt, "ble", DorsReasonCode::InitialSelection, 72.5F},
       R"({"type":"dors_transport_selected","from":null,"transport":"ble","reason_code":"INITIAL_SELECTION",)"
       R"("score":72.5})",
       "DorsTransportSelected { from: None, transport: \"ble\", reason_code: InitialSelection, score: 72.5 }"},
      {E::DorsTransportSwitched{"ble", "wifiDirect", DorsReasonCode::FallbackSuccess, "ble failed"},
       R"({"type":"dors_transport_switched","from":"ble","to":"wifiDirect","reason_code":"FALLBACK_SUCCESS",)"
       R"("reason_detail":"ble failed"})",
       "DorsTransportSwitched { from: Some(\"ble\"), to: \"wifiDirect\", reason_code: FallbackSuccess, "
       "reason_detail: Some(\"ble failed\") }"},
      {E::DorsEscalationTriggered{EscalationPhase::Applied, "ble", "wifiDirect", EscalationReason::FallbackSuccess,
                                  std::nullopt},
       R"({"type":"dors_escalation_triggered","phase":"APPLIED","from":"ble","to":"wifiDirect",)"
       R"("reason_code":"FALLBACK_SUCCESS"})",
       "DorsEscalationTriggered { phase: Applied, from: \"ble\", to: \"wifiDirect\", reason_code: FallbackSuccess, "
       "reason_detail: None }"},
      {E::SecurityWarning{"peer1", SecurityWarningCode::KeyPackageOutsideValidityWindow, "expired"},
       R"({"type":"security_warning","peer_id":"peer1","reason_code":"KEY_PACKAGE_OUTSIDE_VALIDITY_WINDOW",)"
       R"("reason":"expired"})",
       "SecurityWarning { peer_id: \"[REDACTED]\", reason_code: KeyPackageOutsideValidityWindow, reason: "
       "\"expired\" }"},
      {E::MessageRelayed{kId, "alice", "bob", 2, 6},
       R"({"type":"message_relayed","message_id":")" + kId +
           R"(","sender":"alice","recipient":"bob","hop_count":2,"remaining_ttl":6})",
       "MessageRelayed { message_id: \"" + kId +
           "\", sender: \"[REDACTED]\", recipient: \"[REDACTED]\", hop_count: 2, remaining_ttl: 6 }"},
      {E::UserBlocked{"mallory"}, R"({"type":"user_blocked","user_id":"mallory"})",
       "UserBlocked { user_id: \"[REDACTED]\" }"},
      {E::UserUnblocked{"mallory"}, R"({"type":"user_unblocked","user_id":"mallory"})",
       "UserUnblocked { user_id: \"[REDACTED]\" }"},
      {E::DataChanged{"space", "doc", 512},
       R"({"type":"data_changed","space_id":"space","doc_id":"doc","delta_bytes":512})",
       "DataChanged { space_id: \"[REDACTED]\", doc_id: \"[REDACTED]\", delta_bytes: 512 }"},
      {E::DataDocRemoved{"space", "doc", DocRemovalOrigin::Peer},
       R"({"type":"data_doc_removed","space_id":"space","doc_id":"doc","by":"peer"})",
       "DataDocRemoved { space_id: \"[REDACTED]\", doc_id: \"[REDACTED]\", by: Peer }"},
      {E::DataDocSizeWarning{"space", "doc", 5000000, 4194304},
       R"({"type":"data_doc_size_warning","space_id":"space","doc_id":"doc","compacted_bytes":5000000,)"
       R"("cap_bytes":4194304})",
       "DataDocSizeWarning { space_id: \"[REDACTED]\", doc_id: \"[REDACTED]\", compacted_bytes: 5000000, "
       "cap_bytes: 4194304 }"},
      {E::DataAttachmentRequested{"space", "peer1", "sha256:ab"},
       R"({"type":"data_attachment_requested","space_id":"space","peer_id":"peer1","hash":"sha256:ab"})",
       "DataAttachmentRequested { space_id: \"[REDACTED]\", peer_id: \"[REDACTED]\", hash: \"sha256:ab\" }"},
      {E::DataAttachmentReceived{"space", "peer1", "sha256:ab", "AQID"},
       R"({"type":"data_attachment_received","space_id":"space","peer_id":"peer1","hash":"sha256:ab","data":"AQID"})",
       "DataAttachmentReceived { space_id: \"[REDACTED]\", peer_id: \"[REDACTED]\", hash: \"sha256:ab\", data: "
       "\"[4 base64 chars]\" }"},
      {E::DataAttachmentUnavailable{"space", "peer1", "sha256:ab", "not found"},
       R"({"type":"data_attachment_unavailable","space_id":"space","peer_id":"peer1","hash":"sha256:ab",)"
       R"("reason":"not found"})",
       "DataAttachmentUnavailable { space_id: \"[REDACTED]\", peer_id: \"[REDACTED]\", hash: \"sha256:ab\", "
       "reason: \"not found\" }"},
      {E::DataDocUnsyncable{"space", "doc", 9999999, "too large"},
       R"({"type":"data_doc_unsyncable","space_id":"space","doc_id":"doc","bytes":9999999,"reason":"too large"})",
       "DataDocUnsyncable { space_id: \"[REDACTED]\", doc_id: \"[REDACTED]\", bytes: 9999999, reason: \"too "
       "large\" }"},
  };
}

// Lists the sample values that identify a person, peer, group, space or document in the rows
// above, so that a test can search other output for them. It is kept by hand: a row that brings in
// a new name needs an entry here, or a search will miss it. Message, file, query and request ids
// are not included, and neither are group names such as "Friends". The diagnostic strings do print
// "grp-1" and "grp-2" style group ids by design, so the full list does not apply to them.
std::vector<std::string> golden_identities() {
  // User ids and display names are separate entries, "alice" and "Alice", because a case-sensitive
  // search for one does not find the other. Some entries are also parts of ordinary key names:
  // "space" occurs in "space_id", "doc" in "doc_id" and "prov" in "provider_peer_id". A plain
  // substring search over event JSON would report those keys, so a search has to look at values or
  // at text without such keys. "dave" comes from the reply context and the partial failure row,
  // and "eve" only from the unauthorized membership change.
  return {"alice", "bob",    "carol", "dave",  "eve",     "mallory", "peer1", "prov",  "Alice",
          "Bob",   "conv-1", "grp-1", "grp-2", "vel1qqq", "vel1abc", "pk1",   "space", "doc"};
}

// media() has internal linkage through the unnamed namespace, so other test files reach the same
// sample through this function. Each call gives a separate object that the caller may change.
core::MediaMetadata golden_media() { return media(); }
// Gives other tests the reply that the golden rows use. The deep copy test puts it into an event,
// changes the text in a copy and expects the original to read "quoted" still, so the wording in
// reply() is part of what this function promises. forward() has no such wrapper and can be used in
// this source file only.
core::ReplyContext golden_reply() { return reply(); }

}  // namespace velkor::protocol::test_data
