// Boundary records and enums: golden bytes, fixed sizes, and the failed
// lifts the host can provoke.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ffi/records/boundary_enums.h"
#include "ffi/records/config_records.h"
#include "ffi/records/link_records.h"
#include "ffi/records/message_records.h"
#include "ffi/records/mls_records.h"
#include "ffi/records/stats_records.h"
#include "platform/codec/hex.h"

namespace velkor::ffi {
namespace {

// Dereferences the decoded result without a check, so the argument must be valid hex with an even
// number of digits.
Bytes hex(std::string_view text) { return *platform::codec::hex_decode(text); }
std::string hex_of(const Bytes& bytes) { return platform::codec::hex_encode(bytes); }

// An i32 in the 8 hex digits of its wire form.
std::string fmt_hex(std::int32_t value) {
  BufferWriter out;
  out.u32_be(static_cast<std::uint32_t>(value));
  return hex_of(out.take());
}

// Returns "lifted" on success and the failure reason otherwise, so a single string comparison
// covers both outcomes. The input must be used up completely, since bytes left over count as a
// failure.
template <typename T>
std::string lift_failure(std::string_view input_hex) {
  auto lifted = lift_whole<T>(hex(input_hex));
  return lifted ? "lifted" : lifted.error().reason;
}

TEST(ConfigRecords, RelayConfigOfAFreshEngine) {
  // The six bytes are the battery percentage 0x1e = 30, the flag 01 and the priority as a
  // four-byte index. The lift below reads the same layout: 0f is 15, 00 is false and 3 is High.
  EXPECT_EQ(hex_of(lower_whole(protocol::RelaySettings{})), "1e0100000002");
  auto lifted = lift_whole<protocol::RelaySettings>(hex("0f0000000003"));
  ASSERT_TRUE(lifted);
  EXPECT_EQ(lifted->min_battery_percent, 15);
  EXPECT_FALSE(lifted->relaying_enabled);
  EXPECT_EQ(lifted->priority, protocol::RelayPriority::High);
}

TEST(ConfigRecords, FixedSizesAndFieldOrder) {
  // Both fields are written as eight bytes, big end first: 10'000 is 0x2710 and 1000 is 0x3e8.
  EXPECT_EQ(hex_of(lower_whole(protocol::AckConfig{10'000, 1000})), "0000000000002710" "00000000000003e8");
  EXPECT_EQ(lower_whole(protocol::DedupConfig{}).size(), 16U);
  // Setting budget_enabled is what puts 01 in the last byte, which the wire calls
  // retry_pacing_enabled. The sizes add up to 4 + 8 + 8 + 4 + 8 + 8 + 1 = 41 bytes, and each
  // lifetime of 0x240c8400 ms is 604'800'000 ms, or seven days.
  protocol::RetryConfig retry;
  retry.budget_enabled = true;
  EXPECT_EQ(hex_of(lower_whole(retry)),
            "0000000a"          // max_retries
            "00000000000003e8"  // initial_delay_ms
            "00000000000493e0"  // max_delay_ms
            "40000000"          // backoff_multiplier 2.0
            "00000000240c8400"  // outbox_max_lifetime_ms
            "00000000240c8400"  // pending_message_max_lifetime_ms
            "01");              // retry_pacing_enabled
  EXPECT_EQ(lower_whole(retry).size(), 41U);
}

TEST(ConfigRecords, DedupConfigLeavesTheBloomSettingsAtTheirDefaults) {
  // Only two numbers cross the boundary: 0x64 = 100 messages and 0x3c = 60 seconds. The bloom
  // fields are not on the wire, so a lifted config takes them from the struct's defaults and a
  // host cannot set them here.
  auto lifted = lift_whole<protocol::DedupConfig>(hex("0000000000000064" "000000000000003c"));
  ASSERT_TRUE(lifted);
  EXPECT_EQ(lifted->max_tracked_messages, 100U);
  EXPECT_EQ(lifted->retention_time_secs, 60U);
  EXPECT_EQ(lifted->bloom_filter_bits, 1'048'576U);
  EXPECT_EQ(lifted->bloom_hash_count, 7U);
  EXPECT_EQ(lifted->bloom_filter_count, 4U);
  EXPECT_EQ(lifted->bloom_rotation_secs, 900U);
  EXPECT_FALSE(lifted->bloom_enabled);
}

TEST(ConfigRecords, MalformedRecordsFailWithTheirReasons) {
  // Each case reaches a different check: a byte too many, a Boolean other than 00 or 01, an index
  // above the last enumerator, and input that ends early. In the last one the four bytes of
  // max_retries are read, and the next field needs 8 bytes with 0 left.
  EXPECT_EQ(lift_failure<protocol::AckConfig>("0000000000002710" "00000000000003e8" "00"),
            "junk data left in buffer after lifting (count: 1)");
  EXPECT_EQ(lift_failure<protocol::RelaySettings>("1e0200000002"), "unexpected byte for Boolean");
  EXPECT_EQ(lift_failure<protocol::RelaySettings>("1e0100000004"), "Invalid RelayPriority enum value: 4");
  EXPECT_EQ(lift_failure<protocol::RetryConfig>("0000000a"), "not enough bytes remaining in buffer (0 < 8)");
}

TEST(BoundaryEnums, EveryEnumRefusesValuesOutsideItsRangeByName) {
  // Each string holds the name used in the error message and the first index that is not valid. A
  // new enumerator makes its row fail until the number is raised, which draws attention to a
  // change the host has to follow.
  const std::pair<std::function<std::string(std::string_view)>, std::string> cases[] = {
      {lift_failure<protocol::EstablishmentState>, "EstablishmentState:5"},
      {lift_failure<GroupRelaySyncState>, "GroupRelaySyncState:4"},
      {lift_failure<protocol::TransportType>, "TransportType:6"},
      {lift_failure<core::ContentType>, "ContentType:10"},
      {lift_failure<core::MessagePriority>, "MessagePriority:5"},
      {lift_failure<PresenceStatus>, "PresenceStatus:4"},
      {lift_failure<protocol::RelayPriority>, "RelayPriority:4"},
      {lift_failure<AppState>, "AppState:4"},
      {lift_failure<TelemetryOs>, "TelemetryOs:7"},
      {lift_failure<MlsVerbosity>, "MlsVerbosity:4"},
      {lift_failure<protocol::OverflowPolicy>, "OverflowPolicy:3"},
  };
  // For "TransportType:6" the loop expects 0 and 6 to be refused by name and 5 and 1 to be
  // accepted, so both ends of the range are tested from inside and outside.
  for (const auto& [lift, spec] : cases) {
    const std::string name = spec.substr(0, spec.find(':'));
    const int first_invalid = std::stoi(spec.substr(spec.find(':') + 1));
    EXPECT_EQ(lift("00000000"), "Invalid " + name + " enum value: 0");
    EXPECT_EQ(lift(fmt_hex(first_invalid)), "Invalid " + name + " enum value: " + std::to_string(first_invalid));
    EXPECT_EQ(lift(fmt_hex(first_invalid - 1)), "lifted") << name;
    EXPECT_EQ(lift("00000001"), "lifted") << name;
  }
}

// Fixed values guard the order of the enumerators. Exchanging two of them would still pass a round
// trip in this library but would change their meaning for the host.
TEST(BoundaryEnums, WireValueIsTheIndexPlusOne) {
  EXPECT_EQ(hex_of(lower_whole(protocol::TransportType::Internet)), "00000001");
  EXPECT_EQ(hex_of(lower_whole(protocol::TransportType::Nostr)), "00000005");
  EXPECT_EQ(hex_of(lower_whole(protocol::EstablishmentState::SessionPending)), "00000003");
  EXPECT_EQ(hex_of(lower_whole(core::ContentType::Poll)), "00000009");
  EXPECT_EQ(*lift_whole<core::MessagePriority>(hex("00000004")), core::MessagePriority::Critical);
}

TEST(MessageRecords, AllAbsentOptionsAreSevenZeroBytes) {
  // An absent option is a single 00, so seven options give seven bytes. An eighth zero is left
  // over and refused.
  EXPECT_EQ(hex_of(lower_whole(RichMessageOptions{})), "00000000000000");
  EXPECT_EQ(hex_of(lower_whole(RichMediaOptions{})), "00000000000000");
  EXPECT_EQ(lift_failure<RichMessageOptions>("0000000000000000"), "junk data left in buffer after lifting (count: 1)");
}

TEST(MessageRecords, NestedRecordsRoundTrip) {
  RichMessageOptions options;
  options.priority = core::MessagePriority::High;
  options.content_type = core::ContentType::Image;
  // Some inner options are set and others left empty, so the round trip passes through present and
  // absent fields inside a nested record too.
  options.reply_context = ReplyContext{"alice", "hi", 5U, std::nullopt, std::string("Text")};
  core::MediaMetadata media;
  media.mime_type = "image/png";
  media.file_name = "a.png";
  media.file_size = 3;
  media.width = 640U;
  media.sticker_kind = "static";
  options.media_metadata = media;
  options.forward_info = ForwardInfo{"bob", "00000000-0000-4000-8000-000000000000", 7, 2};
  Bytes lowered = lower_whole(options);
  auto lifted = lift_whole<RichMessageOptions>(lowered);
  ASSERT_TRUE(lifted) << lifted.error().reason;
  // Equality alone would miss a change made the same way in writing and reading, so the first 12
  // bytes are compared as well. Their sizes are 5 + 1 + 5 + 1, and the final 01 marks the reply
  // context as present.
  EXPECT_EQ(*lifted, options);
  // priority tag + High, then reply_to_msg absent, then ContentType Image.
  EXPECT_EQ(hex_of(Bytes(lowered.begin(), lowered.begin() + 12)), "0100000003" "00" "0100000002" "01");
}

TEST(MessageRecords, InvalidUtf8InANestedStringNamesTheByte) {
  // reply_context present: sender "a\xff".
  EXPECT_EQ(lift_failure<RichMessageOptions>("00" "00" "00" "01" "0000000261ff"),
            "invalid utf-8 sequence of 1 bytes from index 1");
}

TEST(MlsRecords, EncryptedMessageFieldOrder) {
  EncryptedMessage message{"g", "welcome", 2, Bytes{0xaa}, "s", 9};
  // Strings and byte lists carry a four-byte length and the two numbers take eight bytes each. The
  // length 7 before "welcome" is an example.
  EXPECT_EQ(hex_of(lower_whole(message)),
            "0000000167" "0000000777656c636f6d65" "0000000000000002" "00000001aa" "0000000173" "0000000000000009");
  auto lifted = lift_whole<EncryptedMessage>(lower_whole(message));
  ASSERT_TRUE(lifted);
  EXPECT_EQ(lifted->message_type, "welcome");  // read as Application by the bodies, not refused
}

TEST(MlsRecords, GroupRecordsRoundTrip) {
  GroupDetails details{"session:bob", std::nullopt, {"alice", "bob"}, 3, true, 0, 99};
  EXPECT_EQ(*lift_whole<GroupDetails>(lower_whole(details)), details);
  GroupRichReadiness readiness{false, {"carol"}};
  // The literals join into one: the flag 00, a list of one entry, and the length 5 followed by
  // "carol". The break inside the name has no meaning.
  EXPECT_EQ(hex_of(lower_whole(readiness)), "00" "00000001" "00000005636172" "6f6c");
  WelcomeMessage welcome{"g", Bytes{1}, "alice", std::string("team"), 4};
  EXPECT_EQ(*lift_whole<WelcomeMessage>(lower_whole(welcome)), welcome);
  MlsKeyPackage package{"p", "u", Bytes{2, 3}, 1, 2, true};
  EXPECT_EQ(*lift_whole<MlsKeyPackage>(lower_whole(package)), package);
  EXPECT_EQ(*lift_whole<ParsedInvite>(lower_whole(ParsedInvite{"vel1x", Bytes{9}, std::nullopt})),
            (ParsedInvite{"vel1x", Bytes{9}, std::nullopt}));
  // An empty byte list is still written, as a length of zero; it is not left out.
  EXPECT_EQ(hex_of(lower_whole(AddressDeclaration{"a", Bytes{1}, Bytes{}})), "0000000161" "0000000101" "00000000");
}

TEST(LinkRecords, FieldOrder) {
  EXPECT_EQ(hex_of(lower_whole(OutboundPacket{"p", Bytes{7}})), "0000000170" "0000000107");
  InternetOutboundMessage internet{"id", "r", Bytes{}, std::nullopt, std::string("group_relay_register"),
                                   std::string()};
  Bytes lowered = lower_whole(internet);
  EXPECT_EQ(*lift_whole<InternetOutboundMessage>(lowered), internet);
  // The marker 01 followed by a zero length keeps an empty payload distinct from an absent one,
  // which would be a single 00.
  EXPECT_EQ(hex_of(Bytes(lowered.end() - 5, lowered.end())), "0100000000");  // present, empty payload
  ReticulumOutboundMessage reticulum{"id", "r", Bytes{1}, std::string("x")};
  EXPECT_EQ(*lift_whole<ReticulumOutboundMessage>(lower_whole(reticulum)), reticulum);
  EXPECT_EQ(hex_of(lower_whole(NostrOutboundEvent{"m", "e", "r"})), "000000016d" "0000000165" "0000000172");
  EXPECT_EQ(hex_of(lower_whole(NostrQuery{"q", "f"})), "0000000171" "0000000166");
}

TEST(StatsRecords, CountersInTheirFixedOrder) {
  // Each counter holds its own position, so two exchanged fields are noticed. Counter i ends at
  // byte i * 8 + 7: the third one, with i = 2, is read at offset 23 and must be 3.
  MeshRelayStats relay{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
  Bytes relay_bytes = lower_whole(relay);
  ASSERT_EQ(relay_bytes.size(), 13U * 8);
  for (std::size_t i = 0; i < 13; ++i) EXPECT_EQ(relay_bytes[i * 8 + 7], i + 1);

  CustodyStats custody{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22};
  Bytes custody_bytes = lower_whole(custody);
  ASSERT_EQ(custody_bytes.size(), 22U * 8);
  for (std::size_t i = 0; i < 22; ++i) EXPECT_EQ(custody_bytes[i * 8 + 7], i + 1);

  TelemetryStats telemetry{1, 2, 3, 4, "s", std::nullopt, 5U};
  // Shows both forms of an optional number: the absent one is just 00, while the present one is 01
  // followed by eight bytes.
  EXPECT_EQ(hex_of(lower_whole(telemetry)),
            "0000000000000001" "0000000000000002" "0000000000000003" "0000000000000004" "0000000173" "00"
            "010000000000000005");
  // The two middle numbers take four bytes each, but the last field takes a single byte: 42 is 2a.
  EXPECT_EQ(hex_of(lower_whole(FileProgress{"f", 3, 7, 42})), "0000000166" "00000003" "00000007" "2a");
}

}  // namespace
}  // namespace velkor::ffi
