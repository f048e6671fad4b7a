// The pipe's sink side: which events it keeps and how it converts them,
// the other producers' records, the device power word, the threshold wake,
// and the panic guard around a sink.
#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/log/log.h"
#include "platform/time/clock.h"
#include "protocol/protocol_event.h"
#include "telemetry/metrics_snapshot.h"
#include "telemetry/telemetry_pipe.h"
#include "transport/dors_decision_record.h"
#include "transport/transport_status.h"

namespace velkor::telemetry {
namespace {

using E = protocol::ProtocolEvent;
using protocol::TelemetryRecord;

// Puts a pipe on a manual clock, so an event's timestamp is known in advance. The clock comes from
// a member initialiser, which runs before the constructor body, so it exists when the pipe is
// built.
struct PipeFixture {
  explicit PipeFixture(protocol::TelemetrySettings settings = {}) {
    settings.app_id = "app";
    pipe = std::make_shared<TelemetryPipe>(settings, PipeIdentity{}, clock);
  }
  std::vector<PendingRecord> pending() {
    return pipe->with_intake([](RecordIntake& intake) {
      return std::vector<PendingRecord>(intake.pending().begin(), intake.pending().end());
    });
  }
  std::shared_ptr<platform::time::ManualClock> clock = std::make_shared<platform::time::ManualClock>();
  std::shared_ptr<TelemetryPipe> pipe;
};

// The filter's answer does not tell whether an event was kept: it is true for a queued event, for
// ones that leave no record and for a pipe that is switched off. What was kept has to be read from
// the pending queue.
TEST(PipeSink, FilterKeepsTenKindsAndAlwaysAnswersTrue) {
  PipeFixture f;
  EXPECT_TRUE(f.pipe->sink_filter(E::MessageReceived{}));
  EXPECT_TRUE(f.pipe->sink_filter(E::NeighborDiscovered{}));  // pairing only: nothing queued
  EXPECT_TRUE(f.pipe->sink_filter(E::MessageSent{}));         // counted as an attempt
  EXPECT_TRUE(f.pipe->sink_filter(E::RelayDemoted{.reason = "battery"}));
  const auto pending = f.pending();
  ASSERT_EQ(pending.size(), 1U);
  EXPECT_EQ(std::get<DemotedRecord>(pending[0].record).reason, "battery");
  EXPECT_EQ(pending[0].ts_ms, f.clock->now_unix_millis());

  // A running pipe can be switched off through this flag. The count stays at 1: the new event is
  // not queued, and the one already waiting is not thrown away.
  f.pipe->enabled_flag()->store(false);
  EXPECT_TRUE(f.pipe->sink_filter(E::RelayDemoted{.reason = "again"}));
  EXPECT_EQ(f.pending().size(), 1U);
}

TEST(PipeSink, EventConversionTable) {
  // Spellings are matched one by one, not by ignoring case: BLE passes, but WIFIDIRECT and
  // INTERNET do not. An unknown name still gives a delivered record, with an empty transport.
  const struct {
    std::string transport;
    std::optional<std::uint8_t> kind;
  } links[] = {{"ble", kWireBle},           {"BLE", kWireBle},           {"wifiDirect", kWireWifiDirect},
               {"WiFiDirect", kWireWifiDirect}, {"wifi_direct", kWireWifiDirect}, {"WIFIDIRECT", std::nullopt},
               {"internet", kWireInternet}, {"Internet", kWireInternet}, {"INTERNET", std::nullopt},
               {"reticulum", kWireReticulum}, {"Reticulum", kWireReticulum}, {"nostr", kWireNostr},
               {"Nostr", kWireNostr},       {"carrier pigeon", std::nullopt}};
  for (const auto& link : links) {
    // The latency is clamped to the largest signed 32-bit value. Cutting 5'000'000'000 down to its
    // low 32 bits would instead give 705'032'704, a believable but wrong number.
    PipeInput input = pipe_input_from_event(
        E::MessageDelivered{.latency_ms = 5'000'000'000, .hop_count = 2, .transport = link.transport}, 9);
    const auto& record = std::get<DeliveredRecord>(std::get<input::Record>(input).record.record);
    EXPECT_EQ(record.transport, link.kind) << link.transport;
    EXPECT_EQ(record.latency_ms, 2147483647);
  }
  auto record_of = [](const E& event) { return std::get<input::Record>(pipe_input_from_event(event, 0)).record.record; };
  // Counts stop at 32767, the signed 16-bit maximum, although connection_count compares as
  // unsigned: 70000 and 99999 both end there, while a retry count of 3 goes through unchanged.
  EXPECT_EQ(std::get<PromotedRecord>(record_of(E::RelayPromoted{.connection_count = 70000})).connection_count, 32767U);
  EXPECT_EQ(std::get<FailedRecord>(record_of(E::MessageFailed{.reason = "r", .retry_count = 99999})).retry_count,
            32767);
  EXPECT_EQ(std::get<DeferredRecord>(record_of(E::MessageDeferred{.reason = "d", .retry_count = 3})).retry_count, 3);
  const auto promoted = std::get<PromotedRecord>(record_of(E::RelayPromoted{.connection_count = 1, .battery_level = 60}));
  EXPECT_EQ(promoted.battery_level, 60);
  EXPECT_TRUE(std::holds_alternative<input::Ignore>(pipe_input_from_event(E::MessageReceived{}, 0)));
}

TEST(PipeSink, FailureEventsPassTheRateLimit) {
  PipeFixture f;
  // The clock stands still through the loop, so no allowance comes back: 500 failures with one
  // reason are queued, and the 501st is dropped and counted.
  for (int i = 0; i < 501; ++i) f.pipe->sink_filter(E::MessageFailed{.reason = "timeout"});
  EXPECT_EQ(f.pending().size(), 500U);
  EXPECT_EQ(f.pipe->with_intake([](RecordIntake& intake) { return intake.dropped_records(); }), 1U);
}

constexpr std::int64_t kRecordMs = 1'700'000'000'000;  // the fixture clock's time

protocol::MlsRecord mls(protocol::MlsRecordKind kind, std::optional<std::string> peer,
                        std::optional<std::string> group = std::nullopt, bool no_pairing = false) {
  protocol::MlsRecord record;
  record.kind = kind;
  record.context = protocol::MlsContext::SessionLookup;
  record.ts_ms = kRecordMs;
  record.peer = std::move(peer);
  record.group = std::move(group);
  record.no_pairing = no_pairing;
  return record;
}

// Eight records go in and four are queued: the three missing sessions and the failed decryption.
// SessionReady and EncryptionUsed show up in the pairer and the session counters instead.
TEST(PipeSink, MlsRecordsPairSetUpsAndCountEncryption) {
  using K = protocol::MlsRecordKind;
  PipeFixture f;
  f.pipe->sink_record(TelemetryRecord{mls(K::Initialized, std::nullopt)});
  f.pipe->sink_record(TelemetryRecord{mls(K::SessionMissing, "p", "g")});            // no pairing: has a group
  f.pipe->sink_record(TelemetryRecord{mls(K::SessionMissing, "q", std::nullopt, true)});  // no pairing: asked
  f.pipe->sink_record(TelemetryRecord{mls(K::SessionMissing, "a")});                  // opens a pairing
  auto ready = mls(K::SessionReady, "a");
  ready.ts_ms = kRecordMs + 400;
  f.pipe->sink_record(TelemetryRecord{ready});
  // Nothing is open for q, since its missing-session record asked for no pairing. Had a start been
  // opened, this end would add a latency of 0, and the list would be 400, 0.
  auto ready_q = mls(K::SessionReady, "q");
  f.pipe->sink_record(TelemetryRecord{ready_q});
  f.pipe->sink_record(TelemetryRecord{mls(K::EncryptionUsed, "a")});
  auto failed = mls(K::DecryptionFailed, "a", "g");
  failed.context = protocol::MlsContext::Receive;
  failed.failure_kind = protocol::MlsDecryptFailure::CryptoFailure;
  f.pipe->sink_record(TelemetryRecord{failed});

  const auto pending = f.pending();
  ASSERT_EQ(pending.size(), 4U);
  EXPECT_EQ(pending[0].ts_ms, kRecordMs);
  // Contexts and failure kinds are queued as plain numbers: SessionLookup becomes 3, Receive 1 and
  // CryptoFailure 4.
  EXPECT_EQ(std::get<SessionMissingRecord>(pending[0].record).context, 3);
  const auto& failure = std::get<DecryptionFailedRecord>(pending[3].record);
  EXPECT_EQ(failure.context, 1);
  EXPECT_EQ(failure.failure_kind, 4);
  f.pipe->with_intake([](RecordIntake& intake) {
    EXPECT_EQ(intake.pairer().latencies(), (std::deque<std::int64_t>{400}));
    EXPECT_EQ(intake.session_counters()[kEncryptionUses], 1U);
  });
}

TEST(PipeSink, OtherProducersRecordsAndThePowerWord) {
  protocol::TelemetrySettings settings;
  settings.capture_routing_candidates = true;
  PipeFixture f(settings);
  MetricsSnapshot snapshot{.ts_ms = 5'000, .ack_pending = 3, .neighbor_count = 4,
                           .is_relay = true, .current_link = protocol::TransportType::Internet};
  snapshot.retry.total = 6;
  snapshot.retry.critical = 1;
  // The snapshot travels as a pointer to this local, so it has to live through the call. Its
  // values go into the open metrics bucket, not the queue, which is why pending holds four records
  // below.
  f.pipe->sink_record(TelemetryRecord{static_cast<const MetricsSnapshot*>(&snapshot)});
  f.pipe->with_intake([](RecordIntake& intake) {
    ASSERT_TRUE(intake.bucket().has_value());
    EXPECT_EQ(intake.bucket()->transport, kWireInternet);
    EXPECT_EQ(intake.bucket()->retry_totals, (std::vector<std::int64_t>{6}));
  });
  f.pipe->sink_record(TelemetryRecord{protocol::TransportStateChange{
      7, protocol::TransportType::WifiDirect, transport::TransportStatus::Connecting,
      transport::TransportStatus::Available}});
  transport::DorsDecisionRecord decision;
  decision.scores = {transport::router::TransportScore{.kind = protocol::TransportType::Ble, .total = 0.5F}};
  decision.at_ms = 11;
  decision.phase = transport::DorsDecisionRecord::kEscalation;
  decision.from = protocol::TransportType::Ble;
  // An escalation with this reason also raises the session's kPoorSignal counter, so one decision
  // leaves both a queued record and a count.
  decision.reason = 7;
  f.pipe->sink_record(TelemetryRecord{static_cast<const transport::DorsDecisionRecord*>(&decision)});

  // Zero is the word before any capability report. Both reports below leave 65536 in it, so even
  // one without a battery level differs from this start value; the level 14 sits in the low bits.
  EXPECT_EQ(f.pipe->power_state(), 0U);
  f.pipe->sink_record(TelemetryRecord{protocol::DeviceCapabilityChange{13, 3, {true, 14, true, false}}});
  EXPECT_EQ(f.pipe->power_state(), 14U + 256U + 65536U);
  f.pipe->sink_record(TelemetryRecord{protocol::DeviceCapabilityChange{14, 1, {false, 0, false, true}}});
  EXPECT_EQ(f.pipe->power_state(), 32768U + 65536U);

  const auto pending = f.pending();
  ASSERT_EQ(pending.size(), 4U);
  const auto& state = std::get<TransportStateRecord>(pending[0].record);
  EXPECT_EQ(state.transport, kWireWifiDirect);
  EXPECT_EQ(state.previous, 2);
  EXPECT_EQ(state.current, 0);
  const auto& routing = std::get<RoutingDecisionRecord>(pending[1].record);
  EXPECT_EQ(pending[1].ts_ms, 11);
  EXPECT_EQ(routing.from, kWireBle);
  ASSERT_TRUE(routing.candidates.has_value());
  EXPECT_EQ(routing.candidates->front().transport, kWireBle);
  const auto& capability = std::get<CapabilityRecord>(pending[2].record);
  EXPECT_EQ(capability.battery_level, 14);
  EXPECT_EQ(capability.changed_fields, 3);
  // The second change came with level 0 and its leading flag false. The record holds no level, so
  // a missing one is not mistaken for an empty battery.
  EXPECT_FALSE(std::get<CapabilityRecord>(pending[3].record).battery_level.has_value());
  f.pipe->with_intake([](RecordIntake& intake) { EXPECT_EQ(intake.session_counters()[kPoorSignal], 1U); });

  // Switching off stops more than the queue: the change to 90 does not reach the power word
  // either, which keeps the value of the last report taken while enabled.
  f.pipe->enabled_flag()->store(false);
  f.pipe->sink_record(TelemetryRecord{protocol::DeviceCapabilityChange{15, 1, {true, 90, false, false}}});
  EXPECT_EQ(f.pipe->power_state(), 32768U + 65536U);
  EXPECT_EQ(f.pending().size(), 4U);
}

TEST(PipeSink, ReachingTheBatchThresholdWakesTheWorker) {
  protocol::TelemetrySettings settings;
  // A demotion with a two-letter reason is estimated at 66 bytes, so one with a single letter
  // stays below 100 and two together pass it.
  settings.max_batch_bytes = 100;
  PipeFixture f(settings);
  f.pipe->sink_filter(E::RelayDemoted{.reason = "a"});
  EXPECT_EQ(f.pipe->wake_flags(), 0U);
  f.pipe->sink_filter(E::RelayDemoted{.reason = "b"});
  EXPECT_EQ(f.pipe->wake_flags(), kWakeThreshold);
}

// Runs both paths of the guard: a standard exception, whose what() text can be logged, and a bare
// int, which has no text to give.
class ThrowingSink final : public protocol::TelemetrySink {
 public:
  explicit ThrowingSink(bool standard) : standard_(standard) {}
  void record(TelemetryRecord) override {
    if (standard_) throw std::runtime_error("sink exploded");
    throw 42;
  }
  bool filter(const protocol::ProtocolEvent&) override { return true; }

 private:
  bool standard_;
};

// An exception from a sink must end inside call_sink; if it came through, the test would fail
// before its first check. The lost record leaves one error, with its kind and the exception's text
// or a placeholder.
TEST(TelemetryDispatch, APanickingSinkLosesTheRecordAndIsLogged) {
  for (bool standard : {true, false}) {
    platform::log::ScopedCapture capture;
    protocol::TelemetryDispatch dispatch{.sink = std::make_shared<ThrowingSink>(standard),
                                         .enabled = std::make_shared<std::atomic<bool>>(true),
                                         .pseudonyms = {},
                                         .settings = {}};
    dispatch.call_sink(TelemetryRecord{mls(protocol::MlsRecordKind::SessionReady, "a")});
    const auto records = capture.sink().records();
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0].level, platform::log::Level::Error);
    EXPECT_EQ(records[0].message,
              "TelemetrySink panicked; record dropped. Sinks must not panic — see the TelemetrySink docstring.");
    EXPECT_EQ(records[0].fields.at(0).value, "mls.session_ready");
    EXPECT_EQ(records[0].fields.at(1).value, standard ? "sink exploded" : "<non-string panic payload>");
  }
}

TEST(Pseudonyms, MlsKeyOfNoIdentifiers) {
  protocol::InstallSalt salt{};
  salt[0] = 1;
  // A missing peer or group is written out as the word none, so a record without identifiers still
  // gets a key.
  EXPECT_EQ(protocol::mls_telemetry_key(std::nullopt, std::nullopt, salt),
            protocol::pseudonymize_id(salt, "peer=none|group=none"));
  EXPECT_EQ(protocol::mls_telemetry_key("p", "g", salt), protocol::pseudonymize_id(salt, "peer=p|group=g"));
  EXPECT_EQ(protocol::pseudonymize_id(salt, "x").size(), 32U);
  EXPECT_NE(protocol::pseudonymize_id(salt, "x"), protocol::pseudonymize_id(protocol::InstallSalt{}, "x"));
}

}  // namespace
}  // namespace velkor::telemetry
