/*
 * Turns a NostrCryptoError into the text shown for it; the return after the switch covers kind
 * values outside the enumerators.
 */
#include "transport/nostr/nostr_error.h"

#include <fmt/format.h>

namespace velkor::transport::nostr {

std::string NostrCryptoError::display() const {
  switch (kind) {
    case Kind::Crypto:
      return "Crypto error: " + text;
    case Kind::MessageTooLarge:
      return fmt::format("Message too large: {} bytes exceeds limit of {} bytes", size, limit);
  }
  return "Crypto error: " + text;
}

}  // namespace velkor::transport::nostr
