/*
 * Turns what the engine reports into inputs for the record intake and wakes the worker when a
 * batch is due. Events arrive through sink_filter and the other records through sink_record; both
 * leave early when the pipe is disabled, read the clock once, and convert and hand over under one
 * hold of the intake lock. The intake answers whether the worker is needed, and the wake follows
 * once that lock is released. The constructor spreads the settings over the intake, the store and
 * the upload state.
 */
#include "telemetry/telemetry_pipe.h"

#include <algorithm>
#include <limits>

#include "protocol/protocol_event.h"
#include "telemetry/metrics_snapshot.h"
#include "telemetry/numbers.h"
#include "transport/dors_decision_record.h"
#include "transport/transport_status.h"

namespace velkor::telemetry {

using E = protocol::ProtocolEvent;
using protocol::MlsRecordKind;

namespace {

// Forwards both sink calls to the pipe and shares its ownership, so the pipe lives at least as
// long as a sink that feeds it.
class PipeSink final : public protocol::TelemetrySink {
 public:
  explicit PipeSink(std::shared_ptr<TelemetryPipe> pipe) : pipe_(std::move(pipe)) {}
  void record(protocol::TelemetryRecord record) override { pipe_->sink_record(std::move(record)); }
  bool filter(const protocol::ProtocolEvent& event) override { return pipe_->sink_filter(event); }

