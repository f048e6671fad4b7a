// WifiDirectTransport: the Wi-Fi Direct link (kind 2). It queues whole
// messages per connected peer for the host to pull one at a time, decodes
// received messages into an inbound queue, and tracks the peers the host
// reports. Thread-safe: each table, queue, slot and the metrics record has
// its own lock.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/sync.h"
#include "platform/time/clock.h"
#include "transport/ingress.h"
#include "transport/transport.h"

namespace velkor::transport::wifi_direct {

// The settings the link is built with; the engine always uses the defaults
// and the link itself reads none of them.
struct WifiDirectConfig {
  std::string device_name = "VelkorDevice";
  std::uint8_t channel = 0;
  std::uint8_t group_owner_intent = 7;
};

class WifiDirectTransport final : public Transport {
 public:
  explicit WifiDirectTransport(std::shared_ptr<const platform::time::Clock> clock,
                               WifiDirectConfig config = WifiDirectConfig{});

  protocol::TransportType transport_type() const override { return protocol::TransportType::WifiDirect; }
  // The stored status, but Available with no peer reads as Connecting.
  TransportStatus status() const override;
  TransportMetrics metrics() const override;
  TransportResult<void> send(const core::Message& message) override;
  TransportResult<void> send_to_peer(std::string_view peer_id, const core::Message& message) override;
  std::vector<ConnectedPeer> connected_peers() const override;
  std::size_t connected_peer_count() const override;
  TransportResult<std::optional<core::Message>> receive() override;
  TransportResult<void> stop() override;
  void set_status(TransportStatus status) override;
  TransportResult<void> on_data_received(ByteView bytes) override;
  TransportResult<void> on_data_received_from(ByteView bytes, std::string_view peer_id) override;
  TransportResult<std::optional<OutboundFrame>> get_next_message() override;
  void set_on_messages_available(MessagesAvailableNotifier notifier) override;

  // Inserts the peer or refreshes its time.
  void add_peer(std::string peer_id);
  // Whether the peer was known.
  bool remove_peer(std::string_view peer_id);

  const WifiDirectConfig& config() const { return config_; }

 private:
  TransportStatus stored_status() const;
  TransportResult<void> queue_for(std::string peer_id, const core::Message& message);
  void reset_link();

  std::shared_ptr<const platform::time::Clock> clock_;
  WifiDirectConfig config_;
  mutable core::PoisonableMutex<TransportStatus> status_{TransportStatus::Unavailable};
  mutable core::PoisonableMutex<std::map<std::string, platform::time::Instant, std::less<>>> peers_;
  InboundQueue inbound_;
  core::PoisonableMutex<std::deque<std::pair<std::string, core::Message>>> outbound_messages_;
  mutable core::PoisonableMutex<TransportMetrics> metrics_;
  core::PoisonableMutex<MessagesAvailableNotifier> on_messages_available_;
};

}  // namespace velkor::transport::wifi_direct
