// A scripted link and a transport manager on a manual clock that records
// the events and telemetry records it raises.
#pragma once

#include <deque>
#include <memory>
#include <vector>

#include "platform/time/clock.h"
#include "protocol/protocol_event.h"
#include "transport/transport_manager.h"
#include "transport/transport_test_support.h"

namespace velkor::transport::testing {

// Stands in for a real link: tests fill the public queues and fields to decide what it answers,
// then read back what the manager asked of it. Nothing here checks the status before a send, so a
// test sees whatever the manager lets through.
class ScriptedLink final : public Transport {
 public:
  explicit ScriptedLink(protocol::TransportType kind) : kind_(kind) {}

  protocol::TransportType transport_type() const override { return kind_; }
  TransportStatus status() const override { return status_; }
  TransportMetrics metrics() const override { return metrics_; }
  TransportResult<void> send(const core::Message& message) override {
    // The message is recorded before the scripted result is taken, so `sent` holds failed attempts
    // too.
    sent.push_back(message);
    return next(send_results);
  }
  TransportResult<void> send_to_peer(std::string_view peer, const core::Message& message) override {
    // Unlike the result queues, this refusal is not used up: it applies until the test clears it.
    // Refused messages are not added to sent_to_peer.
    if (peer_refusal) return std::unexpected(*peer_refusal);
    sent_to_peer.emplace_back(std::string(peer), message);
    return {};
  }
  std::vector<ConnectedPeer> connected_peers() const override {
    // Peers set by a test vanish from view while the link is not Available and return with it,
    // without the list being touched.
    return status_ == TransportStatus::Available ? peers : std::vector<ConnectedPeer>{};
  }
  TransportResult<std::optional<core::Message>> receive() override {
    // An empty script is a success without a message, whereas a scripted error is handed out once
    // and then gone.
    if (inbound.empty()) return std::nullopt;
    auto front = std::move(inbound.front());
    inbound.pop_front();
    return front;
  }
  TransportResult<void> start() override {
    // Counted before the result is known, so a failed start still shows as an attempt.
    ++starts;
    return next(start_results);
  }
  TransportResult<void> stop() override {
    ++stops;
    return next(stop_results);
  }
  void set_status(TransportStatus status) override { status_ = status; }

  // Results handed out in order; success once they run out.
  std::deque<TransportResult<void>> send_results;
  std::deque<TransportResult<void>> start_results;
  std::deque<TransportResult<void>> stop_results;
  std::deque<TransportResult<std::optional<core::Message>>> inbound;
  std::optional<TransportError> peer_refusal;
  std::vector<ConnectedPeer> peers;
  // Public so that tests can set the figures the link itself reports, as opposed to those the
  // manager gathers.
  TransportMetrics metrics_;
  std::vector<core::Message> sent;
  std::vector<std::pair<std::string, core::Message>> sent_to_peer;
  int starts = 0;
  int stops = 0;

 private:
  static TransportResult<void> next(std::deque<TransportResult<void>>& results) {
    if (results.empty()) return {};
    auto result = std::move(results.front());
    results.pop_front();
    return result;
  }

  protocol::TransportType kind_;
  TransportStatus status_ = TransportStatus::Available;
};

// The event and telemetry callbacks capture `this`, so a fixture has to stay where it was built;
// copying or moving it would leave them writing to the old object.
struct ManagerFixture {
  std::shared_ptr<platform::time::ManualClock> clock = std::make_shared<platform::time::ManualClock>();
  TransportManager manager{router::DorsConfig{}, clock};
  std::vector<protocol::ProtocolEvent> events;
  std::vector<DorsDecisionRecord> records;

  ManagerFixture() {
    manager.set_event_emitter([this](protocol::ProtocolEvent e) { events.push_back(std::move(e)); });
  }

  // The link is shared with the manager, so a test can go on scripting it after registration.
  // Adding a kind a second time replaces the earlier link in the manager.
  std::shared_ptr<ScriptedLink> add(protocol::TransportType kind) {
    auto link = std::make_shared<ScriptedLink>(kind);
    manager.register_transport(kind, link);
    return link;
  }

  void record_decisions(bool details) {
    manager.set_telemetry_hook([this](const DorsDecisionRecord& r) { records.push_back(r); }, details);
  }

  std::vector<std::string> event_names() const {
    std::vector<std::string> names;
    for (const auto& e : events) names.emplace_back(e.name());
    return names;
  }
};

// BLE at RSSI -60 (91.75) and Wi-Fi Direct with no bandwidth (62.75): BLE
// is the primary and Wi-Fi Direct the fallback.
inline TransportMetrics ble_metrics() {
  TransportMetrics m;
  m.rssi_dbm = -60;
  return m;
}

inline TransportMetrics slow_wifi_metrics() {
  TransportMetrics m;
  m.bandwidth_bps = 0;
  return m;
}

}  // namespace velkor::transport::testing
