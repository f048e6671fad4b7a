// NostrTransport: what the engine asks of the Nostr relay link (kind 4)
// beyond the Transport interface: its signing key, its receive watermark
// and the peers' Nostr keys. Implementations guard their own state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/bytes.h"
#include "transport/transport.h"

namespace velkor::transport {

class NostrTransport : public Transport {
 public:
  // Derives the link's signing keys from the 32-byte per-install secret.
  virtual TransportResult<void> install_signing_secret(ByteView secret) = 0;
  // Raises the receive watermark (Unix seconds) when `created_at` is newer;
  // refuses 0 or below and times more than 900 s past the wall clock.
  // Whether the mark moved.
  virtual bool advance_receive_watermark(std::int64_t created_at) = 0;
  virtual std::optional<std::int64_t> receive_watermark() const = 0;
  virtual void set_peer_key(std::string_view peer_id, std::string key) = 0;
  virtual void forget_peer_key(std::string_view peer_id) = 0;
};

}  // namespace velkor::transport
