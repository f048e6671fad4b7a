// The exact JSON of every wire record kind, of batches, and the strict
// reading of stored batch texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/json/reader.h"
#include "platform/log/log.h"
#include "telemetry/wire_batch.h"
#include "telemetry/wire_record.h"

namespace velkor::telemetry {
namespace {

using platform::codec::Uuid;

// One row of the table below. The type stands beside the data text because the event name comes
// from event_type and is not a key of the data object.
struct DataCase {
  std::string name;
  WireRecord record;
  std::string type;
  std::string data;
};

// Each record is compared as serialized text, so key order, number formatting and left-out keys
// all count. The keys of the data objects come out in alphabetical order, nested objects included.
TEST(WireRecord, DataObjectsAreExactForEveryKind) {
  // start_ms is set here but has no key in the expected data, while the two byte sums appear there
  // as 0 although nothing here sets them. The whole-number averages must keep their decimal point,
  // as in 0.0.
  MetricsRollup rollup{.start_ms = 1'700'000'040'000,
                       .duration_s = 60,
                       .neighbor_count_avg = 2.5,
                       .neighbor_count_max = 4,
                       .neighbor_count_p50 = 2,
                       .ack_pending_avg = 0.0,
                       .ack_pending_max = 0,
                       .retry_queue_total_avg = 1.5,
                       .retry_queue_total_max = 3,
                       .retry_queue_critical_max = 1,
                       .transport_ms = {30000, 0, 30000, 0},
                       .relay_s = 12,
                       .sends_attempted = 5,
                       .sends_succeeded = 4,
                       .sends_failed = 1,
                       .transport = kWireInternet};
  // The escalation counts are matched to reasons by position: index 0 gives poor_signal 1, index 2
  // retry_threshold 2 and index 5 current_unavailable 3. The encryption count is above
  // 2,147,483,647, so it shows a cap; wrapped to 32 signed bits it would read -294,967,296.
  SessionSummary summary{.latency_p50_ms = std::nullopt,
                         .duration_s = 90,
                         .escalations = {1, 0, 2, 0, 0, 3},
                         .routing_switches = 4,
                         .routing_escalations = 6,
                         .encryption_uses = 4'000'000'000U};
  // Differs from summary in the latency alone, so the two rows show that an absent latency drops
  // its key instead of writing null.
  SessionSummary paired = summary;
  paired.latency_p50_ms = 25;
  // Some counts keep only their low 16 bits, read as signed: 65535 becomes -1, 40000 becomes 40000
  // - 65536 = -25536, and 70000 becomes 4464. A link or reason code out of range, an absent
  // optional and a score that is not finite each leave their key out. The score is widened from
  // float to double before printing, hence 0.10000000149011612 for 0.1F. The scored candidates
  // never reach the data.
  const std::vector<DataCase> cases = {
      {"delivered", DeliveredRecord{120, 3, kWireWifiDirect}, "protocol.message.delivered",
       R"({"hop_count":3,"latency_ms":120,"transport":"wifi_direct"})"},
      {"delivered, unknown link, 16 bits read as signed", DeliveredRecord{5, 65535, std::uint8_t{9}},
       "protocol.message.delivered", R"({"hop_count":-1,"latency_ms":5})"},
      {"failed", FailedRecord{"timeout", 2}, "protocol.message.failed", R"({"reason":"timeout","retry_count":2})"},
      {"deferred", DeferredRecord{"no_route", 40000}, "protocol.message.deferred",
       R"({"reason":"no_route","retry_count":-25536})"},
      {"relayed", RelayedRecord{2, 5}, "protocol.message.relayed", R"({"hop_count":2,"remaining_ttl":5})"},
      {"promoted, low 16 bits of the count", PromotedRecord{std::nullopt, 70000}, "protocol.relay.promoted",
       R"({"connection_count":4464})"},
      {"promoted with battery", PromotedRecord{80, 3}, "protocol.relay.promoted",
       R"({"battery_level":80,"connection_count":3})"},
      {"demoted", DemotedRecord{"battery"}, "protocol.relay.demoted", R"({"reason":"battery"})"},
      {"demoted on battery", DemotedBatteryRecord{15, 20}, "protocol.relay.demoted_battery",
       R"({"battery_level":15,"min_required":20})"},
      {"routing decision", RoutingDecisionRecord{0.5F, std::nullopt, 2, kWireBle, kWireInternet, 3},
       "protocol.routing.decision",
       R"({"from":"ble","phase":"switched","reason_code":"fallback_success","to":"internet","winning_score":0.5})"},
      {"routing decision, f32 widened, code out of range",
       RoutingDecisionRecord{0.1F, std::vector<ScoredCandidate>{{kWireBle, 1.0F}}, 1, std::nullopt, std::nullopt, 11},
       "protocol.routing.decision", R"({"phase":"selected","winning_score":0.10000000149011612})"},
      {"routing decision, score not finite",
       RoutingDecisionRecord{std::numeric_limits<float>::infinity(), std::nullopt, 3, std::nullopt, std::nullopt, 7},
       "protocol.routing.decision", R"({"phase":"escalated","reason_code":"poor_signal"})"},
      {"transport state", TransportStateRecord{kWireInternet, 2, 0}, "protocol.transport.state_changed",
       R"({"current":"available","previous":"connecting","transport":"internet"})"},
      {"capability", CapabilityRecord{40, true, false, 3}, "protocol.device.capability_changed",
       R"({"battery_level":40,"changed_fields":3,"is_charging":true,"relay_role":"regular"})"},
      {"capability, level unknown, relay", CapabilityRecord{std::nullopt, false, true, 5},
       "protocol.device.capability_changed", R"({"changed_fields":5,"is_charging":false,"relay_role":"relay"})"},
      {"decryption failed", DecryptionFailedRecord{1, 2}, "mls.decryption_failed",
       R"({"context":"receive","failure_kind":"invalid_ciphertext"})"},
      {"session missing", SessionMissingRecord{3}, "mls.session_missing", R"({"context":"session_lookup"})"},
      {"rollup", rollup, "mesh_metrics_rollup",
       R"({"ack_pending_avg":0.0,"ack_pending_max":0,"bucket_duration_s":60,"bytes_received_sum":0,)"
       R"("bytes_sent_sum":0,"current_transport_at_bucket_end":"internet","is_local_relay_duration_s":12,)"
       R"("neighbor_count_avg":2.5,"neighbor_count_max":4,"neighbor_count_p50":2,)"
       R"("retry_queue_critical_count_max":1,"retry_queue_total_avg":1.5,"retry_queue_total_max":3,)"
       R"("sends_attempted_sum":5,"sends_failed_sum":1,"sends_succeeded_sum":4,)"
       R"("transport_time_ms":{"ble":30000,"internet":30000,"none":0,"wifi_direct":0}})"},
      {"summary without latency, counter capped", summary, "mesh_session_summary",
       R"({"escalation_reasons":{"congestion":0,"current_unavailable":3,"low_success_rate":0,"low_ttl":0,)"
       R"("poor_signal":1,"retry_threshold":2},"mls_encryption_used_count":2147483647,"routing_escalations":6,)"
       R"("routing_switches":4,"session_duration_s":90})"},
      {"summary with latency", paired, "mesh_session_summary",
       R"({"escalation_reasons":{"congestion":0,"current_unavailable":3,"low_success_rate":0,"low_ttl":0,)"
       R"("poor_signal":1,"retry_threshold":2},"mls_encryption_used_count":2147483647,)"
       R"("mls_session_ready_latency_p50_ms":25,"routing_escalations":6,"routing_switches":4,)"
       R"("session_duration_s":90})"},
  };
  for (const DataCase& c : cases) {
    // Names the row in a failure message, as all rows share the same two expectations.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(event_type(c.record), c.type);
    EXPECT_EQ(encode_record_data(c.record).to_json(), c.data);
  }
}

// The rollup clamps where other records wrap: a duration of 40000 stops at 32767, while a retry
// count of 40000 in the table above turns into -25536.
TEST(WireRecord, RollupValuesAreClampedIntoTheirRanges) {
  // Each value lies outside its target range, two above and one below; the fields not named keep
  // their defaults.
  MetricsRollup rollup{.duration_s = 40000, .neighbor_count_max = -3'000'000'000, .sends_attempted = 3'000'000'000};
  const auto data = encode_record_data(rollup);
  EXPECT_EQ(data.find("bucket_duration_s")->to_json(), "32767");
  EXPECT_EQ(data.find("neighbor_count_max")->to_json(), "-2147483648");
  EXPECT_EQ(data.find("sends_attempted_sum")->to_json(), "2147483647");
  // An average nobody set is still written, and as 0.0 rather than 0.
  EXPECT_EQ(data.find("neighbor_count_avg")->to_json(), "0.0");
}

// The same batch on every call, apart from the device id, so tests can rebuild it to get an
// expected text. Its values are repeated in the literals of the tests below and must change
// together with them.
Batch sample_batch(std::optional<std::string> device_id) {
  Batch batch;
  // The parse result is dereferenced unchecked, so these literals must stay well-formed UUIDs.
  batch.batch_id = *Uuid::parse("11111111-1111-4111-8111-111111111111");
  batch.session_id = *Uuid::parse("22222222-2222-4222-8222-222222222222");
  batch.device_id = std::move(device_id);
  batch.app_version = "1.2.3";
  batch.os = TelemetryOs::Android;
  batch.os_major = 14;
  // Context code 0 is written as "send", which the exact texts and the cut length of 26 below
  // depend on.
  batch.events.push_back(RawEvent{"mls.session_missing", 1'700'000'000'000,
                                  encode_record_data(SessionMissingRecord{0})});
  return batch;
}

TEST(WireBatch, BatchTextIsExactWithAndWithoutDeviceId) {
  // Unlike the data objects, the batch has a fixed key order that is not alphabetical. The wire
  // and SDK versions are not set by sample_batch, so this literal has to follow them when they
  // change.
  const std::string events =
      R"("wire_version":1,"app_version":"1.2.3","os":"android","os_major":14,"sdk_version":"0.28.0",)"
      R"("events":[{"type":"mls.session_missing","ts_ms":1700000000000,"data":{"context":"send"}}]})";
  // The text is split where device_id belongs: with no device id the key is missing altogether.
  const std::string ids =
      R"({"batch_id":"11111111-1111-4111-8111-111111111111","session_id":"22222222-2222-4222-8222-222222222222",)";
  EXPECT_EQ(sample_batch(std::nullopt).to_json(), ids + events);
  EXPECT_EQ(sample_batch("0123abcd").to_json(), ids + R"("device_id":"0123abcd",)" + events);
}

TEST(WireBatch, ReadingFollowsTheStrictRules) {
  const std::string text = sample_batch("dev").to_json();
  auto read = read_batch(text);
  ASSERT_TRUE(read.has_value()) << read.error().message;
  // Writing the parsed batch again must give the same text, which shows that reading loses no
  // field.
  EXPECT_EQ(read->to_json(), text);

  std::string extra = text;
  // Position 1 is just behind the opening brace, and the trailing comma keeps the text valid JSON.
  // The nested value shows that an unknown key is skipped whole.
  extra.insert(1, R"("unknown":[1,{"x":null}],)");
  EXPECT_TRUE(read_batch(extra).has_value());

  // The replacements work on copies, so text stays intact and offsets found in it hold. Length 7
  // is that of android, and 26 that of the whole data member with its leading comma: 8 characters
  // up to the colon and 18 for the object.
  const struct {
    std::string name;
    std::string text;
    std::string error;
  } failures[] = {
      {"foreign os", std::string(text).replace(text.find("android"), 7, "beos"),
       "unknown variant `beos`, expected one of `ios`, `android`, `linux`, `macos`, `windows`, `other`"},
      {"missing events", R"({"batch_id":"11111111-1111-4111-8111-111111111111",)"
                         R"("session_id":"22222222-2222-4222-8222-222222222222","wire_version":1,)"
                         R"("app_version":"1","os":"ios","os_major":1,"sdk_version":"0.28.0"})",
       "missing field `events`"},
      {"not an object", R"("batch")", R"(invalid type: string "batch", expected struct Batch)"},
      {"event without data", std::string(text).replace(text.find(R"(,"data")"), 26, ""), "missing field `data`"},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.name);
    auto failed = read_batch(f.text);
    // The error may be read only once the failure is certain; a row that parses ends the test
    // here, and later rows do not run.
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message, f.error);
  }
}

// An event may also be an array, read by position as type, time and data. A negative time is
// accepted, and data may be JSON other than an object.
TEST(WireBatch, RawEventReadsTheArrayForm) {
  auto value = platform::json::parse(R"(["t",-5,[1,2]])");
  ASSERT_TRUE(value.has_value());
  auto event = RawEvent::deserialize(*value);
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->type, "t");
  EXPECT_EQ(event->ts_ms, -5);
  EXPECT_EQ(event->data.to_json(), "[1,2]");
}

