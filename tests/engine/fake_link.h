// A link for engine tests: records what the engine asks of it and what it
// says of the messages it received, lists the peers it is told to, and can
// be told to fail its start, stop or sends.
#pragma once

#include <deque>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "transport/transport.h"

namespace velkor::engine::testing {

class FakeLink final : public transport::Transport {
 public:
  explicit FakeLink(protocol::TransportType type) : type_(type) {}

  protocol::TransportType transport_type() const override { return type_; }
  transport::TransportStatus status() const override { return status_; }
  transport::TransportMetrics metrics() const override { return metrics_; }
  transport::TransportResult<void> send(const core::Message& message) override {
    if (refuse_sends) return std::unexpected(send_refusal);
    sent.push_back(message);
    return {};
  }
  transport::TransportResult<void> send_to_peer(std::string_view peer_id, const core::Message& message) override {
    if (refused_peers.contains(peer_id)) return std::unexpected(transport::TransportError::peer_not_reachable("link refuses"));
    sent_to_peer.emplace_back(std::string(peer_id), message);
    return {};
  }
  std::vector<transport::ConnectedPeer> connected_peers() const override { return peers; }
  transport::TransportResult<std::optional<core::Message>> receive() override {
    if (inbox.empty()) return std::nullopt;
    core::Message next = std::move(inbox.front());
    inbox.pop_front();
    return next;
  }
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
  void settle_received(const platform::codec::Uuid& message_id, const core::SenderHash&, bool taken) override {
    verdicts.emplace_back(message_id, taken);
  }
  void set_on_messages_available(transport::MessagesAvailableNotifier notifier) override {
    notifier_ = std::move(notifier);
  }

  // Queues nothing; just tells the host that frames wait.
  void notify() const {
    if (notifier_) notifier_();
  }

  std::deque<core::Message> inbox;  // what receive() hands out, front first
  // The engine's verdict on each message it took from receive(), in order.
  std::vector<std::pair<platform::codec::Uuid, bool>> verdicts;
  std::vector<core::Message> sent;
  std::vector<std::pair<std::string, core::Message>> sent_to_peer;
  std::vector<transport::ConnectedPeer> peers;
  bool refuse_sends = false;       // send() to a recipient, with send_refusal
  transport::TransportError send_refusal = transport::TransportError::peer_not_reachable("link refuses");
  std::set<std::string, std::less<>> refused_peers;  // neighbours send_to_peer() refuses
  int starts = 0;
  int stops = 0;
  bool fail_start = false;
  bool fail_stop = false;
  transport::TransportMetrics metrics_;

 private:
  protocol::TransportType type_;
  transport::TransportStatus status_ = transport::TransportStatus::Available;
  transport::MessagesAvailableNotifier notifier_;
};

}  // namespace velkor::engine::testing
