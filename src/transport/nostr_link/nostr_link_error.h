// The Nostr cryptography's errors as the link reports them: crypto failures
// as CryptoError, oversized payloads as MessageTooLarge, texts unchanged.
// Pure function.
#pragma once

#include "transport/nostr/nostr_error.h"
#include "transport/transport_error.h"

namespace velkor::transport {

inline TransportError to_transport_error(const nostr::NostrCryptoError& error) {
  if (error.kind == nostr::NostrCryptoError::Kind::MessageTooLarge) {
    return TransportError::too_large(error.size, error.limit);
  }
  return TransportError::crypto(error.text);
}

}  // namespace velkor::transport
