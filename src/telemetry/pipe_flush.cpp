// The flush, run only by the pipe's worker: the pending storage hand-over,
// the records cut into batches per usage session, the batches queued in
// the store, and the queue posted oldest first, as far as the service and
// the battery allow.
#include <algorithm>
#include <limits>

#include "platform/log/log.h"
#include "telemetry/log_target.h"
#include "telemetry/telemetry_pipe.h"

namespace velkor::telemetry {

namespace log = platform::log;

namespace {

constexpr std::uint64_t kBatchOverheadBytes = 256;
// Compared with >=, so a batch exactly 518,400,000 ms old is still posted.
constexpr std::uint64_t kMaxBatchAgeMs = 518'400'001;  // more than 6 days
// Counts accepted batches alone; expired or dropped ones do not use up the run's allowance.
constexpr std::uint32_t kMaxAcceptedPerRun = 8;

// Battery low enough to hold scheduled uploads back.
bool defer_on_battery(std::uint32_t power_state, std::uint8_t reasons) {
  // Deferral needs bit 0x10000 set, bits 0x100 and 0x8000 clear, a low byte under 15 and none of
  // the three wake reasons below: 0x1000E defers, 0x1000F does not.
  if ((power_state & 0x10000U) == 0) return false;
  if ((reasons & (kWakeFlushRequested | kWakeAppBackground | kWakeStop)) != 0) return false;
  if ((power_state & 0x100U) != 0 || (power_state & 0x8000U) != 0) return false;
  return (power_state & 0xFFU) < 15;
}

}  // namespace

// Callers hold the store's lock, so these copies are written in the order the store changed.
void TelemetryPipe::copy_store_statistics(const TelemetryStore& store) {
  storage_attached_.store(store.has_storage(), std::memory_order_relaxed);
  evicted_records_.store(store.evicted_records(), std::memory_order_relaxed);
}

// Moves a waiting storage attachment into the store. It is taken out under its own lock, which is
// released before the store is locked, so handing over a new one need not wait for attach().
void TelemetryPipe::ingest() {
  std::optional<StorageAttachment> attachment = std::exchange(*pending_attachment_.lock_exclusive(), std::nullopt);
  if (!attachment) return;
  AttachOutcome outcome;
  {
    auto guard = store_.lock_exclusive();
    TelemetryStore& store = **guard;
    outcome = store.attach(std::move(attachment));
    // With the service disabled, the queue that came with the storage is emptied and its records
    // counted as dropped, before the index is persisted.
    if (outcome.result == AttachResult::Attached && service_disabled_.load()) {
      while (auto dropped = store.pop_front()) events_dropped_.fetch_add(dropped->record_count);
    }
    store.persist_index();
    copy_store_statistics(store);
  }
  if (outcome.result == AttachResult::Attached) {
    store_held_by_live_pipe_.store(false);
    return;
  }
  store_held_by_live_pipe_.store(outcome.result == AttachResult::HeldByLivePipe);
  auto pending = pending_attachment_.lock_exclusive();
  // A refused attachment goes back for the next flush to try, unless a newer one has been handed
  // over meanwhile; the newer one stays.
  if (!*pending) *pending = std::move(outcome.returned);
}

// Groups records in order, starting a new batch when the session changes or the size would pass
// the limit. With a limit of 1,000 and events of 300 bytes, the size runs 256, 556, 856; the third
// event would make 1,156 and so opens the next batch.
std::vector<QueuedBatch> TelemetryPipe::cut_batches(std::deque<PendingRecord> records, std::int64_t now_ms) {
  CutContext context{.device_id = std::nullopt,
                     .app_version = identity_.app_version,
                     .os = identity_.os,
                     .os_major = identity_.os_major,
                     .debug_wire = debug_wire_,
                     .now_ms = now_ms,
                     .random = random_};
  if (include_device_id_) context.device_id = *device_id_.lock_exclusive();
  std::vector<QueuedBatch> batches;
  std::vector<RawEvent> current;
  platform::codec::Uuid session;
  std::uint64_t size = kBatchOverheadBytes;
  for (PendingRecord& pending : records) {
    RawEvent event{std::string(event_type(pending.record)), pending.ts_ms, encode_record_data(pending.record)};
    std::string text;
    // An event that cannot be written as JSON counts as 0 bytes here but still joins the batch.
    const std::uint64_t n = event.write_json(text) ? text.size() : 0;
    // The check for an empty batch lets a single event above the limit go out in a batch of its
    // own.
    if (!current.empty() && (pending.session_id != session || size + n > max_batch_bytes_)) {
      cut_batch(context, current, session, batches);
      size = kBatchOverheadBytes;
    }
    // Relies on cut_batch leaving current empty, or the new session would not be picked up.
    if (current.empty()) session = pending.session_id;
    current.push_back(std::move(event));
    size += n;
  }
  // The last group has no following record to trigger its cut.
  cut_batch(context, current, session, batches);
  return batches;
}

// Runs one flush and returns the time before which no upload should be retried, or nothing if no
// retry is pending. Records are queued before the battery, halt and retry checks, so those hold
// back the posting but not the storing.
std::optional<std::int64_t> TelemetryPipe::upload_telemetry_batch(std::uint8_t reasons,
                                                                  std::optional<platform::time::Instant> deadline) {
  const std::int64_t now_ms = this->now_ms();
  // Comes before the append below, so that new batches join the queue of storage attached in this
  // run.
  ingest();
  std::deque<PendingRecord> records = intake_.lock_exclusive()->take_pending();
  if (service_disabled_.load()) {
    events_dropped_.fetch_add(records.size());
  } else if (!records.empty()) {
    // Cutting and encoding happen before the store is locked.
    std::vector<QueuedBatch> batches = cut_batches(std::move(records), now_ms);
    auto guard = store_.lock_exclusive();
    TelemetryStore& store = **guard;
    for (QueuedBatch& batch : batches) store.append(std::move(batch));
    store.persist_index();
    copy_store_statistics(store);
  }

  const std::uint32_t power = power_state();
  if (defer_on_battery(power, reasons)) {
    log::debug(kPipeLogTarget, "telemetry flush deferred on battery",
               {log::field("battery_level", std::uint64_t{power & 0xFFU})});
    return upload_.lock_exclusive()->retry_at_ms;
  }

  RunCounts counts;
  std::optional<std::int64_t> retry_at;
  {
    // The store is locked before the upload state, and both stay locked while batches are posted.
    // The optional allows the store's lock to be released early.
    std::optional<decltype(store_.lock_exclusive())> store(store_.lock_exclusive());
    TelemetryStore& queue = ***store;
    auto upload = upload_.lock_exclusive();
    UploadState& state = *upload;
    // A retry time equal to now no longer holds the upload back.
    if (!state.uploads_halted && !(state.retry_at_ms && *state.retry_at_ms > now_ms)) {
      post_queued_batches(queue, state, now_ms, deadline, counts);
    }
    queue.persist_index();
    copy_store_statistics(queue);
    // Frees the store before the counters and the log are written; queue must not be used after
    // this.
    store.reset();
    events_sent_.fetch_add(counts.sent);
    events_accepted_.fetch_add(counts.accepted);
    events_dropped_.fetch_add(counts.dropped);
    if (counts.accepted_batches > 0) last_success_ms_.store(now_ms);
    // The exchange makes the warning appear once per switch to disabled, not on each flush.
    if (counts.service_disabled && !service_disabled_.exchange(true)) {
      log::warn(kPipeLogTarget,
                "hosted telemetry is switched off for this application in the developer portal; the queue was "
                "dropped and nothing more is collected until enable_telemetry",
                {log::field("dropped_events", counts.dropped)});
    }
    *stats_last_error_.lock_exclusive() = state.last_error;
    retry_at = state.retry_at_ms;
  }
  return retry_at;
}

void TelemetryPipe::post_queued_batches(TelemetryStore& store, UploadState& state, std::int64_t now_ms,
                                        std::optional<platform::time::Instant> deadline, RunCounts& counts) {
  // Without a deadline a stop cuts the upload short; the final flush then
  // tries the batch again within its own deadline.
  const UploadAbort abort = deadline ? UploadAbort{[this, end = *deadline] { return clock_->now_monotonic() >= end; }}
                                     : UploadAbort{[this] { return stop_requested(); }};
  // The deadline is checked before each batch, and again through abort while a request is running.
  while (counts.accepted_batches < kMaxAcceptedPerRun && !(deadline && clock_->now_monotonic() >= *deadline) &&
         !store.queue().empty()) {
    // This refers into the queue, so it must not be used after pop_front().
    const QueuedBatch& front = store.queue().front();
    // The first two tests keep the unsigned subtraction from wrapping: with a clock at or below
    // zero, or behind the cut time, the batch is not treated as expired.
    if (now_ms > 0 && static_cast<std::uint64_t>(now_ms) >= front.cut_at_ms &&
        static_cast<std::uint64_t>(now_ms) - front.cut_at_ms >= kMaxBatchAgeMs) {
      counts.dropped += store.pop_front()->record_count;
      continue;
    }
    // The idempotency key is the batch's own id, so another attempt at the same batch carries the
    // same key.
    const UploadRequest request{.url = upload_url_,
                                .headers = {{"Authorization", state.authorization},
                                            {"X-Mesh-Analytics-App-Id", state.app_id},
                                            {"Content-Type", "application/json"},
                                            {"Idempotency-Key", front.batch_id.to_string()},
                                            {"User-Agent", state.user_agent}},
                                .body = front.body};
    const UploadResult answer = state.uploader->upload(request, abort);
    // The batch stays at the front, and neither the retry count nor the last error changes. An
    // answer that did arrive is processed even if abort has since become true.
    if (!answer && abort()) return;  // cut short: neither an answer nor a retry
    const ClassifiedUpload result = classify_upload(answer, now_ms);
    log::debug(kPipeLogTarget, "telemetry batch sent",
               {log::field("batch_id", front.batch_id.to_string()), log::field("events", front.record_count),
                log::field("outcome", result.outcome.display())});
    if (result.error) state.last_error = result.error;
    const UploadOutcome& outcome = result.outcome;
    switch (outcome.kind) {
      case UploadOutcome::Kind::Ok: {
        const std::uint32_t count = store.pop_front()->record_count;
        counts.sent += count;
        // When the answer gives no accepted count, the whole batch counts as accepted.
        counts.accepted += outcome.accepted.value_or(count);
        ++counts.accepted_batches;
        state.last_error.reset();
        state.consecutive_retries = 0;
        state.retry_at_ms.reset();
        continue;
      }
      case UploadOutcome::Kind::Drop:
        // The batch is given up but the run goes on. The backoff is cleared as after a success,
        // while last_error stays.
        counts.dropped += store.pop_front()->record_count;
        state.consecutive_retries = 0;
        state.retry_at_ms.reset();
        continue;
      case UploadOutcome::Kind::Retry: {
        const auto jitter = static_cast<std::uint32_t>(state.jitter->next_u64());
        // Uses the count before it is raised, so the first retry in a row is computed with 0.
        const std::int64_t delay = retry_delay_ms(outcome.after_ms, state.consecutive_retries, jitter);
        if (state.consecutive_retries < std::numeric_limits<std::uint32_t>::max()) ++state.consecutive_retries;
        // Counted from the start of the run, not from the answer. The batch keeps its place, so
        // the oldest is still tried first.
        state.retry_at_ms = now_ms + delay;
        return;
      }
      case UploadOutcome::Kind::AuthHalt:
        // Nothing is removed: the queue stays stored while later flushes skip posting as long as
        // this flag is set.
        state.uploads_halted = true;
        return;
      case UploadOutcome::Kind::Disabled:
        while (auto purged = store.pop_front()) counts.dropped += purged->record_count;
        state.consecutive_retries = 0;
        state.retry_at_ms.reset();
        state.uploads_halted = true;
        // Tells the caller to set service_disabled_, after which flushes drop new records instead
        // of queueing them.
        counts.service_disabled = true;
        return;
    }
  }
}

void TelemetryPipe::release_store() {
  auto store = store_.lock_exclusive();
  (*store)->detach();
  // Written while the store is still locked, so a flush copying its statistics cannot overwrite it
  // with an older value.
  storage_attached_.store(false);
}

}  // namespace velkor::telemetry
