// The pipe's worker loop and the calls that steer it: wake-ups, flush
// tickets, stopping; and the host's session and app-state calls.
#include <algorithm>
#include <limits>

#include "platform/base/arith.h"
#include "telemetry/telemetry_pipe.h"

namespace velkor::telemetry {

namespace {

constexpr std::uint64_t kHeldStoreRetryNanos = 500'000'000;
constexpr std::uint64_t kFinalFlushNanos = 3'000'000'000;
constexpr std::uint64_t kMaxWaitMillis = (std::uint64_t{1} << 62) - 1;

platform::time::Instant after(platform::time::Instant at, std::uint64_t nanos) {
  return platform::time::Instant{saturating_add(at.nanos, nanos)};
}

}  // namespace

// Each turn waits for a wake flag, stop_ or the deadline, takes the flags and the newest ticket
// under worker_mutex_, and uploads with the lock released. A request made during the upload leaves
// its flag set and draws a higher ticket: if the turn took ticket 3 and a caller draws 4
// meanwhile, completions reach 3 and the next turn starts at once to answer 4.
void TelemetryPipe::run_worker(platform::time::Instant started) {
  const std::uint64_t interval = saturating_mul(flush_interval_ms_, std::uint64_t{1'000'000});
  platform::time::Instant due = after(started, interval);
  for (;;) {
    std::uint8_t reasons = 0;
    std::uint64_t ticket = 0;
    {
      platform::time::Instant effective = due;
      if (store_held_by_live_pipe_.load()) effective = std::min(due, after(clock_->now_monotonic(), kHeldStoreRetryNanos));
      std::unique_lock lock(worker_mutex_);
      for (;;) {
        const platform::time::Instant now = clock_->now_monotonic();
        if (wake_flags_ != 0 || stop_) break;
        if (now >= effective) {
          wake_flags_ |= kWakeDeadline;
          break;
        }
        worker_wake_.wait_for(lock, std::chrono::nanoseconds(effective.nanos - now.nanos));
      }
      reasons = wake_flags_;
      if (stop_) reasons |= kWakeStop;
      wake_flags_ = 0;
      ticket = flush_requests_;
    }
    const platform::time::Instant now = clock_->now_monotonic();
    // Woken early, within 0.5 s, because the store is held: only ingest runs and the flush
    // schedule stays. No ticket is skipped, since flush_and_wait raises its flag and its ticket
    // under one lock, so a pending request would show in reasons.
    if (reasons == kWakeDeadline && now < due) {
      ingest();
      continue;
    }
    std::optional<platform::time::Instant> deadline;
    if (reasons & kWakeStop) deadline = after(now, kFinalFlushNanos);
    const std::optional<std::int64_t> retry_at = upload_telemetry_batch(reasons, deadline);
    if ((reasons & kWakeStop) == 0) {
      // The next deadline is settled before the run is reported done, so a
      // caller of flush_blocking finds the worker's schedule up to date.
      const platform::time::Instant later = clock_->now_monotonic();
      due = after(later, interval);
      const std::int64_t now_ms = this->now_ms();
      if (retry_at && *retry_at > now_ms) {
        // Subtracted as unsigned because two far-apart signed values could overflow. A retry at
        // 1,500 with now at 500 waits 1,000 ms, and due moves only if that comes before the
        // regular interval.
        const std::uint64_t wait_ms = std::min<std::uint64_t>(
            static_cast<std::uint64_t>(*retry_at) - static_cast<std::uint64_t>(now_ms), kMaxWaitMillis);
        due = std::min(due, after(later, saturating_mul(wait_ms, std::uint64_t{1'000'000})));
      }
    }
    {
      std::lock_guard lock(worker_mutex_);
      flush_completions_ = std::max(flush_completions_, ticket);
    }
    worker_wake_.notify_all();
    if (reasons & kWakeStop) {
      // The store is released before the flag is set, so whoever sees worker_finished true finds
      // release_store already done.
      release_store();
      worker_finished_.store(true);
      return;
    }
  }
}

void TelemetryPipe::request_stop() {
  {
    std::lock_guard lock(worker_mutex_);
    // stop_ stays set after the worker clears wake_flags_, so a stop cannot vanish along with the
    // flags.
    stop_ = true;
    wake_flags_ |= kWakeStop;
  }
  worker_wake_.notify_all();
}

void TelemetryPipe::request_flush() { wake(kWakeFlushRequested); }

bool TelemetryPipe::flush_and_wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(worker_mutex_);
  wake_flags_ |= kWakeFlushRequested;
  const std::uint64_t ticket = ++flush_requests_;
  worker_wake_.notify_all();
  // True means that a run covering this ticket has ended, whether or not its upload succeeded. The
  // wait frees the mutex for the worker.
  return worker_wake_.wait_for(lock, timeout, [this, ticket] { return flush_completions_ >= ticket; });
}

