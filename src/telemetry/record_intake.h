// RecordIntake: where every selected telemetry input enters a pipe. It
// rate-limits failure records, pairs MLS set-ups into latencies, counts the
// usage session, folds per-tick samples into one-minute rollups and queues
// the resulting wire records with a running size estimate that says when
// the worker should cut batches. Not thread-safe: the pipe's intake lock
// guards it.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/codec/uuid.h"
#include "platform/crypto/random.h"
#include "telemetry/failure_rate_limiter.h"
#include "telemetry/metrics_bucket.h"
#include "telemetry/session_pairer.h"
#include "telemetry/wire_record.h"

namespace velkor::telemetry {

struct PendingRecord {
  WireRecord record;
  std::int64_t ts_ms = 0;
  platform::codec::Uuid session_id;
};

struct StampedRecord {
  WireRecord record;
  std::int64_t ts_ms = 0;
};

namespace input {
struct PairedRecord {
  PairingOp op;
  StampedRecord record;
};
struct Ignore {};
struct SendAttempted {};
struct Pairing {
  PairingOp op;
};
struct Record {
  StampedRecord record;
};
}  // namespace input

using PipeInput = std::variant<input::PairedRecord, input::Ignore, input::SendAttempted, Sample, input::Pairing,
                               input::Record>;

// The eight usage-session counters: the six escalation reasons, then these.
inline constexpr std::size_t kRoutingSwitches = 6;
inline constexpr std::size_t kEncryptionUses = 7;

struct IntakeLimits {
  std::uint64_t max_buffered_records = 4096;
  std::uint64_t wake_threshold_bytes = 262'144;
  bool capture_candidates = false;
};

class RecordIntake {
 public:
  // `random` draws the usage session ids (the system source when null; it
  // must outlive the intake).
  RecordIntake(std::int64_t now_ms, IntakeLimits limits, platform::crypto::RandomSource* random = nullptr);

  // True when a failure record with this reason must be dropped (counted as
  // a failed send and a dropped record).
  bool check_failure_rate(std::string_view reason, std::int64_t now_ms);
  // Each answers whether the worker should be woken to cut batches.
  bool accept(PipeInput input, std::int64_t now_ms);
  bool push(WireRecord record, std::int64_t ts_ms);
  bool close_bucket_and_summarize(std::int64_t now_ms);
  bool summarize_session(std::int64_t now_ms);
  void start_new_session(std::int64_t now_ms);
  // The whole pending queue; the size estimate starts again from 0.
  std::deque<PendingRecord> take_pending();

  // Whether any session counter is non-zero or a latency is held.
  bool session_has_activity() const;

  bool capture_candidates() const { return limits_.capture_candidates; }
  bool in_background() const { return in_background_; }
  void set_in_background(bool value) { in_background_ = value; }
  std::int64_t session_started_ms() const { return session_started_ms_; }
  void set_session_started_ms(std::int64_t ms) { session_started_ms_ = ms; }
  const platform::codec::Uuid& session_id() const { return session_id_; }
  std::uint64_t dropped_records() const { return dropped_records_; }
  std::size_t pending_count() const { return pending_.size(); }
  const std::deque<PendingRecord>& pending() const { return pending_; }
  const std::array<std::uint32_t, 8>& session_counters() const { return counters_; }
  const SessionPairer& pairer() const { return pairer_; }
  const std::optional<MetricsBucket>& bucket() const { return bucket_; }
  std::uint64_t estimated_bytes() const { return estimated_bytes_; }

 private:
  bool fold_sample(const Sample& sample);
  void apply_pairing(const PairingOp& op, std::int64_t now_ms);
  void count_record(const WireRecord& record);
  SendCounts& send_counts() { return bucket_ ? bucket_->sends : unbucketed_sends_; }
  void bump(std::size_t counter);

  IntakeLimits limits_;
  platform::crypto::RandomSource* random_;
  FailureRateLimiter failure_limiter_;
  std::deque<PendingRecord> pending_;
  SessionPairer pairer_;
  std::int64_t session_started_ms_;
  std::array<std::uint32_t, 8> counters_{};
  std::optional<MetricsBucket> bucket_;
  SendCounts unbucketed_sends_;
  std::uint64_t dropped_records_ = 0;
  platform::codec::Uuid session_id_;
  std::uint64_t estimated_bytes_ = 0;
  bool in_background_ = false;
  bool summary_emitted_ = false;
};

// The estimated JSON size of a record, the 48 bytes of its envelope included.
std::uint64_t estimated_size(const WireRecord& record);

}  // namespace velkor::telemetry
