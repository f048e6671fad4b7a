// Errors of the Nostr link's cryptography and event builders: the crypto and
// message-size failures a link reports to its caller. Plain value type.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace velkor::transport::nostr {

struct NostrCryptoError {
  enum class Kind {
    Crypto,           // shown as "Crypto error: " + text
    MessageTooLarge,  // shown as "Message too large: <size> bytes exceeds limit of <limit> bytes"
  };
  Kind kind = Kind::Crypto;
  std::string text;         // Crypto only
  std::uint64_t size = 0;   // MessageTooLarge only
  std::uint64_t limit = 0;  // MessageTooLarge only

  static NostrCryptoError crypto(std::string text) { return {Kind::Crypto, std::move(text), 0, 0}; }
  static NostrCryptoError too_large(std::uint64_t size, std::uint64_t limit) {
    return {Kind::MessageTooLarge, {}, size, limit};
  }

  std::string display() const;
  friend bool operator==(const NostrCryptoError&, const NostrCryptoError&) = default;
};

}  // namespace velkor::transport::nostr