void TelemetryPipe::set_enabled(bool enabled) {
  const bool was = enabled_->exchange(enabled);
  // Only a change from off to on restarts the session clock, which keeps the disabled time out of
  // the next summary's duration.
  if (!was && enabled) {
    const std::int64_t now = now_ms();
    intake_.lock_exclusive()->set_session_started_ms(now);
  }
}

// State 1 is background and 0 foreground; other values, or a repeat of the current state, change
// nothing. Going to the background ends the usage period with a summary and a wake; coming back
// starts a new session. While disabled only the flag is kept.
void TelemetryPipe::notify_app_state(std::uint8_t state) {
  if (!is_enabled()) {
    if (state <= 1) intake_.lock_exclusive()->set_in_background(state == 1);
    return;
  }
  bool flush = false;
  {
    auto intake = intake_.lock_exclusive();
    const std::int64_t now = now_ms();
    if (state == 1 && !intake->in_background()) {
      intake->set_in_background(true);
      intake->close_bucket_and_summarize(now);
      flush = true;
    } else if (state == 0 && intake->in_background()) {
      intake->set_in_background(false);
      if (intake->session_has_activity()) intake->summarize_session(now);
      intake->start_new_session(now);
    }
  }
  if (flush) wake(kWakeAppBackground);
}

void TelemetryPipe::close_session_bucket() { intake_.lock_exclusive()->close_bucket_and_summarize(now_ms()); }

void TelemetryPipe::start_next_session() {
  auto intake = intake_.lock_exclusive();
  // Activity counted since close_session_bucket, for example during the flush, is summarized under
  // the old id before that id is replaced.
  if (intake->session_has_activity()) intake->summarize_session(now_ms());
  intake->start_new_session(now_ms());
}

TelemetryStats TelemetryPipe::stats() {
  TelemetryStats stats;
  {
    auto intake = intake_.lock_exclusive();
    stats.buffered_records = intake->pending_count();
    stats.session_id = intake->session_id().to_string();
    stats.events_dropped = intake->dropped_records();
  }
  stats.events_sent = events_sent_.load();
  stats.events_accepted = events_accepted_.load();
  stats.events_dropped = saturating_add(stats.events_dropped,
                                        saturating_add(evicted_records_.load(), events_dropped_.load()));
  const std::int64_t last = last_success_ms_.load();
  if (last >= 0) stats.last_success_ms = last;
  stats.last_error = *stats_last_error_.lock_exclusive();
  return stats;
}

// An attachment that has not been picked up yet is replaced by the newer one.
void TelemetryPipe::hand_storage(StorageAttachment attachment) {
  *pending_attachment_.lock_exclusive() = std::move(attachment);
  wake(kWakeStorageHandover);
}

void TelemetryPipe::set_device_id(std::optional<std::string> device_id) {
  *device_id_.lock_exclusive() = std::move(device_id);
}

}  // namespace velkor::telemetry
