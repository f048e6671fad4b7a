// TelemetryPipe: the shared object behind one enabled telemetry session.
// Its sink side selects and converts what the engine reports and hands it
// to the record intake under the intake lock, waking the worker when a
// batch should be cut; the batch store keeps the cut batches. Thread-safe:
// each lock is taken alone (intake, store, worker), every one taken over
// silently when poisoned; `enabled` and `power_state` are atomics.
#pragma once

#include <atomic>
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
                std::shared_ptr<const platform::time::Clock> clock, platform::crypto::RandomSource* random = nullptr);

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

  const PipeIdentity& identity() const { return identity_; }
  std::int64_t now_ms() const { return clock_->now_unix_millis(); }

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

  PipeIdentity identity_;
  std::shared_ptr<const platform::time::Clock> clock_;
  std::shared_ptr<std::atomic<bool>> enabled_ = std::make_shared<std::atomic<bool>>(true);
  std::atomic<std::uint32_t> power_state_{0};
  core::PoisonableMutex<RecordIntake> intake_;
  core::PoisonableMutex<std::unique_ptr<TelemetryStore>> store_;

  mutable std::mutex worker_mutex_;
  std::condition_variable worker_wake_;
  std::uint8_t wake_flags_ = 0;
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
