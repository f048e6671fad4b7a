// ReticulumTransport: the Reticulum gateway link (kind 3). Every queued
// message wakes the host's notifier; pulled frames (JSON or the binary wire
// form, as the message asks) stay pending until confirmed or failed, and
// count as failed after more than 120 seconds or when the link goes down.
// Stopping also empties both queues. Thread-safe: each field has its own
// lock, never two held at once.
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

namespace velkor::transport::reticulum {

inline constexpr std::uint64_t RETICULUM_CONFIRMATION_TIMEOUT_NANOS = 120'000'000'000;

class ReticulumTransport final : public Transport {
 public:
  ReticulumTransport(std::string local_user_id, std::shared_ptr<const platform::time::Clock> clock);

  protocol::TransportType transport_type() const override { return protocol::TransportType::Reticulum; }
  TransportStatus status() const override;
  TransportMetrics metrics() const override;
  TransportResult<void> send(const core::Message& message) override;
  TransportResult<std::optional<core::Message>> receive() override;
  TransportResult<void> stop() override;
  void set_status(TransportStatus status) override;
  TransportResult<void> on_data_received(ByteView bytes) override;
  TransportResult<void> on_data_received_from(ByteView bytes, std::string_view peer_id) override;
  TransportResult<std::optional<OutboundFrame>> get_next_message() override;
  void set_on_messages_available(MessagesAvailableNotifier notifier) override;
  void confirm_sent(std::string_view message_id) override;
  void report_send_failure(std::string_view message_id) override;

  // Every pending frame counts as failed.
  void fail_all_pending();

  const std::string& local_user_id() const { return local_user_id_; }

 private:
  std::string local_user_id_;
  std::shared_ptr<const platform::time::Clock> clock_;
  mutable core::PoisonableMutex<TransportStatus> status_{TransportStatus::Unavailable};
  InboundQueue inbound_;
  core::PoisonableMutex<std::deque<core::Message>> outbound_;
  core::PoisonableMutex<PendingConfirmations> pending_confirmations_;
  mutable core::PoisonableMutex<TransportMetrics> metrics_;
  core::PoisonableMutex<MessagesAvailableNotifier> on_messages_available_;
};

}  // namespace velkor::transport::reticulum
