// TelemetryPipe: the shared object behind one enabled telemetry session.
// Its sink side selects and converts what the engine reports and hands it
// to the record intake under the intake lock, waking the worker when a
// batch should be cut; the worker cuts batches into the sealed store and
// uploads them. Thread-safe: each lock is taken alone, except the store
// lock before the upload lock (flush) and the attachment lock before the
// store lock (ingest); every one is taken over silently when poisoned.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/sync.h"
#include "platform/crypto/random.h"
#include "platform/time/clock.h"
#include "protocol/telemetry_dispatch.h"
#include "telemetry/record_intake.h"
#include "telemetry/upload.h"
#include "telemetry/telemetry_store.h"
#include "telemetry/wire_batch.h"

namespace velkor::telemetry {

// Why the worker is woken; several may be set at once.
enum WakeReason : std::uint8_t {
  kWakeDeadline = 0x01,
  kWakeThreshold = 0x02,
  kWakeFlushRequested = 0x04,
  kWakeLinkUp = 0x08,
  kWakeAppBackground = 0x10,
  kWakeStop = 0x20,
  kWakeStorageHandover = 0x40,
};

// The pipe's counters as the host reads them.
struct TelemetryStats {
  std::uint64_t buffered_records = 0;
  std::uint64_t events_sent = 0;
  std::uint64_t events_accepted = 0;
  std::uint64_t events_dropped = 0;
  std::string session_id;
  std::optional<std::string> last_error;
  std::optional<std::int64_t> last_success_ms;
};

// Where batches go, and who may post them.
struct UploadSetup {
  std::unique_ptr<TelemetryUploader> uploader;
  std::string url;
  std::string authorization;  // "Bearer " + api key
  std::string user_agent;
  platform::crypto::RandomSource* jitter = nullptr;  // the system source when null
};

// The app identity every batch carries.
struct PipeIdentity {
  std::string app_version = "0.0.0";
  TelemetryOs os = TelemetryOs::Other;
  std::uint16_t os_major = 0;
};

class TelemetryPipe {
 public:
  // `random` draws session, batch and owner ids (the system source when
  // null; it must outlive the pipe).
  TelemetryPipe(const protocol::TelemetrySettings& settings, PipeIdentity identity,
                std::shared_ptr<const platform::time::Clock> clock, platform::crypto::RandomSource* random = nullptr,
                UploadSetup upload = {});

  // "velkor-sdk/0.28.0 (android/14)"
  static std::string user_agent_for(const PipeIdentity& identity);

  // The sink slots: the filter keeps ten event kinds and always answers
  // true; the record converts every other producer's record.
  bool sink_filter(const protocol::ProtocolEvent& event);
  void sink_record(protocol::TelemetryRecord record);

  const std::shared_ptr<std::atomic<bool>>& enabled_flag() const { return enabled_; }
  bool is_enabled() const { return enabled_->load(std::memory_order_acquire); }
  // Bits 0 to 7 battery level, bit 8 charging, bit 15 level unknown, bit 16
  // a state was reported; 0 until the first report.
  std::uint32_t power_state() const { return power_state_.load(std::memory_order_relaxed); }

  // Sets the reasons under the worker lock and wakes every waiter.
  void wake(std::uint8_t reasons);
  std::uint8_t wake_flags() const;

  // The worker's side (see TelemetryPipeHandle for the thread). The first
  // deadline counts from `started`, taken before the thread was made.
  void run_worker(platform::time::Instant started);
  bool worker_finished() const { return worker_finished_.load(); }
  void request_stop();
  bool stop_requested() const;
  // One flush run: the answer is the time before which no upload is tried.
  std::optional<std::int64_t> upload_telemetry_batch(std::uint8_t reasons,
                                                     std::optional<platform::time::Instant> deadline);
  // Hands a waiting storage attachment to the store.
  void ingest();
  void release_store();

  // The host's calls.
  void request_flush();
  // Asks for a flush and waits until one that began afterwards has ended.
  bool flush_and_wait(std::chrono::milliseconds timeout);
  void set_enabled(bool enabled);
  // 0 foreground, 1 background, 2 neither.
  void notify_app_state(std::uint8_t state);
  void close_session_bucket();
  void start_next_session();
  TelemetryStats stats();

  // The engine's hand-overs: the queue's storage and the install id.
  void hand_storage(StorageAttachment attachment);
  void set_device_id(std::optional<std::string> device_id);
  std::optional<std::string> device_id();

