// A link for engine tests: records what the engine asks of it and can be
// told to fail its start or stop.
#pragma once

#include <optional>
#include <vector>

#include "transport/transport.h"

namespace velkor::engine::testing {

class FakeLink final : public transport::Transport {
 public:
  explicit FakeLink(transport::TransportType type) : type_(type) {}

  transport::TransportType transport_type() const override { return type_; }
  transport::TransportStatus status() const override { return status_; }
  transport::TransportMetrics metrics() const override { return metrics_; }
  transport::TransportResult<void> send(const core::Message& message) override {
    sent.push_back(message);
    return {};
  }
  transport::TransportResult<std::optional<core::Message>> receive() override { return std::nullopt; }
  transport::TransportResult<void> start() override {
    ++starts;
    if (fail_start) return std::unexpected(transport::TransportError::configuration("radio missing"));
    return {};
  }
  transport::TransportResult<void> stop() override {
    ++stops;
    if (fail_stop) return std::unexpected(transport::TransportError::other("radio stuck"));
    return {};
  }
  void set_status(transport::TransportStatus status) override { status_ = status; }
  void set_on_messages_available(transport::MessagesAvailableNotifier notifier) override {
    notifier_ = std::move(notifier);
  }

  // Queues nothing; just tells the host that frames wait.
  void notify() const {
    if (notifier_) notifier_();
  }

  std::vector<core::Message> sent;
  int starts = 0;
  int stops = 0;
  bool fail_start = false;
  bool fail_stop = false;
  transport::TransportMetrics metrics_;

 private:
  transport::TransportType type_;
  transport::TransportStatus status_ = transport::TransportStatus::Available;
  transport::MessagesAvailableNotifier notifier_;
};

}  // namespace velkor::engine::testing