 private:
  std::shared_ptr<TelemetryPipe> pipe_;
};

std::optional<std::uint8_t> optional_wire_transport(std::optional<protocol::TransportType> type) {
  if (!type) return std::nullopt;
  return wire_transport(*type);
}

PipeInput mls_input(protocol::MlsRecord& record) {
  switch (record.kind) {
    case MlsRecordKind::Initialized:
      return input::Ignore{};
    // Pairs nothing, but travels as a pairing operation because SessionPairer::apply answers true
    // for it and leaves the counting to its caller.
    case MlsRecordKind::EncryptionUsed:
      return input::Pairing{CountEncryption{}};
    case MlsRecordKind::DecryptionFailed:
      return input::Record{{DecryptionFailedRecord{static_cast<std::uint8_t>(record.context),
                                                   static_cast<std::uint8_t>(record.failure_kind)},
                            record.ts_ms}};
    case MlsRecordKind::SessionMissing: {
      StampedRecord missing{SessionMissingRecord{static_cast<std::uint8_t>(record.context)}, record.ts_ms};
      // A missing session with a peer, no group and pairing allowed also opens a latency
      // measurement: peer "p" at 1000 gives the record plus PairingStart{"p", 1000}. The peer is
      // copied here, not moved. In the other cases the record goes out alone.
      if (record.peer && !record.group && !record.no_pairing) {
        return input::PairedRecord{PairingStart{*record.peer, record.ts_ms}, std::move(missing)};
      }
      return input::Record{std::move(missing)};
    }
    case MlsRecordKind::SessionEstablishing:
      // The peer is the pairing key, so without one there is nothing a later end could match.
      if (!record.peer) return input::Ignore{};
      return input::Pairing{PairingStart{std::move(*record.peer), record.ts_ms}};
    case MlsRecordKind::SessionReady:
      break;
  }
  if (!record.peer) return input::Ignore{};
  return input::Pairing{PairingEnd{std::move(*record.peer), record.ts_ms}};
}

PipeInput routing_input(const transport::DorsDecisionRecord& decision, bool capture_candidates) {
  RoutingDecisionRecord record{.winning_score = decision.score,
                               .candidates = std::nullopt,
                               .phase = decision.phase,
                               .from = optional_wire_transport(decision.from),
                               .to = optional_wire_transport(decision.to),
                               .reason_code = decision.reason};
  // Without capture or without scores the field stays unset, which keeps "not captured" distinct
  // from an empty list.
  if (capture_candidates && !decision.scores.empty()) {
    record.candidates.emplace();
    for (const auto& score : decision.scores) {
      record.candidates->push_back(ScoredCandidate{wire_transport(score.kind), score.total});
    }
  }
  return input::Record{{std::move(record), saturated_signed(decision.at_ms)}};
}

}  // namespace

// The parameter clock is moved from early on, so intake_ takes its start time through the member
// clock_; that relies on clock_ being declared before intake_ in the class, and on the clock not
// being null. An app id missing from the settings becomes an empty string in both the store and
// the upload state.
TelemetryPipe::TelemetryPipe(const protocol::TelemetrySettings& settings, PipeIdentity identity,
                             std::shared_ptr<const platform::time::Clock> clock, platform::crypto::RandomSource* random,
                             UploadSetup upload)
    : identity_(std::move(identity)),
      clock_(std::move(clock)),
      random_(random),
      flush_interval_ms_(settings.flush_interval_ms),
      max_batch_bytes_(settings.max_batch_bytes),
      debug_wire_(settings.debug_logging),
      include_device_id_(settings.include_device_id),
      upload_url_(std::move(upload.url)),
      intake_(RecordIntake(clock_->now_unix_millis(),
                           IntakeLimits{settings.max_buffered_records, settings.max_batch_bytes,
                                        settings.capture_routing_candidates},
                           random)),
      store_(std::make_unique<TelemetryStore>(settings.app_id.value_or(""), random)),
      upload_(UploadState{.retry_at_ms = std::nullopt,
                          .authorization = std::move(upload.authorization),
                          .app_id = settings.app_id.value_or(""),
                          .user_agent = std::move(upload.user_agent),
                          .last_error = std::nullopt,
                          .uploader = std::move(upload.uploader),
                          .jitter = upload.jitter != nullptr ? upload.jitter : &platform::crypto::system_random(),
                          .consecutive_retries = 0,
                          .uploads_halted = false}) {}

std::string TelemetryPipe::user_agent_for(const PipeIdentity& identity) {
  return "velkor-sdk/" + std::string(kSdkVersion) + " (" + std::string(os_wire_name(identity.os)) + "/" +
         std::to_string(identity.os_major) + ")";
}

bool TelemetryPipe::stop_requested() const {
  std::lock_guard lock(worker_mutex_);
  return stop_;
}

std::optional<std::string> TelemetryPipe::device_id() { return *device_id_.lock_exclusive(); }

void TelemetryPipe::wake(std::uint8_t reasons) {
  {
    std::lock_guard lock(worker_mutex_);
    // Reasons are merged with OR, so a wake that comes before the worker has looked adds to the
    // pending reasons instead of replacing them.
    wake_flags_ |= reasons;
  }
  // Notified after the lock is released, so a woken thread does not run straight into a mutex
  // still held here.
  worker_wake_.notify_all();
}

std::uint8_t TelemetryPipe::wake_flags() const {
  std::lock_guard lock(worker_mutex_);
  return wake_flags_;
}

bool TelemetryPipe::sink_filter(const protocol::ProtocolEvent& event) {
  if (!is_enabled() || !is_kept_event(event)) return true;
  const std::int64_t now = now_ms();
  bool wake_worker = false;
  {
    auto intake = intake_.lock_exclusive();
    const auto* failed = event.get_if<E::MessageFailed>();
    // Only MessageFailed goes through the rate check; when that answers true, the event is not
    // handed to the intake.
    if (failed == nullptr || !intake->check_failure_rate(failed->reason, now)) {
      wake_worker = intake->accept(pipe_input_from_event(event, now), now);
    }
  }
  // wake takes the worker lock, so the intake lock has to be released first to keep each of them
  // taken alone.
  if (wake_worker) wake(kWakeThreshold);
  return true;
}

// Runs with the intake lock held by the caller, since it consults the intake's rate check and
// capture setting. An empty result means the rate check held a failure back and accept is skipped;
// Ignore is still passed to accept.
std::optional<PipeInput> TelemetryPipe::input_from_record(protocol::TelemetryRecord& record, RecordIntake& intake,
                                                          std::int64_t now_ms) {
  auto& value = record.value;
  if (auto* event = std::get_if<std::unique_ptr<E>>(&value)) {
    if (*event == nullptr || !is_kept_event(**event)) return input::Ignore{};
    const auto* failed = (*event)->get_if<E::MessageFailed>();
    if (failed != nullptr && intake.check_failure_rate(failed->reason, now_ms)) return std::nullopt;
    return pipe_input_from_event(**event, now_ms);
  }
  if (auto* mls = std::get_if<protocol::MlsRecord>(&value)) return mls_input(*mls);
  if (auto* snapshot = std::get_if<const MetricsSnapshot*>(&value)) {
    const MetricsSnapshot& s = **snapshot;
    return Sample{.ts_ms = s.ts_ms,
                  .neighbor_count = saturated_signed(s.neighbor_count),
                  .ack_pending = saturated_signed(s.ack_pending),
                  .retry_total = saturated_signed(s.retry.total),
                  .retry_critical = saturated_signed(s.retry.critical),
                  .link = optional_wire_transport(s.current_link),
                  .is_relay = s.is_relay};
  }
  if (auto* change = std::get_if<protocol::TransportStateChange>(&value)) {
    return input::Record{{TransportStateRecord{wire_transport(change->transport),
                                               static_cast<std::uint8_t>(change->previous),
                                               static_cast<std::uint8_t>(change->current)},
                          change->ts_ms}};
  }
  if (auto* decision = std::get_if<const transport::DorsDecisionRecord*>(&value)) {
    return routing_input(**decision, intake.capture_candidates());
  }
  // Handles the alternative left over by the branches above. A new alternative in the variant
  // needs its own branch before this line, or std::get throws.
  const auto& capability = std::get<protocol::DeviceCapabilityChange>(value);
  CapabilityRecord out{.battery_level = std::nullopt,
                       .is_charging = capability.state.is_charging,
                       .is_relay = capability.state.is_relay,
                       .changed_fields = capability.changed_fields};
  if (capability.state.battery_known) out.battery_level = capability.state.battery_level;
  return input::Record{{out, capability.ts_ms}};
}

void TelemetryPipe::sink_record(protocol::TelemetryRecord record) {
  if (!is_enabled()) return;
  if (const auto* capability = std::get_if<protocol::DeviceCapabilityChange>(&record.value)) {
    const protocol::DeviceState& state = capability->state;
    // The parts occupy separate bits, so adding them works like OR as long as the level stays
    // below 256. Level 80 while charging gives 80 + 256 + 65536 = 65872; an unknown level without
    // charging gives 32768 + 65536 = 98304.
    power_state_.store((state.battery_known ? std::uint32_t{state.battery_level} : 32768U) +
                           (state.is_charging ? 256U : 0U) + 65536U,
                       std::memory_order_relaxed);
  }
  const std::int64_t now = now_ms();
  bool wake_worker = false;
  {
    auto intake = intake_.lock_exclusive();
    std::optional<PipeInput> input = input_from_record(record, *intake, now);
    if (input) wake_worker = intake->accept(std::move(*input), now);
  }
  if (wake_worker) wake(kWakeThreshold);
}

std::shared_ptr<protocol::TelemetrySink> make_pipe_sink(std::shared_ptr<TelemetryPipe> pipe) {
  return std::make_shared<PipeSink>(std::move(pipe));
}

}  // namespace velkor::telemetry
