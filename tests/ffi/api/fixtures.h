// Shared pieces of the host-API tests: a valid host configuration and host
// callbacks that record or fail.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "ffi/api/host_callbacks.h"
#include "ffi/api/velkor_config.h"

namespace velkor::ffi::testing {

inline VelkorConfig valid_config() {
  VelkorConfig config;
  config.app_id = "chat";
  config.user_id = "alice";
  config.ble_enabled = true;
  config.initial_ttl = 8;
  config.max_pending_per_peer = 10;
  config.max_pending_global = 100;
  config.pending_ttl_ms = 60'000;
  config.max_group_members = 50;
  return config;
}

class RecordingEventCallback final : public EventCallback {
 public:
  void on_event(std::string event_json) override {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event_json));
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

// A host whose event handler reports a failure on every call.
class FailingEventCallback final : public EventCallback {
 public:
  void on_event(std::string) override { throw CallbackFailure("Callback interface failure: host handler broke"); }
};

inline constexpr const char* kZeroMetricsJson =
    R"({"type":"network_metrics","neighbor_count":0,"relay_count":0,"delivery_ratio":0.0,"avg_latency_ms":0})";

}  // namespace velkor::ffi::testing
