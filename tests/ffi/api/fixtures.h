// Shared pieces of the host-API tests: a valid host configuration and host
// callbacks that record or fail.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/message.h"
#include "core/message_json.h"
#include "ffi/api/host_callbacks.h"
#include "ffi/api/velkor_config.h"
#include "platform/log/log.h"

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

// The "type" member of an event's JSON text.
inline std::string event_type_of(std::string_view json) {
  constexpr std::string_view kTypeKey = R"("type":")";
  const std::size_t start = json.find(kTypeKey);
  if (start == std::string_view::npos) return {};
  const std::size_t begin = start + kTypeKey.size();
  return std::string(json.substr(begin, json.find('"', begin) - begin));
}

class RecordingEventCallback final : public EventCallback {
 public:
  void on_event(const std::string& event_json) override {
    std::lock_guard lock(mutex_);
    events_.push_back(event_json);
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // The events whose "type" is `type`, in order.
  std::vector<std::string> of_type(std::string_view type) const {
    std::vector<std::string> matching;
    for (const std::string& json : events()) {
      if (event_type_of(json) == type) matching.push_back(json);
    }
    return matching;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

// A host whose event handler reports a failure on every call.
class FailingEventCallback final : public EventCallback {
 public:
  void on_event(const std::string&) override { throw CallbackFailure("Callback interface failure: host handler broke"); }
};

// A peer's plain message to "alice" in the links' JSON form.
inline Bytes frame_from(std::string_view sender, std::string_view content) {
  core::Message message = core::Message::build(core::Message::builder(std::string(sender), "alice", "chat"));
  message.content = std::string(content);
  return *core::message_to_json(message);
}

// How many captured log records carry exactly this message.
inline std::size_t logged(const platform::log::CaptureSink& sink, std::string_view message) {
  const auto records = sink.records();
  return static_cast<std::size_t>(
      std::count_if(records.begin(), records.end(), [&](const auto& record) { return record.message == message; }));
}

inline constexpr const char* kZeroMetricsJson =
    R"({"type":"network_metrics","neighbor_count":0,"relay_count":0,"delivery_ratio":0.0,"avg_latency_ms":0})";

}  // namespace velkor::ffi::testing
