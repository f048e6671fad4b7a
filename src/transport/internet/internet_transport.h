// InternetTransport: the Internet relay link (kind 0). Messages wait in a
// queue until the host pulls them as JSON; each pulled frame stays pending
// until the host confirms it or reports its failure, and counts as failed
// when left unconfirmed for 15 seconds or when the link goes down. The host
// polls: there is no outbound-available notifier. Thread-safe: each field
// has its own lock.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "core/sync.h"
#include "platform/time/clock.h"
#include "transport/ingress.h"
#include "transport/pending_confirmations.h"
#include "transport/transport.h"

namespace velkor::transport::internet {

inline constexpr std::uint64_t INTERNET_CONFIRMATION_TIMEOUT_NANOS = 15'000'000'000;

class InternetTransport final : public Transport {
 public:
  InternetTransport(std::string local_user_id, std::shared_ptr<const platform::time::Clock> clock);

  protocol::TransportType transport_type() const override { return protocol::TransportType::Internet; }
  TransportStatus status() const override;
  TransportMetrics metrics() const override;
  TransportResult<void> send(const core::Message& message) override;
  TransportResult<std::optional<core::Message>> receive() override;
  // Fails every pending frame, then Disconnected; the queues are kept.
  TransportResult<void> stop() override;
  void set_status(TransportStatus status) override;
  TransportResult<void> on_data_received(ByteView bytes) override;
  TransportResult<void> on_data_received_from(ByteView bytes, std::string_view peer_id) override;
  // The next message as JSON under its id text, after expiring frames left
  // unconfirmed for 15 s or more.
  TransportResult<std::optional<OutboundFrame>> get_next_message() override;
  void confirm_sent(std::string_view message_id) override;
  void report_send_failure(std::string_view message_id) override;

  // Every pending frame counts as failed.
  void fail_all_pending();

  const std::string& local_user_id() const { return local_user_id_; }

 private:
  std::size_t outbound_length() const;

  std::string local_user_id_;
  std::shared_ptr<const platform::time::Clock> clock_;
  mutable core::PoisonableMutex<TransportStatus> status_{TransportStatus::Unavailable};
  InboundQueue inbound_;
  mutable core::PoisonableMutex<std::deque<core::Message>> outbound_;
  core::PoisonableMutex<PendingConfirmations> pending_confirmations_;
  mutable core::PoisonableMutex<TransportMetrics> metrics_;
};

}  // namespace velkor::transport::internet