  const PipeIdentity& identity() const { return identity_; }
  std::int64_t now_ms() const { return clock_->now_unix_millis(); }
  platform::time::Instant now_monotonic() const { return clock_->now_monotonic(); }

  // Runs `f` on the intake or the store under its lock.
  template <typename F>
  decltype(auto) with_intake(F&& f) {
    auto guard = intake_.lock_exclusive();
    return std::forward<F>(f)(*guard);
  }
  template <typename F>
  decltype(auto) with_store(F&& f) {
    auto guard = store_.lock_exclusive();
    return std::forward<F>(f)(**guard);
  }

 private:
  std::optional<PipeInput> input_from_record(protocol::TelemetryRecord& record, RecordIntake& intake,
                                             std::int64_t now_ms);
  std::vector<QueuedBatch> cut_batches(std::deque<PendingRecord> records, std::int64_t now_ms);
  void copy_store_statistics(const TelemetryStore& store);

  // What one flush run did, added to the statistics at its end.
  struct RunCounts {
    std::uint64_t sent = 0;
    std::uint64_t accepted = 0;
    std::uint64_t dropped = 0;
    std::uint32_t accepted_batches = 0;
    bool service_disabled = false;
  };

  struct UploadState {
    std::optional<std::int64_t> retry_at_ms;
    std::string authorization;
    std::string app_id;
    std::string user_agent;
    std::optional<std::string> last_error;
    std::unique_ptr<TelemetryUploader> uploader;
    platform::crypto::RandomSource* jitter = nullptr;
    std::uint32_t consecutive_retries = 0;
    bool uploads_halted = false;
  };

  // Posts the queue oldest first until an answer stops the run, 8 batches
  // were accepted, the deadline passed or the queue is empty.
  void post_queued_batches(TelemetryStore& store, UploadState& state, std::int64_t now_ms,
                           std::optional<platform::time::Instant> deadline, RunCounts& counts);

  PipeIdentity identity_;
  std::shared_ptr<const platform::time::Clock> clock_;
  platform::crypto::RandomSource* random_;
  std::uint64_t flush_interval_ms_;
  std::uint64_t max_batch_bytes_;
  bool debug_wire_;
  bool include_device_id_;
  std::string upload_url_;
  std::shared_ptr<std::atomic<bool>> enabled_ = std::make_shared<std::atomic<bool>>(true);
  std::atomic<std::uint32_t> power_state_{0};
  core::PoisonableMutex<RecordIntake> intake_;
  core::PoisonableMutex<std::unique_ptr<TelemetryStore>> store_;
  core::PoisonableMutex<UploadState> upload_;
  core::PoisonableMutex<std::optional<StorageAttachment>> pending_attachment_;
  core::PoisonableMutex<std::optional<std::string>> device_id_;

  std::atomic<std::uint64_t> events_sent_{0};
  std::atomic<std::uint64_t> events_accepted_{0};
  std::atomic<std::uint64_t> events_dropped_{0};
  std::atomic<std::uint64_t> evicted_records_{0};
  std::atomic<bool> storage_attached_{false};
  std::atomic<std::int64_t> last_success_ms_{-1};
  core::PoisonableMutex<std::optional<std::string>> stats_last_error_;
  std::atomic<bool> service_disabled_{false};
  std::atomic<bool> store_held_by_live_pipe_{false};
  std::atomic<bool> worker_finished_{false};

  mutable std::mutex worker_mutex_;
  std::condition_variable worker_wake_;
  std::uint8_t wake_flags_ = 0;
  bool stop_ = false;
  std::uint64_t flush_requests_ = 0;
  std::uint64_t flush_completions_ = 0;
};

// The TelemetrySink that feeds a pipe.
std::shared_ptr<protocol::TelemetrySink> make_pipe_sink(std::shared_ptr<TelemetryPipe> pipe);

// The intake input of one kept event kind (Ignore for the others).
PipeInput pipe_input_from_event(const protocol::ProtocolEvent& event, std::int64_t now_ms);

// Whether the pipe keeps this event kind.
bool is_kept_event(const protocol::ProtocolEvent& event);

// The wire transport kind of a link type: ble 0, wifi direct 1, internet 2,
// reticulum 3, nostr 4.
std::uint8_t wire_transport(protocol::TransportType type);

}  // namespace velkor::telemetry
