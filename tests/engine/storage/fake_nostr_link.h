// Links of the Nostr kind for the storage tests: the real Nostr link on a
// test clock, and a link of another class registered under the Nostr kind
// that is always available and carries nothing. Not thread-safe.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>

#include "core/peer_address.h"
#include "platform/time/clock.h"
#include "transport/nostr_link/nostr_transport.h"

namespace velkor::engine::testing {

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

inline std::shared_ptr<transport::NostrTransport> make_nostr_link(std::shared_ptr<const platform::time::Clock> clock) {
  core::PeerAddress address;
  address.bytes.fill(0x42);
  auto link = transport::NostrTransport::create(core::encode_address(address), std::move(clock));
  if (!link) throw std::runtime_error(link.error().display());
  return *link;
}

}  // namespace velkor::engine::testing