TEST(WireBatch, CutBatchTakesTheEventsAndLogsThemWhenAsked) {
  // Must exist before the first cut, so that the records of both calls are counted at the end.
  platform::log::ScopedCapture capture;
  std::vector<QueuedBatch> out;
  std::vector<RawEvent> events;
  // These values and the session id match sample_batch, or the body comparison below would fail.
  // debug_wire turns on the log record for each event.
  const CutContext context{.device_id = std::nullopt,
                           .app_version = "1.2.3",
                           .os = TelemetryOs::Android,
                           .os_major = 14,
                           .debug_wire = true,
                           .now_ms = 77};
  const Uuid session = *Uuid::parse("22222222-2222-4222-8222-222222222222");
  // With no events nothing is queued, and nothing is logged either: the two records counted at the
  // end both come from the second call.
  cut_batch(context, events, session, out);
  EXPECT_TRUE(out.empty());

  events = sample_batch(std::nullopt).events;
  // Two equal events both stay in the batch; they are not merged as duplicates.
  events.push_back(events.front());
  cut_batch(context, events, session, out);
  EXPECT_TRUE(events.empty());
  ASSERT_EQ(out.size(), 1U);
  EXPECT_EQ(out[0].record_count, 2U);
  EXPECT_EQ(out[0].cut_at_ms, 77U);
  EXPECT_FALSE(out[0].seq.has_value());
  Batch expected = sample_batch(std::nullopt);
  // The batch id is made during the cut and cannot be known beforehand, so it is copied from the
  // result; the rest of the body is compared in full.
  expected.batch_id = out[0].batch_id;
  expected.events.push_back(expected.events.front());
  EXPECT_EQ(out[0].body, expected.to_json());
  const auto records = capture.sink().records();
  ASSERT_EQ(records.size(), 2U);
  EXPECT_EQ(records[0].message, "telemetry wire event");
  EXPECT_EQ(records[0].target, "velkor::telemetry::pipe");
  // The fifth log field holds the event data as JSON text, so the order of the fields matters
  // here.
  EXPECT_EQ(records[0].fields.at(4).value, R"({"context":"send"})");
}

}  // namespace
}  // namespace velkor::telemetry
