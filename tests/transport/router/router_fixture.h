// A router on a manual clock and link metrics shaped to given totals.
#pragma once

#include <memory>

#include "core/message.h"
#include "platform/time/clock.h"
#include "transport/router/dors_router.h"

namespace velkor::transport::router::testing {

using transport::TransportMetrics;

inline core::Message plain_message() {
  core::Message m;
  m.sender = "alice";
  m.recipient = "bob";
  m.app_id = "app";
  return m;
}

inline TransportMetrics ble_rssi(std::int16_t rssi) {
  TransportMetrics m;
  m.rssi_dbm = rssi;
  return m;
}

// Wi-Fi Direct totals 62.75 + 0.35 x bandwidth term (62.75 .. 97.75); with
// no deliveries 50 + 0.35 x bandwidth term (50 .. 85).
inline TransportMetrics wifi_total(float total, bool delivering = true) {
  TransportMetrics m;
  if (!delivering) m.success_rate = 0.0F;
  const float bandwidth = (total - (delivering ? 62.75F : 50.0F)) / 0.35F;
  m.bandwidth_bps = static_cast<std::uint64_t>(bandwidth / 100.0F * 2'000'000.0F + 0.5F);
  return m;
}

// BLE at RSSI -60 with full congestion, no deliveries and a 10 % failure
// rate totals 45 + 0.3 x energy; the energy cost sets it: 60 .. 72.
inline TransportMetrics ble_total(float total) {
  TransportMetrics m;
  m.rssi_dbm = -60;
  m.congestion = 1.0F;
  m.success_rate = 0.0F;
  m.failure_rate = 0.1F;
  const float energy = (total - 45.0F) / 0.3F;
  m.energy_cost = (90.0F - energy) / 100.0F;
  return m;
}

struct RouterFixture {
  std::shared_ptr<platform::time::ManualClock> clock = std::make_shared<platform::time::ManualClock>();
  DorsRouter router{DorsConfig{}, clock};
  core::Message message = plain_message();

  std::optional<TransportType> select(const MetricsTable& table) { return router.select_transport(message, table); }
  float total(TransportType kind, const TransportMetrics& metrics) const {
    return router.score_transport(kind, message, metrics).total;
  }
};

}  // namespace velkor::transport::router::testing
