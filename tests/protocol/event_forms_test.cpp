// Names, tags and the member presence rules of the event JSON form; the code
// lists and the shared field forms.
#include <gtest/gtest.h>

#include <cctype>
#include <limits>
#include <string>

#include "platform/json/reader.h"
#include "platform/json/value.h"
#include "platform/json/writer.h"
#include "protocol/event_codes.h"
#include "protocol/field_forms.h"
#include "protocol/protocol_event.h"

namespace velkor::protocol {
namespace {

using E = ProtocolEvent;
namespace json = platform::json;
using protocol::TransportType;

// Sets two members only; the others keep their defaults, and the serialized form then leaves them
// out, as the last test in this file shows.
core::ReplyContext reply_of(std::string sender, std::string text) {
  core::ReplyContext r;
  r.sender = std::move(sender);
  r.text = std::move(text);
  return r;
}

// Key, iv and further members stay at their defaults, so the result suits presence checks but not
// a comparison with the golden media text.
core::MediaMetadata media_of(std::string mime, std::string name, std::uint64_t size) {
  core::MediaMetadata m;
  m.mime_type = std::move(mime);
  m.file_name = std::move(name);
  m.file_size = size;
  return m;
}

// Counts top-level members only, "type" included. A nested object such as reply_context adds one,
// however many members it has itself.
std::size_t member_count(const std::string& text) { return json::parse(text).value().as_object().size(); }

// Puts an underscore before each capital except at the start: "MessageSent" becomes
// "message_sent". Adjacent capitals are each split, so "AB" would give "a_b".
std::string snake_case(std::string_view camel) {
  std::string out;
  for (char c : camel) {
    // The cast matters because isupper and tolower are undefined for negative char values other
    // than EOF.
    if (std::isupper(static_cast<unsigned char>(c))) {
      if (!out.empty()) out += '_';
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else {
      out += c;
    }
  }
  return out;
}

// Ties three spellings of each kind together: the tag must be the snake case of the kind name, and
// outside three listed indices also the dotted name with its prefix cut and dots turned into
// underscores.
TEST(ProtocolEventNames, TagsFollowTheKindNameAndTheDottedNameWithThreeExceptions) {
  EXPECT_EQ(event_name(E::Kind::MessageSent), "protocol.message.sent");
  // Pins the last index. Inserting or removing a kind before it shifts the numbering and fails
  // here, and would also move the three exception indices below.
  EXPECT_EQ(event_name(static_cast<E::Kind>(74)), "protocol.data.doc_unsyncable");
  for (std::size_t i = 0; i < kProtocolEventKindCount; ++i) {
    auto kind = static_cast<E::Kind>(i);
    SCOPED_TRACE(std::string(event_kind_name(kind)));
    EXPECT_EQ(event_json_tag(kind), snake_case(event_kind_name(kind)));
    // Copied into a string because the loop below edits it in place: "protocol.message.sent"
    // becomes "message.sent", then "message_sent".
    std::string derived(event_name(kind).substr(std::string_view("protocol.").size()));
    for (char& c : derived) c = c == '.' ? '_' : c;
    // These are UserGroups, GroupMessageDeliveryReport and TypingIndicatorReceived. For 47 the
    // dotted name derives "group_delivery_report" while the tag is
    // "group_message_delivery_report". Asserting inequality keeps the list exact: an exception
    // that starts to match must be taken out.
    if (i == 41 || i == 47 || i == 58) {
      EXPECT_NE(event_json_tag(kind), derived);
    } else {
      EXPECT_EQ(event_json_tag(kind), derived);
    }
  }
  EXPECT_EQ(event_json_tag(E::Kind::UserGroups), "user_groups");
  EXPECT_EQ(event_name(E::Kind::GroupMessageDeliveryReport), "protocol.group.delivery_report");
  EXPECT_EQ(event_json_tag(E::Kind::TypingIndicatorReceived), "typing_indicator_received");
  // An event built from a payload struct must report the same name and kind as the lookups by kind
  // above.
  ProtocolEvent event = E::NeighborLost{"p"};
  EXPECT_EQ(event.name(), "protocol.neighbor.lost");
  EXPECT_EQ(event.kind(), E::Kind::NeighborLost);
}

TEST(ProtocolEventJson, OptionalMembersAreOmittedOrNullAsEachKindSays) {
  // Without reply-to id, reply context, media metadata and forward record:
  // 12 members with "type"; with all four: 16.
  E::MessageReceived bare{"id", "a", "b", "", 0, "ble", 0, 0};
  // The twelve include content_type, encrypted and app_id, which bare does not set, so those are
  // written even with default values.
  EXPECT_EQ(member_count(ProtocolEvent(bare).to_json()), 12U);
  // Starting from a copy means the four extra members can come only from the four assignments
  // below.
  E::MessageReceived full = bare;
  full.reply_to_msg = "r";
  full.reply_context = reply_of("s", "t");
  full.media_metadata = media_of("m", "f", 1);
  full.forward_info = core::ForwardInfo{"o", {}, 0, 1};
  EXPECT_EQ(member_count(ProtocolEvent(full).to_json()), 16U);

  // The nullopt stands in the media metadata position, just to reach file_data. Timestamp,
  // caption, reply, forward and app_id members are left out as well.
  EXPECT_EQ(ProtocolEvent(E::FileReceived{"f", "n", 3, "s", "file", std::nullopt, "QQ=="}).to_json(),
            R"({"type":"file_received","file_id":"f","file_name":"n","file_size":3,"sender":"s",)"
            R"("content_type":"file","file_data":"QQ=="})");

  // A list without entries is written as [], not dropped.
  EXPECT_EQ(ProtocolEvent(E::DorsScoreUpdated{}).to_json(), R"({"type":"dors_score_updated","scores":[]})");
  // Each score is a two-element array, not an object, so the position within the pair carries the
  // meaning.
  EXPECT_EQ(ProtocolEvent(E::DorsScoreUpdated{{{"ble", 0.5F}}}).to_json(),
            R"({"type":"dors_score_updated","scores":[["ble",0.5]]})");
  // JSON has no NaN or infinity, so a non-finite float becomes null while its key stays. The next
  // case covers infinity.
  EXPECT_EQ(
      ProtocolEvent(E::NetworkMetrics{1, 2, std::numeric_limits<float>::quiet_NaN(), 3}).to_json(),
      R"({"type":"network_metrics","neighbor_count":1,"relay_count":2,"delivery_ratio":null,"avg_latency_ms":3})");
  EXPECT_EQ(
      ProtocolEvent(E::NetworkMetrics{0, 0, -std::numeric_limits<float>::infinity(), 0}).to_json(),
      R"({"type":"network_metrics","neighbor_count":0,"relay_count":0,"delivery_ratio":null,"avg_latency_ms":0})");
  // A whole float keeps its ".0", which tells it apart from integer members such as relay_count.
  EXPECT_EQ(ProtocolEvent(E::NetworkMetrics{0, 0, 1.0F, 0}).to_json(),
            R"({"type":"network_metrics","neighbor_count":0,"relay_count":0,"delivery_ratio":1.0,"avg_latency_ms":0})");

  // Absent and empty differ for key_package: without a value the key is missing, while the empty
  // byte list in the next case is written as [].
  EXPECT_EQ(ProtocolEvent(E::ConnectionRequestReceived{"s", "n", 1}).to_json(),
            R"({"type":"connection_request_received","sender":"s","sender_name":"n","timestamp":1})");
  EXPECT_EQ(ProtocolEvent(E::ConnectionRequestReceived{"s", "n", 1, Bytes{}}).to_json(),
            R"({"type":"connection_request_received","sender":"s","sender_name":"n","timestamp":1,"key_package":[]})");

  // Always written, null when unknown.
  EXPECT_EQ(ProtocolEvent(E::RelayPromoted{3}).to_json(),
            R"({"type":"relay_promoted","connection_count":3,"battery_level":null})");
  EXPECT_EQ(ProtocolEvent(E::NeighborDiscovered{"p", "ble"}).to_json(),
            R"({"type":"neighbor_discovered","peer_id":"p","transport":"ble","rssi":null})");
  // Shows both conventions in one event: from is written as null, yet the unset reason_detail has
  // no key. INITIAL_SELECTION is the default reason.
  EXPECT_EQ(ProtocolEvent(E::DorsTransportSwitched{std::nullopt, "ble"}).to_json(),
            R"({"type":"dors_transport_switched","from":null,"to":"ble","reason_code":"INITIAL_SELECTION"})");
  // The case with a known old name; the golden table holds the one where old_name is null.
  EXPECT_EQ(ProtocolEvent(E::GroupRenamed{"g", "n", "old", "r"}).to_json(),
            R"({"type":"group_renamed","group_id":"g","new_name":"n","old_name":"old","renamed_by":"r"})");

  // Omitted when absent.
  EXPECT_EQ(ProtocolEvent(E::WelcomeSendFailed{"p", "m", "g", 1}).to_json(),
            R"({"type":"welcome_send_failed","peer_id":"p","message_id":"m","group_id":"g","attempt":1,)"
            R"("reason_code":"TRANSPORT_UNAVAILABLE","retryable":false})");
  // Reply, forward, media and content type are unset here and have no key. The timestamp of this
  // kind is text, not a number.
  EXPECT_EQ(ProtocolEvent(E::GroupMessageReceived{"g", "s", "c", "t", "m"}).to_json(),
            R"({"type":"group_message_received","group_id":"g","sender":"s","content":"c","timestamp":"t",)"
            R"("message_id":"m"})");
  EXPECT_EQ(ProtocolEvent(E::GroupError{"r"}).to_json(), R"({"type":"group_error","reason":"r"})");
  // The online status, zero timestamp and internet source are defaults and still written; only
  // last_seen_ms is dropped.
  EXPECT_EQ(ProtocolEvent(E::PresenceUpdated{"p"}).to_json(),
            R"({"type":"presence_updated","peer_id":"p","status":"online","timestamp":0,"source":"internet"})");

  // Empty text and empty lists are never null.
  EXPECT_EQ(ProtocolEvent(E::GroupMessagePartialFailure{""}).to_json(),
            R"({"type":"group_message_partial_failure","group_id":"","failed_members":[],"succeeded_members":[]})");
}

TEST(ProtocolEventJson, TextsAreEscapedAndIntegersKeepTheirFullRange) {
  EXPECT_EQ(ProtocolEvent(E::RelayDemoted{"a\"b\\c\nd\x01"}).to_json(),
            R"({"type":"relay_demoted","reason":"a\"b\\c\nd\u0001"})");
  // The lowest 64-bit value has no positive counterpart, so a writer that negates first and then
  // prints digits would overflow here.
  EXPECT_EQ(
      ProtocolEvent(E::MessageRetrying{"m", "r", 4294967295U, std::numeric_limits<std::int64_t>::min()}).to_json(),
      R"({"type":"message_retrying","message_id":"m","recipient":"r","retry_count":4294967295,)"
      R"("next_retry_at":-9223372036854775808})");
  EXPECT_EQ(ProtocolEvent(E::NeighborDiscovered{"p", "ble", std::int16_t{-32768}}).to_json(),
            R"({"type":"neighbor_discovered","peer_id":"p","transport":"ble","rssi":-32768})");
}

TEST(ProtocolEventDiagnostic, MarkersCountBytesAndNeverShowIdentitiesOrContent) {
  std::string data(1024, 'A');
  auto file =
      ProtocolEvent(E::FileReceived{"f", "n", 1, "secret-sender", "file", std::nullopt, data}).diagnostic_text();
  // The marker gives the length of the base64 text as stored, 1024 characters, not the size after
  // decoding.
  EXPECT_NE(file.find("file_data: \"[1024 bytes base64]\""), std::string::npos);
  EXPECT_EQ(file.find("secret-sender"), std::string::npos);

  // Empty content still gets a marker, so the field does not vanish and a reader can tell that it
  // was empty.
  auto sent = ProtocolEvent(E::MessageSent{"id", "a", "b", ""}).diagnostic_text();
  EXPECT_NE(sent.find("content: \"[REDACTED 0 bytes]\""), std::string::npos);

  // The byte length counts UTF-8 bytes, not characters.
  auto utf8 = ProtocolEvent(E::MessageSent{"id", "a", "b", "\xC3\xA9t\xC3\xA9"}).diagnostic_text();
  // Two bytes for each accented letter plus one for "t" make 5, although there are three
  // characters.
  EXPECT_NE(utf8.find("content: \"[REDACTED 5 bytes]\""), std::string::npos);

  // The username has a marker of its own, without a length, and the claims appear only as a count.
  auto resolved = ProtocolEvent(E::UsernameResolved{"secret-name"}).diagnostic_text();
  EXPECT_EQ(resolved, "UsernameResolved { username: \"<redacted>\", claim_count: 0, rejected: 0, truncated: 0 }");

  EXPECT_EQ(ProtocolEvent(E::RelayDemoted{"a\"b\\c\nd\x01"}).diagnostic_text(),
            "RelayDemoted { reason: \"a\\\"b\\\\c\\nd\\u{1}\" }");
  // Unlike JSON, the diagnostic text can name a non-finite float, so it prints inf where to_json
  // writes null.
  EXPECT_EQ(ProtocolEvent(E::NetworkMetrics{0, 0, std::numeric_limits<float>::infinity(), 0}).diagnostic_text(),
            "NetworkMetrics { neighbor_count: 0, relay_count: 0, delivery_ratio: inf, avg_latency_ms: 0 }");
  EXPECT_EQ(ProtocolEvent(E::NetworkMetrics{0, 0, 2.0F, 0}).diagnostic_text(),
            "NetworkMetrics { neighbor_count: 0, relay_count: 0, delivery_ratio: 2.0, avg_latency_ms: 0 }");
}

TEST(EventCodes, SpellingsAndVariantNames) {
  // Two enums share this enumerator name, and both must give the same spelling. Code spellings are
  // upper case here, while presence and removal values further down are lower case.
  EXPECT_EQ(code_spelling(EscalationReason::FallbackSuccess), "FALLBACK_SUCCESS");
  EXPECT_EQ(code_spelling(DorsReasonCode::FallbackSuccess), "FALLBACK_SUCCESS");
  EXPECT_EQ(code_spelling(DorsReasonCode::CurrentUnavailable), "CURRENT_UNAVAILABLE");
  EXPECT_EQ(code_spelling(EscalationReason::LowSuccessRate), "LOW_SUCCESS_RATE");
  EXPECT_EQ(code_spelling(EscalationPhase::Triggered), "TRIGGERED");
  EXPECT_EQ(code_spelling(SecurityWarningCode::SenderAddressMismatch), "SENDER_ADDRESS_MISMATCH");
  EXPECT_EQ(code_spelling(SecurityWarningCode::GroupLeafIdentityUnproven), "GROUP_LEAF_IDENTITY_UNPROVEN");
  EXPECT_EQ(code_spelling(DecryptionFailureCode::Unknown), "UNKNOWN");
  EXPECT_EQ(code_spelling(DeliveryFailureCode::Timeout), "TIMEOUT");
  EXPECT_EQ(code_spelling(PresenceStatus::Offline), "offline");
  EXPECT_EQ(code_spelling(PresenceSource::Peer), "peer");
  EXPECT_EQ(code_spelling(DocRemovalOrigin::Local), "local");
  // Variant names are the CamelCase forms that diagnostic texts print, such as "reason_code:
  // PeerUnreachable".
  EXPECT_EQ(variant_name(SecurityWarningCode::StaleControlFrame), "StaleControlFrame");
  EXPECT_EQ(variant_name(DeliveryFailureCode::InternalError), "InternalError");
  EXPECT_EQ(variant_name(PresenceSource::Internet), "Internet");
  EXPECT_EQ(variant_name(DocRemovalOrigin::Local), "Local");
  EXPECT_EQ(variant_name(EscalationReason::LowTtl), "LowTtl");
  EXPECT_EQ(variant_name(DorsReasonCode::EscalationApplied), "EscalationApplied");
  // Transport names do not simply repeat the enumerator: WifiDirect gives "WiFiDirect" and Ble
  // gives "BLE". The JSON forms differ again, being "wifiDirect" and "ble".
  EXPECT_EQ(protocol::transport_variant_name(TransportType::WifiDirect), "WiFiDirect");
  EXPECT_EQ(protocol::transport_variant_name(TransportType::Ble), "BLE");
}

TEST(EventCodes, ReadersMatchWholeSpellingsExactly) {
  EXPECT_EQ(read_delivery_failure_code(json::Value::string("RETRY_EXHAUSTED")).value(),
            DeliveryFailureCode::RetryExhausted);
  EXPECT_EQ(read_presence_status(json::Value::string("away")).value(), PresenceStatus::Away);
  // Wrong case, a leading blank, a missing last letter and a trailing blank: the reader must not
  // trim, fold case or accept a prefix.
  for (const char* text : {"retry_exhausted", " RETRY_EXHAUSTED", "RETRY_EXHAUSTE", "RETRY_EXHAUSTED "}) {
    auto read = read_delivery_failure_code(json::Value::string(text));
    // ASSERT leaves the test at once, so error() below is not reached on a read that succeeded.
    ASSERT_FALSE(read.has_value()) << text;
    // The message repeats the input unchanged, blanks included, and lists the accepted spellings
    // in a fixed order.
    EXPECT_EQ(read.error().message,
              std::string("unknown variant `") + text +
                  "`, expected one of `TRANSPORT_UNAVAILABLE`, `PEER_UNREACHABLE`, `PEER_DISCONNECTED`, `TIMEOUT`, "
                  "`INTERNAL_ERROR`, `RETRY_EXHAUSTED`");
  }
  EXPECT_EQ(read_presence_status(json::Value::string("Online")).error().message,
            "unknown variant `Online`, expected one of `online`, `away`, `offline`");
  // A number is not taken as an enumerator index; any non-string tried here fails by type, not as
  // an unknown variant.
  EXPECT_EQ(read_presence_status(json::Value::from_u64(0)).error().kind, json::JsonError::Kind::Type);
  EXPECT_EQ(read_delivery_failure_code(json::Value::null()).error().kind, json::JsonError::Kind::Type);
}

TEST(FieldForms, OptionalLinkKind) {
  // The text is parsed first, so the blanks around the value in the next check belong to the JSON
  // document and not to the string.
  auto read = [](std::string_view text) { return read_optional_link_kind(json::parse(text).value()); };
  EXPECT_EQ(read(" \"wifiDirect\" ").value(), TransportType::WifiDirect);
  EXPECT_EQ(read("\"nostr\"").value(), TransportType::Nostr);
  // Null is a successful read that yields no transport, which differs from a failed read.
  EXPECT_EQ(read("null").value(), std::nullopt);
  EXPECT_EQ(read("\"wifidirect\"").error().message,
            "unknown variant `wifidirect`, expected one of `internet`, `ble`, `wifiDirect`, `reticulum`, `nostr`");
  // 2 is the byte code of WifiDirect, as checked at the end of this test, but the JSON form
  // accepts names only.
  EXPECT_EQ(read("2").error().kind, json::JsonError::Kind::Type);

  for (auto kind : {std::optional(TransportType::Internet), std::optional(TransportType::Reticulum),
                    std::optional<TransportType>()}) {
    // A new writer for each pass, because the whole text is parsed back as one JSON value.
    json::Writer out;
    write_optional_link_kind(out, kind);
    EXPECT_EQ(read(out.text()).value(), kind);
  }
  json::Writer none;
  write_optional_link_kind(none, std::nullopt);
  EXPECT_EQ(none.text(), "null");
  // In the byte form 255 stands for no transport, in both directions, so it cannot be given to a
  // real one.
  EXPECT_EQ(protocol::transport_to_byte(std::nullopt), 255);
  EXPECT_EQ(protocol::transport_from_byte(255), std::nullopt);
  EXPECT_EQ(protocol::transport_from_byte(2), TransportType::WifiDirect);
}

TEST(FieldForms, Base64ByteField) {
  json::Writer empty;
  write_base64_field(empty, {});
  EXPECT_EQ(empty.text(), R"("")");
  json::Writer three;
  // Chosen to reach both symbols on which the base64 alphabets differ: the bits split into 62, 63,
  // 60 and 1, which are "+", "/", "8" and "B".
  const Bytes bytes{0xFB, 0xFF, 0x01};
  write_base64_field(three, bytes);
  EXPECT_EQ(three.text(), R"("+/8B")");
  EXPECT_EQ(read_base64_field(json::Value::string("+/8B")).value(), bytes);
  EXPECT_EQ(read_base64_field(json::Value::string("")).value(), Bytes{});
  // Wrong alphabet, missing padding, non-zero trailing bits, not a string.
  for (const char* bad : {"-_8B", "AQ", "AR==", "A==="}) {
    // In "AR==" the R is 17, binary 010001; only its top two bits belong to the byte and the rest
    // must be zero. "A===" carries six bits, too few for one byte.
    auto read = read_base64_field(json::Value::string(bad));
    ASSERT_FALSE(read.has_value()) << bad;
    // Only some message is required, so its wording may change without breaking the test.
    EXPECT_FALSE(read.error().message.empty());
  }
  EXPECT_EQ(read_base64_field(json::Value::from_u64(1)).error().kind, json::JsonError::Kind::Type);
}

TEST(FieldForms, GroupIdAndReplyContextForms) {
  json::Writer out;
  // The field writer emits key and value but no braces, so the caller has to open and close the
  // object.
  out.begin_object();
  write_group_id_field(out, "g:1");
  out.end_object();
  EXPECT_EQ(out.text(), R"({"group_id":"g:1"})");
  json::Writer reply;
  reply_of("s", "t").serialize(reply);
  EXPECT_EQ(reply.text(), R"({"sender":"s","text":"t"})");
}

}  // namespace
}  // namespace velkor::protocol
