// A telemetry sink for engine tests: keeps a copy of every record it is
// handed (the borrowed snapshot and routing decision copied out) and
// answers every event filter with true.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "engine/velkor.h"
#include "protocol/telemetry_dispatch.h"
#include "telemetry/metrics_snapshot.h"
#include "transport/dors_decision_record.h"

namespace velkor::engine::testing {

class CapturingSink final : public protocol::TelemetrySink {
 public:
  void record(protocol::TelemetryRecord record) override {
    if (auto* mls = std::get_if<protocol::MlsRecord>(&record.value)) mls_records.push_back(*mls);
    if (auto* snapshot = std::get_if<const telemetry::MetricsSnapshot*>(&record.value)) {
      snapshots.push_back(**snapshot);
    }
    if (auto* change = std::get_if<protocol::TransportStateChange>(&record.value)) link_changes.push_back(*change);
    if (auto* device = std::get_if<protocol::DeviceCapabilityChange>(&record.value)) devices.push_back(*device);
    if (auto* decision = std::get_if<const transport::DorsDecisionRecord*>(&record.value)) {
      decisions.push_back(**decision);
    }
  }
  bool filter(const protocol::ProtocolEvent&) override { return true; }

  std::vector<protocol::MlsRecord> of_kind(protocol::MlsRecordKind kind) const {
    std::vector<protocol::MlsRecord> out;
    for (const auto& r : mls_records) {
      if (r.kind == kind) out.push_back(r);
    }
    return out;
  }

  std::vector<protocol::MlsRecord> mls_records;
  std::vector<telemetry::MetricsSnapshot> snapshots;
  std::vector<protocol::TransportStateChange> link_changes;
  std::vector<protocol::DeviceCapabilityChange> devices;
  std::vector<transport::DorsDecisionRecord> decisions;
};

// Installs a capturing sink on the engine; the shared enable flag is set.
inline std::shared_ptr<CapturingSink> capture_telemetry(Velkor& engine, protocol::TelemetrySettings settings = {}) {
  auto sink = std::make_shared<CapturingSink>();
  auto installed =
      engine.install_telemetry_dispatch(settings, sink, std::make_shared<std::atomic<bool>>(true), nullptr);
  if (!installed) return nullptr;
  return sink;
}

}  // namespace velkor::engine::testing
