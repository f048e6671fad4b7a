// A stand-in for the Nostr relay link: it keeps the signing secret it was
// given, the receive watermark under the 900 s rule on a test clock, and
// the peers' Nostr keys. Not thread-safe.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/time/clock.h"
#include "transport/nostr_transport.h"

namespace velkor::engine::testing {

// A link of the Nostr kind that is always available and carries nothing.
template <typename Link>
class IdleNostrKindLink : public Link {
 public:
  protocol::TransportType transport_type() const override { return protocol::TransportType::Nostr; }
  transport::TransportStatus status() const override { return transport::TransportStatus::Available; }
  transport::TransportMetrics metrics() const override { return {}; }
  transport::TransportResult<void> send(const core::Message&) override { return {}; }
  transport::TransportResult<std::optional<core::Message>> receive() override { return std::nullopt; }
  transport::TransportResult<void> stop() override { return {}; }
  void set_status(transport::TransportStatus) override {}
};

class FakeNostrLink final : public IdleNostrKindLink<transport::NostrTransport> {
 public:
  explicit FakeNostrLink(std::shared_ptr<const platform::time::Clock> clock) : clock_(std::move(clock)) {}

  transport::TransportResult<void> install_signing_secret(ByteView secret) override {
    if (refuse_install) return std::unexpected(transport::TransportError::not_available("no keys"));
    installed = Bytes(secret.begin(), secret.end());
    ++installs;
    return {};
  }
  bool advance_receive_watermark(std::int64_t created_at) override {
    if (created_at <= 0 || created_at > clock_->now_unix_millis() / 1000 + 900) return false;
    if (watermark && created_at <= *watermark) return false;
    watermark = created_at;
    return true;
  }
  std::optional<std::int64_t> receive_watermark() const override { return watermark; }
  void set_peer_key(std::string_view peer_id, std::string key) override { peer_keys[std::string(peer_id)] = key; }
  void forget_peer_key(std::string_view peer_id) override { peer_keys.erase(std::string(peer_id)); }

  std::optional<Bytes> installed;
  int installs = 0;
  bool refuse_install = false;
  std::optional<std::int64_t> watermark;
  std::map<std::string, std::string> peer_keys;

 private:
  std::shared_ptr<const platform::time::Clock> clock_;
};

}  // namespace velkor::engine::testing
