/*
 * Turns incoming telemetry inputs into a queue of wire records, each stamped with the current
 * session id. accept counts, pairs or folds an input first; whatever becomes a record goes through
 * push, which bounds the queue and adds up an estimated size. Send counts live in the open bucket,
 * or wait in unbucketed_sends_ until one opens. Session counters and latencies gather until
 * summarize_session writes them out and clears them. A caller that wants them reported must
 * summarize before start_new_session, which discards what is left.
 */
#include "telemetry/record_intake.h"

#include <limits>

#include "platform/base/arith.h"
#include "telemetry/numbers.h"

namespace velkor::telemetry {

using platform::codec::Uuid;

namespace {

Uuid fresh_session_id(platform::crypto::RandomSource* random) {
  return random != nullptr ? Uuid::v4(*random) : Uuid::v4();
}

// The session counter an escalation's reason code counts in, if any.
std::optional<std::size_t> escalation_counter(std::optional<std::uint8_t> reason_code) {
  // Codes 5 to 10 each have a counter; a missing code or another number counts in none, though the
  // decision is still queued.
  if (!reason_code) return std::nullopt;
  switch (*reason_code) {
    case 5:
      return kCurrentUnavailable;
    case 6:
      return kRetryThreshold;
    case 7:
      return kPoorSignal;
    case 8:
      return kCongestion;
    case 9:
      return kLowTtl;
    case 10:
      return kLowSuccessRate;
    default:
      return std::nullopt;
  }
}

// Fixed costs plus the variable parts, without encoding anything. With the envelope, a failure
// with a 12-byte reason counts 40 + 12 + 48 = 100 bytes, and a routing decision with two
// candidates 100 + 320 + 48 = 468.
struct SizeOf {
  std::uint64_t operator()(const DeliveredRecord&) const { return 60; }
  std::uint64_t operator()(const FailedRecord& r) const { return 40 + r.reason.size(); }
  std::uint64_t operator()(const DeferredRecord& r) const { return 40 + r.reason.size(); }
  std::uint64_t operator()(const RelayedRecord&) const { return 40; }
  std::uint64_t operator()(const PromotedRecord&) const { return 48; }
  std::uint64_t operator()(const DemotedRecord& r) const { return 16 + r.reason.size(); }
  std::uint64_t operator()(const DemotedBatteryRecord&) const { return 40; }
  std::uint64_t operator()(const RoutingDecisionRecord& r) const {
    return 100 + (r.candidates ? 160 * r.candidates->size() : 0);
  }
  std::uint64_t operator()(const TransportStateRecord&) const { return 80; }
  std::uint64_t operator()(const CapabilityRecord&) const { return 90; }
  std::uint64_t operator()(const DecryptionFailedRecord&) const { return 60; }
  std::uint64_t operator()(const SessionMissingRecord&) const { return 30; }
  std::uint64_t operator()(const MetricsRollup&) const { return 520; }
  std::uint64_t operator()(const SessionSummary&) const { return 260; }
};

}  // namespace

std::uint64_t estimated_size(const WireRecord& record) { return std::visit(SizeOf{}, record) + 48; }

RecordIntake::RecordIntake(std::int64_t now_ms, IntakeLimits limits, platform::crypto::RandomSource* random)
    : limits_(limits), random_(random), session_started_ms_(now_ms), session_id_(fresh_session_id(random)) {}

void RecordIntake::bump(std::size_t counter) { counters_[counter] = saturating_add(counters_[counter], std::uint32_t{1}); }

bool RecordIntake::check_failure_rate(std::string_view reason, std::int64_t now_ms) {
  if (failure_limiter_.take(reason, now_ms)) return false;
  SendCounts& sends = send_counts();
  // The caller drops this record, so count_record will not see it; the failed send is counted here
  // to keep the rollup's failure count complete.
  sends.failed = saturating_add(sends.failed, std::uint64_t{1});
  dropped_records_ = saturating_add(dropped_records_, std::uint64_t{1});
  return true;
}

void RecordIntake::apply_pairing(const PairingOp& op, std::int64_t now_ms) {
  if (pairer_.apply(op, now_ms)) bump(kEncryptionUses);
}

void RecordIntake::count_record(const WireRecord& record) {
  if (std::holds_alternative<DeliveredRecord>(record)) {
    send_counts().succeeded = saturating_add(send_counts().succeeded, std::uint64_t{1});
  } else if (std::holds_alternative<FailedRecord>(record)) {
    send_counts().failed = saturating_add(send_counts().failed, std::uint64_t{1});
  } else if (const auto* decision = std::get_if<RoutingDecisionRecord>(&record)) {
    if (decision->phase == kPhaseEscalated) {
      if (auto counter = escalation_counter(decision->reason_code)) bump(*counter);
    } else if (decision->phase == kPhaseSwitched) {
      bump(kRoutingSwitches);
    }
  }
}

bool RecordIntake::accept(PipeInput input, std::int64_t now_ms) {
  // Only the input::Record branch passes through count_record; a paired record is queued after its
  // pairing step without touching the send or routing counts.
  if (auto* paired = std::get_if<input::PairedRecord>(&input)) {
    apply_pairing(paired->op, now_ms);
    return push(std::move(paired->record.record), paired->record.ts_ms);
  }
  if (std::holds_alternative<input::SendAttempted>(input)) {
    send_counts().attempted = saturating_add(send_counts().attempted, std::uint64_t{1});
    return false;
  }
  if (const auto* pairing = std::get_if<input::Pairing>(&input)) {
    apply_pairing(pairing->op, now_ms);
    return false;
  }
  if (auto* record = std::get_if<input::Record>(&input)) {
    count_record(record->record.record);
    return push(std::move(record->record.record), record->record.ts_ms);
  }
  if (const auto* sample = std::get_if<Sample>(&input)) return fold_sample(*sample);
  return false;
}

bool RecordIntake::fold_sample(const Sample& sample) {
  const std::int64_t minute = MetricsBucket::minute_of(sample.ts_ms);
  std::optional<MetricsRollup> finished;
  if (bucket_) {
    // Earlier minutes are not reopened: with a bucket starting at 120,000, a sample of minute
    // 60,000 is discarded.
    if (minute < bucket_->start_ms) return false;
    if (minute > bucket_->start_ms) {
      finished = build_rollup(std::move(*bucket_), BucketEnd::Full);
      bucket_.reset();
    }
  }
  if (!bucket_) {
    bucket_.emplace();
    bucket_->start_ms = minute;
    bucket_->last_sample_ms = sample.ts_ms;
    // Sends counted before the first sample join this bucket, and the exchange zeroes them so that
    // they are not reported twice.
    bucket_->sends = std::exchange(unbucketed_sends_, SendCounts{});
  }
  bucket_->apply(sample);
  if (!finished) return false;
  // Read before the move, since the order in which call arguments are evaluated is unspecified.
  const std::int64_t start = finished->start_ms;
  return push(std::move(*finished), start);
}

bool RecordIntake::push(WireRecord record, std::int64_t ts_ms) {
  // The oldest record makes room for the newest. The empty test keeps pop_front defined when the
  // limit is 0, in which case the queue still holds one record.
  if (!pending_.empty() && pending_.size() >= limits_.max_buffered_records) {
    pending_.pop_front();
    dropped_records_ = saturating_add(dropped_records_, std::uint64_t{1});
  }
  estimated_bytes_ = saturating_add(estimated_bytes_, estimated_size(record));
  pending_.push_back(PendingRecord{std::move(record), ts_ms, session_id_});
  // Resetting makes the answer true once per threshold: at 100 bytes a record and the default
  // limit, the 2,622nd push reaches 262,200 and the count starts again.
  if (estimated_bytes_ >= limits_.wake_threshold_bytes) {
    estimated_bytes_ = 0;
    return true;
  }
  return false;
}

bool RecordIntake::session_has_activity() const {
  for (std::uint32_t c : counters_) {
    if (c != 0) return true;
  }
  return !pairer_.latencies().empty();
}

bool RecordIntake::summarize_session(std::int64_t now_ms) {
  summary_emitted_ = true;
  SessionSummary summary;
  if (!pairer_.latencies().empty()) {
    summary.latency_p50_ms = median_of(std::vector<std::int64_t>(pairer_.latencies().begin(), pairer_.latencies().end()));
  }
  // A clock set back would give a negative duration, which becomes 0.
  summary.duration_s = std::max<std::int64_t>(rounded_seconds(saturating_sub(now_ms, session_started_ms_)), 0);
  for (std::size_t i = 0; i < summary.escalations.size(); ++i) {
    summary.escalations[i] = counters_[i];
    summary.routing_escalations = saturating_add(summary.routing_escalations, counters_[i]);
  }
  summary.routing_switches = counters_[kRoutingSwitches];
  summary.encryption_uses = counters_[kEncryptionUses];
  // Cleared so that a second summary in the same session covers only what came after this one.
  pairer_.clear_latencies();
  counters_.fill(0);
  session_started_ms_ = now_ms;
  return push(summary, now_ms);
}

bool RecordIntake::close_bucket_and_summarize(std::int64_t now_ms) {
  if (bucket_) {
    std::optional<MetricsRollup> rollup = build_rollup(std::move(*bucket_), BucketEnd::Early);
    bucket_.reset();
    if (rollup) {
      const std::int64_t start = rollup->start_ms;
      push(std::move(*rollup), start);
    }
  } else {
    // With no bucket there is no rollup to carry these sends; they are cleared so that they do not
    // appear in one opened later.
    unbucketed_sends_ = SendCounts{};
  }
  // The first close of a session queues a summary even without activity; later ones need something
  // new to report.
  if (summary_emitted_ && !session_has_activity()) return false;
  return summarize_session(now_ms);
}

// The open bucket and the queued records stay, and queued records keep the id they were pushed
// with.
void RecordIntake::start_new_session(std::int64_t now_ms) {
  pairer_.clear_latencies();
  counters_.fill(0);
  session_started_ms_ = now_ms;
  session_id_ = fresh_session_id(random_);
  summary_emitted_ = false;
}

std::deque<PendingRecord> RecordIntake::take_pending() {
  estimated_bytes_ = 0;
  return std::exchange(pending_, {});
}

}  // namespace velkor::telemetry
